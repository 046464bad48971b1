// An update in the guest through mptool-cli while two bridges lose their
// power, one in the middle of the normal firmware write, one in the middle
// of its page write; each comes back through real re-enumeration, and the
// same update run again ends PASS on both with the image's version and the
// next two serial numbers.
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

struct CliRun {
    int status = -1;
    QByteArray out, err;
};

CliRun cli(const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(vmrig::setting("VMRIG_WORKDIR")));
    p.start(QString::fromStdString(vmrig::setting("VMRIG_CLI")), args);
    CliRun r;
    if (!p.waitForStarted(30000))
        return r;
    p.waitForFinished(-1);
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QJsonObject summary_of(const CliRun &r)
{
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    return lines.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(lines.back()).object();
}

TEST(PowerCut, RerunAfterCutsInTheFirmwareAndThePageWritePasses)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(2, 30));
    const CliRun cut = cli({QStringLiteral("update"), QStringLiteral("--json")});
    EXPECT_EQ(cut.status, 1) << cut.out.constData() << cut.err.constData();
    EXPECT_EQ(summary_of(cut).value(QStringLiteral("failed")).toInt(), 2) << cut.out.constData();

    // Both come back on their own after the power returns.
    ASSERT_TRUE(vmrig::wait_for_usb_disks(2, 60));
    const CliRun again = cli({QStringLiteral("update"), QStringLiteral("--json")});
    ASSERT_EQ(again.status, 0) << again.out.constData() << again.err.constData();
    const QJsonObject summary = summary_of(again);
    EXPECT_EQ(summary.value(QStringLiteral("passed")).toInt(), 2) << again.out.constData();
    const QString version = QString::fromStdString(vmrig::setting("VMRIG_FW_VERSION"));
    for (const QJsonValue &v : summary.value(QStringLiteral("results")).toArray()) {
        const QJsonObject o = v.toObject();
        EXPECT_EQ(o.value(QStringLiteral("outcome")).toString(), QStringLiteral("PASS"));
        EXPECT_EQ(o.value(QStringLiteral("firmware_version")).toString(), version);
    }

    const CliRun l = cli({QStringLiteral("list"), QStringLiteral("--json")});
    ASSERT_EQ(l.status, 0) << l.err.constData();
    const QJsonArray devices = QJsonDocument::fromJson(l.out).array();
    ASSERT_EQ(devices.size(), 2) << l.out.constData();
    std::set<QString> serials;
    for (const QJsonValue &d : devices) {
        EXPECT_EQ(d.toObject().value(QStringLiteral("boot_mode")).toString(), QStringLiteral("Flash"));
        for (const QJsonValue &item : d.toObject().value(QStringLiteral("page")).toArray())
            if (item.toObject().value(QStringLiteral("key")).toString() == QStringLiteral("SERIAL"))
                serials.insert(item.toObject().value(QStringLiteral("text")).toString());
    }
    // The cut page write spent the first serial (000002); the rerun gives
    // out the next two, and the configuration file names the last one.
    const auto expected = vmrig::words(vmrig::setting("VMRIG_SERIALS"));
    std::set<QString> want;
    for (const std::string &w : expected)
        want.insert(QString::fromStdString(w));
    EXPECT_EQ(serials, want) << l.out.constData();
    QFile cfg(QString::fromStdString(vmrig::setting("VMRIG_WORKDIR")) +
              QStringLiteral("/configure/k27_default.cfg"));
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    EXPECT_TRUE(cfg.readAll().contains(QByteArray::fromStdString(vmrig::setting("VMRIG_CFG_SERIAL"))));
}

} // namespace
