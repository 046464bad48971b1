#include "common/processlocale.h"

#include <clocale>
#include <locale>
#include <stdexcept>

void set_process_locale()
{
    std::locale wanted = std::locale::classic();
    try {
        wanted = std::locale(std::locale::classic(), std::locale(""), std::locale::ctype);
    } catch (const std::runtime_error &) {
        // The environment names a locale the system does not have.
    }
    std::locale::global(wanted);
    // The C library gets the same, whether or not the combined locale has a
    // name that std::locale::global could pass on.
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_CTYPE, "");
}
