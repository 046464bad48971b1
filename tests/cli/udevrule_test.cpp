// mptool-cli udev-rule: the station's rule from its configuration files, as
// the program prints it.
#include "platform/linux/udevrule.h"
#include "tests/support/testpaths.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

struct CliResult {
    // Stays -1 when the program fails to start, is still running after 60 seconds or crashes, so
    // it matches none of the statuses expected below.
    int status = -1;
    std::string out, err;
};

CliResult run_cli(const QStringList &args)
{
    QProcess p;
    p.start(QString::fromUtf8(testpaths::cli()), QStringList{QStringLiteral("udev-rule")} + args);
    CliResult r;
    if (!p.waitForFinished(60000))
        return r;
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is mapped to -1
    // first.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

} // namespace

TEST(UdevRuleCommand, PrintsTheRuleForTheIdentitiesOfTheConfigurationFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // EXPECT rather than ASSERT, since a fatal assertion needs a void function. The file is closed
    // when f goes out of scope, so its text is flushed before the program reads it.
    const auto write = [&](const char *name, const char *text) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return f.fileName();
    };
    const QString both =
        write("both.cfg", "; line K27\nVID = 0x1234\nPID = 0x4550\nSERIAL = \"PK27+000001\"\n");
    const QString pidOnly = write("pid.cfg", "PID = 0x0777\n");
    // 0x12345 is 74565, above the 16-bit limit 0xFFFF, while the PID is in range, so only the VID
    // can cause the refusal.
    const QString bad = write("bad.cfg", "VID = 0x12345\nPID = 0x0001\n");

    CliResult r = run_cli({QStringLiteral("--cfg"), both, QStringLiteral("--cfg"), pidOnly});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lnx::udev_rule_text({{0x1234, 0x4550}, {0xFFF0, 0x0777}}))
        << "a key the file lacks is the default";
    // The expected text above comes from udev_rule_text itself; this literal also pins the
    // wording, with the IDs as four hex digits without 0x.
    EXPECT_NE(r.out.find("ENV{ID_VENDOR_ID}==\"1234\", ENV{ID_MODEL_ID}==\"4550\", GROUP=\"mptool\""),
              std::string::npos);

    r = run_cli({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lnx::udev_rule_text({}));

    // Status 3 goes with a configuration file that is unreadable or holds a bad value, 2 with a
    // mistake in the arguments.
    const struct {
        QStringList args;
        int status;
        const char *says;
    } refused[] = {
        {{QStringLiteral("--cfg"), bad}, 3, "bad.cfg gives VID 74565, which is no USB ID"},
        {{QStringLiteral("--cfg"), dir.filePath(QStringLiteral("none.cfg"))}, 3, "none.cfg cannot be read"},
        {{QStringLiteral("--cfg")}, 2, "--cfg needs a value"},
        {{QStringLiteral("--json")}, 2, "unknown argument --json"},
    };
    for (const auto &c : refused) {
        r = run_cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("GROUP="), std::string::npos) << "no rule on a refusal";
    }
}
