#include "app/programmain.h"
#include "common/processlocale.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <string>

// The program sets the process locale once, after the Qt application object
// (which takes every category from the environment): numbers in the classic
// form, character types from the environment.
TEST(ProgramStart, SetsTheProcessLocale)
{
#ifdef _WIN32
    GTEST_SKIP() << "the C library of Windows names no locale C.UTF-8";
#endif
    const char *saved = std::getenv("LC_ALL");
    const std::string saved_value = saved ? saved : "";
    qputenv("LC_ALL", QByteArray("C.UTF-8"));
    std::setlocale(LC_ALL, "C");

    char name[] = "mptool-test";
    char *argv[] = {name, nullptr};
    testing::internal::CaptureStdout();
    const int rc = run_program(1, argv, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);

    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
    EXPECT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(), '.');

    if (saved)
        qputenv("LC_ALL", QByteArray::fromStdString(saved_value));
    else
        qunsetenv("LC_ALL");
    set_process_locale();
}
