// The update report on its own, fed the controller's hand-over as the
// program receives it: how often progress is told, and how the summary and
// the exit status count devices that passed, failed or got no result.
#include "cli/updatereport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace
{

struct Capture {
    Capture() : file(std::tmpfile()) {}
    ~Capture() { std::fclose(file); }
    QByteArray text() const
    {
        std::fflush(file);
        std::rewind(file);
        QByteArray out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
            out.append(buf, static_cast<int>(n));
        return out;
    }
    std::vector<QJsonObject> events() const
    {
        std::vector<QJsonObject> out;
        for (const QByteArray &line : text().split('\n'))
            if (!line.isEmpty())
                out.push_back(QJsonDocument::fromJson(line).object());
        return out;
    }
    std::FILE *file;
};

class ReportTest : public ::testing::Test
{
protected:
    // `n` devices with model rows, as the search leaves them.
    Dlist::DLIST_SEL devices(int n)
    {
        Dlist::DLIST_SEL sel;
        for (int i = 0; i < n; ++i) {
            auto dev = std::make_unique<Dlist::DEVICE_INF>();
            auto *item = new QStandardItem(QStringLiteral("row"));
            m_model.appendRow(item);
            dev->setUserData(Dlist::RoleModelIndex, item->index());
            dev->setUserData(Dlist::RoleDeviceName, "bridge #" + std::to_string(i));
            dev->setUserData(Dlist::RoleIcUuid, std::uint32_t(0xA0 + i));
            sel.push_back(dev.get());
            m_devs.push_back(std::move(dev));
        }
        return sel;
    }

    static void status(UpdateReport &r, Dlist::DEVICE_INF *d, const char *text)
    {
        r.itemData(d, Dlist::RoleColumnItem2, Qt::DisplayRole, QString::fromLatin1(text));
    }
    static void maximum(UpdateReport &r, Dlist::DEVICE_INF *d, int max)
    {
        r.itemData(d, Dlist::RoleColumnItem1, Qt::UserRole, 0);
        r.itemData(d, Dlist::RoleColumnItem1, Qt::UserRole + 1, max);
    }

    QStandardItemModel m_model;
    std::vector<std::unique_ptr<Dlist::DEVICE_INF>> m_devs;
};

// Progress is told once per whole percent (JSON) or per ten percent (text),
// only once the device has started, however many increments arrive.
TEST_F(ReportTest, ProgressIsToldPerPercentOnceStarted)
{
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json);
        Capture out;
        const Dlist::DLIST_SEL sel = devices(1);
        UpdateReport r(sel, json, out.file);
        maximum(r, sel[0], 3000);
        r.progressAdd(sel[0], 5); // still waiting
        const std::size_t before = out.text().size();
        status(r, sel[0], "UPDATING");
        for (int i = 0; i < 2995; ++i)
            r.progressAdd(sel[0], 1);

        std::vector<int> percents;
        if (json) {
            for (const QJsonObject &e : out.events()) {
                if (e.value(QStringLiteral("event")).toString() == QLatin1String("progress"))
                    percents.push_back(e.value(QStringLiteral("percent")).toInt());
            }
            EXPECT_EQ(out.events().front().value(QStringLiteral("event")).toString(),
                      QStringLiteral("device_started"));
        } else {
            EXPECT_EQ(before, 0u);
            for (const QByteArray &line : out.text().split('\n'))
                if (line.endsWith('%'))
                    percents.push_back(line.mid(line.lastIndexOf(' ') + 1).chopped(1).toInt());
        }
        std::vector<int> expected;
        for (int p = 0; p <= 100; p += json ? 1 : 10)
            expected.push_back(p);
        EXPECT_EQ(percents, expected);
    }
}

// The summary counts every device once: a pass, a failure with its reason
// and a device that never got a result; the query after the update fills in
// the firmware of the device its model row names. Only an all-pass run
// exits 0.
TEST_F(ReportTest, SummaryCountsEveryDeviceAndTheExitStatusNeedsEveryPass)
{
    Capture out;
    const Dlist::DLIST_SEL sel = devices(3);
    UpdateReport r(sel, true, out.file);
    r.deviceResult(sel[0], true, 0x07, QString());
    r.deviceResult(sel[1], false, 0x01, QStringLiteral("Led writes failed. (code: -1)"));
    FLASH_INF inf;
    inf.fw_ver = "2.1.5";
    inf.boot_mode = "Flash";
    QModelIndex index;
    ASSERT_TRUE(sel[0]->userData(Dlist::RoleModelIndex, index));
    r.flashInfo(index, inf);
    r.finished();
    EXPECT_EQ(r.exitStatus(), 1);

    const QJsonObject summary = out.events().back();
    EXPECT_EQ(summary.value(QStringLiteral("passed")).toInt(), 1);
    EXPECT_EQ(summary.value(QStringLiteral("failed")).toInt(), 1);
    EXPECT_EQ(summary.value(QStringLiteral("not_run")).toInt(), 1);
    const QJsonArray results = summary.value(QStringLiteral("results")).toArray();
    ASSERT_EQ(results.size(), 3);
    const char *outcomes[] = {"PASS", "FAIL", "NOT RUN"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(results[i].toObject().value(QStringLiteral("outcome")).toString(),
                  QLatin1String(outcomes[i]));
    EXPECT_EQ(results[0].toObject().value(QStringLiteral("firmware_version")).toString(),
              QStringLiteral("2.1.5"));
    EXPECT_TRUE(results[1].toObject().value(QStringLiteral("firmware_version")).isNull());
    EXPECT_EQ(results[1].toObject().value(QStringLiteral("reason")).toString(),
              QStringLiteral("Led writes failed. (code: -1)"));
    EXPECT_EQ(results[1].toObject().value(QStringLiteral("done_steps")).toArray(),
              QJsonArray{QStringLiteral("firmware")});

    Capture again;
    UpdateReport all(sel, true, again.file);
    for (Dlist::DEVICE_INF *d : sel)
        all.deviceResult(d, true, 0x04, QString());
    EXPECT_EQ(all.exitStatus(), 0);
    Capture none;
    EXPECT_EQ(UpdateReport({}, true, none.file).exitStatus(), 1);
}

} // namespace
