// A whole update in the guest through mptool-cli: two bridges updated in
// parallel come back on the normal firmware through real re-enumeration,
// carrying the parameter page's identity and the incremented serials.
#include "platform/linux/sysfs.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <set>

namespace
{

// Drives the command-line tool as a child process and checks the result from three sides: the
// tool's own JSON, the kernel's USB attributes and the configuration file. cli() runs the tool to
// its end and hands back a CliRun, whose status stays -1 unless a normal exit replaces it. The
// test runs update first and list second, so the listed pages and the attributes read after them
// show the state the update left. The expected values come from the VMRIG_ settings.
struct CliRun {
    int status = -1;
    QByteArray out, err;
};

// Blocks until the tool ends. If it can't be started within 30 s, the untouched CliRun goes back
// with status -1 and both outputs empty, so a caller's check for 0 fails.
CliRun cli(const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(vmrig::setting("VMRIG_WORKDIR")));
    p.start(QString::fromStdString(vmrig::setting("VMRIG_CLI")), args);
    CliRun r;
    if (!p.waitForStarted(30000))
        return r;
    // -1 waits without limit; the default of 30 s could cut a long run short.
    p.waitForFinished(-1);
    // exitCode() means nothing after a crash, so a crash is reported as -1 and can't pass for a
    // clean 0.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

TEST(UpdateRun, TwoBridgesInParallelComeBackOnTheNormalFirmware)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(2, 30));
    const CliRun r = cli({QStringLiteral("update"), QStringLiteral("--json")});
    ASSERT_EQ(r.status, 0) << r.out.constData() << r.err.constData();
    // The summary is read from the last line. Without trimmed(), a closing newline would leave an
    // empty last element, and that would be parsed instead.
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    ASSERT_FALSE(lines.isEmpty());
    const QJsonObject summary = QJsonDocument::fromJson(lines.back()).object();
    ASSERT_EQ(summary.value(QStringLiteral("event")).toString(), QStringLiteral("summary"))
        << r.out.constData();
    EXPECT_EQ(summary.value(QStringLiteral("passed")).toInt(), 2);
    EXPECT_EQ(summary.value(QStringLiteral("failed")).toInt(), 0);
    const QString version = QString::fromStdString(vmrig::setting("VMRIG_FW_VERSION"));
    for (const QJsonValue &v : summary.value(QStringLiteral("results")).toArray()) {
        const QJsonObject o = v.toObject();
        EXPECT_EQ(o.value(QStringLiteral("outcome")).toString(), QStringLiteral("PASS"));
        EXPECT_EQ(o.value(QStringLiteral("firmware_version")).toString(), version);
        EXPECT_EQ(o.value(QStringLiteral("boot_mode")).toString(), QStringLiteral("Flash"));
    }

    // The bridges' pages and their USB identity after the last re-enumeration.
    const CliRun l = cli({QStringLiteral("list"), QStringLiteral("--json")});
    ASSERT_EQ(l.status, 0) << l.err.constData();
    const QJsonArray devices = QJsonDocument::fromJson(l.out).array();
    ASSERT_EQ(devices.size(), 2) << l.out.constData();
    // A set, because either bridge may take either serial. Two equal serials would collapse into
    // one entry and no longer match two distinct expected ones.
    std::set<std::string> pageSerials;
    for (const QJsonValue &d : devices) {
        EXPECT_EQ(d.toObject().value(QStringLiteral("boot_mode")).toString(), QStringLiteral("Flash"));
        for (const QJsonValue &item : d.toObject().value(QStringLiteral("page")).toArray())
            if (item.toObject().value(QStringLiteral("key")).toString() == QStringLiteral("SERIAL"))
                pageSerials.insert(item.toObject().value(QStringLiteral("text")).toString().toStdString());
    }
    const auto expected = vmrig::words(vmrig::setting("VMRIG_SERIALS"));
    EXPECT_EQ(pageSerials, std::set<std::string>(expected.begin(), expected.end()));

    std::set<std::string> usbSerials;
    for (const auto &disk : vmrig::usb_disks()) {
        const std::string usb = vmrig::usb_device_of_disk(disk);
        EXPECT_EQ(lnx::read_attr(usb, "idVendor"), vmrig::setting("VMRIG_VID"));
        EXPECT_EQ(lnx::read_attr(usb, "idProduct"), vmrig::setting("VMRIG_PID"));
        usbSerials.insert(lnx::read_attr(usb, "serial"));
    }
    EXPECT_EQ(usbSerials, pageSerials) << "the bridges enumerate with the serials their pages carry";

    // The configuration file names the next serial.
    QFile cfg(QString::fromStdString(vmrig::setting("VMRIG_WORKDIR")) +
              QStringLiteral("/configure/k27_default.cfg"));
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    // A byte search through the whole file, so the serial may stand anywhere in it.
    EXPECT_TRUE(cfg.readAll().contains(QByteArray::fromStdString(vmrig::setting("VMRIG_CFG_SERIAL"))));
}

} // namespace
