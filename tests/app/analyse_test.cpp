/*
 * Exercises the production statistics panel by counting passes and failures and comparing the
 * table cells, the panel's accessors and the MP_STATISTIC keys of an INI file. The fixture gives
 * each test its own folder and answers the reset question through a hook. Without a save queue the
 * file is checked straight after the calls; one test attaches a queue and blocks it to tell the
 * moment the cells change from the moment the file does. Other tests prepare the file first, so
 * that the panel's constructor has to accept, correct or discard what it reads.
 */
#include "app/engine/savequeue.h"
#include "app/panels/analyse.h"
#include "app/panels/msgbox.h"

#include <QFile>
#include <QGridLayout>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <ostream>

namespace
{

class Statistics : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hook captures this and reads answer at the time of each question, so a test can
        // change its reply between two clicks. It must be taken out again in TearDown, because the
        // fixture is gone after the test.
        previous = panels::set_confirm_hook([this](const QString &text) {
            questions << text;
            return answer;
        });
    }
    void TearDown() override { panels::set_confirm_hook(previous); }

    QStringList cells(const analyse &panel) const
    {
        // The table is looked up by object name; row 0 holds total, passes, fails and rate in that
        // column order.
        auto *table = panel.findChild<QTableWidget *>(QStringLiteral("statistic_tableWidget"));
        QStringList out;
        for (int c = 0; c < 4; ++c)
            out << table->item(0, c)->text();
        return out;
    }
    QVariant stored(const char *key) const
    {
        // A key that is missing gives an invalid QVariant, which toUInt() and toFloat() turn into
        // 0, so a check against 0 does not by itself prove that the key was written.
        return QSettings(store, QSettings::IniFormat)
            .value(QStringLiteral("MP_STATISTIC/") + QLatin1String(key));
    }
    static void count(analyse &panel, int passes, int fails)
    {
        for (int i = 0; i < passes; ++i)
            panel.update_MPtable_result(true);
        for (int i = 0; i < fails; ++i)
            panel.update_MPtable_result(false);
    }

    QTemporaryDir dir;
    // Initialised from dir, so it has to stay declared after it.
    QString store = dir.filePath(QStringLiteral("APP_NAME.ini"));
    QStringList questions;
    bool answer = true;
    panels::ConfirmHook previous;
};

struct RateCase {
    int passes;
    int fails;
    const char *shown;
    float stored;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RateCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RateCase &c, std::ostream *os)
{
    *os << c.passes << " passes, " << c.fails << " fails";
}

class PassRate : public Statistics, public ::testing::WithParamInterface<RateCase>
{
};

TEST_P(PassRate, ShownAndStored)
{
    const RateCase c = GetParam();
    analyse panel(nullptr, store);
    count(panel, c.passes, c.fails);
    const int total = c.passes + c.fails;
    EXPECT_EQ(cells(panel), QStringList({QString::number(total), QString::number(c.passes),
                                         QString::number(c.fails), QString::fromLatin1(c.shown)}));
    EXPECT_EQ(stored("Total").toUInt(), unsigned(total));
    EXPECT_EQ(stored("Pass").toUInt(), unsigned(c.passes));
    EXPECT_EQ(stored("Fail").toUInt(), unsigned(c.fails));
    EXPECT_FLOAT_EQ(stored("PassRate").toFloat(), c.stored);

    // A new start reads the counts back.
    analyse again(nullptr, store);
    EXPECT_EQ(cells(again), cells(panel));
    EXPECT_EQ(again.total(), unsigned(total));
}

// The rate is passes over total, shown with up to two decimals: 2 of 3 gives 66.67%, while 3 of 4
// gives 75% without trailing zeros.
INSTANTIATE_TEST_SUITE_P(Statistics, PassRate,
                         ::testing::Values(RateCase{3, 1, "75%", 0.75f},
                                           RateCase{2, 1, "66.67%", 2.0f / 3.0f}, RateCase{0, 2, "0%", 0.0f},
                                           RateCase{1, 0, "100%", 1.0f}));

TEST_F(Statistics, SwitchOnWithoutStoreResetThenOff)
{
    // Declared before the panel so that it is destroyed after it: switch_on() makes the panel a
    // child of this window, and a window that went first would delete a panel that lives on the
    // stack.
    QWidget window;
    auto *grid = new QGridLayout(&window);
    analyse panel(nullptr, store);
    EXPECT_FALSE(panel.has_statistics());
    EXPECT_FALSE(QFile::exists(store));
    EXPECT_EQ(cells(panel), QStringList({"0", "0", "0", "N\\A"}));

    panel.switch_on(grid, 1, 0);
    EXPECT_EQ(panel.parentWidget(), &window);
    EXPECT_EQ(panel.height(), 53);
    EXPECT_FALSE(panel.isHidden());
    EXPECT_TRUE(panel.has_statistics());
    const QStringList keys = QSettings(store, QSettings::IniFormat).allKeys();
    // Counting the keys shows that switching on wrote the zeros, since a missing Total would read
    // as 0 too.
    EXPECT_EQ(keys.size(), 4);
    EXPECT_EQ(stored("Total").toUInt(), 0u);

    count(panel, 2, 1);
    // Reset asks first; "No" keeps the counts.
    auto *reset = panel.findChild<QPushButton *>(QStringLiteral("statistic_reset_pushButton"));
    answer = false;
    reset->click();
    EXPECT_EQ(questions, QStringList{"Reset the production statistics to zero?"});
    EXPECT_EQ(cells(panel), QStringList({"3", "2", "1", "66.67%"}));
    EXPECT_EQ(stored("Total").toUInt(), 3u);
    answer = true;
    reset->click();
    EXPECT_EQ(questions.size(), 2);
    EXPECT_EQ(cells(panel), QStringList({"0", "0", "0", "N\\A"}));
    EXPECT_EQ(stored("Total").toUInt(), 0u);
    EXPECT_EQ(stored("Pass").toUInt(), 0u);
    EXPECT_EQ(stored("Fail").toUInt(), 0u);
    EXPECT_EQ(stored("PassRate").toFloat(), 0.0f);

    // The store held nothing but the four statistics keys, so switching off removes the whole
    // file.
    panel.switch_off(grid);
    EXPECT_TRUE(panel.isHidden());
    EXPECT_EQ(grid->indexOf(&panel), -1);
    EXPECT_FALSE(panel.has_statistics());
    EXPECT_FALSE(QFile::exists(store));
}

// Switched on with statistics in the store: the counts go on from there.
TEST_F(Statistics, SwitchOnKeepsStoredCounts)
{
    {
        analyse first(nullptr, store);
        count(first, 1, 1);
    }
    QWidget window;
    auto *grid = new QGridLayout(&window);
    analyse panel(nullptr, store);
    panel.switch_on(grid, 1, 0);
    EXPECT_EQ(cells(panel), QStringList({"2", "1", "1", "50%"}));
    panel.switch_off(grid);
}

TEST_F(Statistics, SwitchOffKeepsOtherContentOfTheStore)
{
    // The temporary QSettings writes its key to disk when it is destroyed at the end of this
    // statement, before the panel opens the file.
    QSettings(store, QSettings::IniFormat).setValue(QStringLiteral("Other/key"), 1);
    analyse panel(nullptr, store);
    panel.on_statistic_reset_pushButton_clicked();
    // Only the statistics keys go; the file itself stays because Other/key is still in it.
    panel.remove_statistics();
    ASSERT_TRUE(QFile::exists(store));
    EXPECT_EQ(QSettings(store, QSettings::IniFormat).allKeys(), QStringList{QStringLiteral("Other/key")});
}

// A store edited by hand or damaged: counts that do not add up (modulo the
// wrap-around) or are no numbers start again from zero, in the panel and in
// the store; the rate always follows from the counts.
TEST_F(Statistics, AStoreThatDoesNotAddUpStartsFromZero)
{
    // A null value leaves its key out of the file. In the first case 5 + 1 is 6, not 3, so
    // everything restarts at zero; in the last two 3 + 1 matches 4, so the counts stay and the
    // rate is worked out again as 3 / 4, whatever was stored.
    const struct {
        const char *what;
        const char *total, *pass, *fail, *rate;
        QStringList shown;
    } cases[] = {
        {"pass and fail above the total", "3", "5", "1", "0.5", {"0", "0", "0", "N\\A"}},
        {"a count that is no number", "4", "x", "1", "0.75", {"0", "0", "0", "N\\A"}},
        {"a count missing", "4", "3", nullptr, "0.75", {"0", "0", "0", "N\\A"}},
        {"a rate that is no number", "4", "3", "1", "nan", {"4", "3", "1", "75%"}},
        {"a rate that says otherwise", "4", "3", "1", "0.1", {"4", "3", "1", "75%"}},
    };
    for (const auto &c : cases) {
        // Without this, a key that the next case leaves out would still be there from the case
        // before.
        QFile::remove(store);
        {
            // The inner block ends the life of this object, and so writes the file, before the
            // panel is constructed.
            QSettings s(store, QSettings::IniFormat);
            const char *values[] = {c.total, c.pass, c.fail, c.rate};
            const char *keys[] = {"Total", "Pass", "Fail", "PassRate"};
            for (int i = 0; i < 4; ++i)
                if (values[i])
                    s.setValue(QStringLiteral("MP_STATISTIC/") + QLatin1String(keys[i]), QString::fromLatin1(values[i]));
        }
        analyse panel(nullptr, store);
        EXPECT_EQ(cells(panel), c.shown) << c.what;
        // Nothing has been counted yet, so any correction found in the file was written by the
        // constructor.
        EXPECT_EQ(stored("Total").toString(), c.shown.at(0)) << c.what;
        EXPECT_EQ(stored("Pass").toString(), c.shown.at(1)) << c.what;
        EXPECT_EQ(stored("Fail").toString(), c.shown.at(2)) << c.what;
    }
}

// With a save queue the counts show at once and the store follows behind
// them: while the queue is busy the file keeps what it held; once the queue
// has run, it holds the last state asked for, counts or none.
TEST_F(Statistics, CountsShowAtOnceAndTheStoreFollowsBehind)
{
    {
        analyse first(nullptr, store);
        count(first, 1, 0);
    }
    // Declared before the panel, which is given its address, so that the queue outlives it.
    SaveQueue queue;
    analyse panel(nullptr, store);
    panel.setSaveQueue(&queue);
    // Posts a job that waits until the returned promise is set, which holds up whatever is posted
    // after it. The future is shared because that makes the lambda copyable.
    auto busy = [&queue] {
        auto open = std::make_shared<std::promise<void>>();
        queue.post([opened = open->get_future().share()] { opened.wait(); });
        return open;
    };

    auto gate = busy();
    // The stored pass is carried on: 1 + 2 passes and 1 fail make 4, while the blocked queue
    // leaves Total at 1 in the file.
    count(panel, 2, 1);
    EXPECT_EQ(cells(panel), QStringList({"4", "3", "1", "75%"}));
    EXPECT_EQ(stored("Total").toUInt(), 1u);
    // The gate has to open before flush(), which would otherwise wait for a job that cannot end.
    gate->set_value();
    queue.flush();
    EXPECT_EQ(stored("Total").toUInt(), 4u);
    EXPECT_EQ(stored("Pass").toUInt(), 3u);
    EXPECT_EQ(stored("Fail").toUInt(), 1u);

    // Off, then a count: the counts are back in the store.
    gate = busy();
    panel.remove_statistics();
    EXPECT_FALSE(panel.has_statistics());
    count(panel, 1, 0);
    EXPECT_TRUE(panel.has_statistics());
    gate->set_value();
    queue.flush();
    // remove_statistics() clears the store but not the counts in the panel, so the next pass makes
    // 4 + 1 = 5 and not 1.
    EXPECT_EQ(stored("Total").toUInt(), 5u);

    // A count, then off: the store goes.
    gate = busy();
    count(panel, 0, 1);
    panel.remove_statistics();
    gate->set_value();
    queue.flush();
    EXPECT_FALSE(QFile::exists(store));
}

TEST_F(Statistics, WrapAroundShowsNoRateAndLeavesTheStore)
{
    {
        QSettings s(store, QSettings::IniFormat);
        // The largest 32-bit unsigned value. Pass and Fail add up to it (4294967290 + 5), so the
        // constructor accepts the store.
        s.setValue(QStringLiteral("MP_STATISTIC/Total"), 4294967295u);
        s.setValue(QStringLiteral("MP_STATISTIC/Pass"), 4294967290u);
        s.setValue(QStringLiteral("MP_STATISTIC/Fail"), 5u);
        s.setValue(QStringLiteral("MP_STATISTIC/PassRate"), 1.0f);
    }
    analyse panel(nullptr, store);
    ASSERT_EQ(cells(panel).at(0), QStringLiteral("4294967295"));
    // This pass wraps the total to 0. The accessors move on, but the count cells and the file keep
    // their former values, and the rate becomes N\A as there is no total to divide by.
    panel.update_MPtable_result(true);
    EXPECT_EQ(panel.total(), 0u);
    EXPECT_EQ(panel.passed(), 4294967291u);
    EXPECT_EQ(cells(panel), QStringList({"4294967295", "4294967290", "5", "N\\A"}));
    EXPECT_EQ(stored("Total").toUInt(), 4294967295u);
    EXPECT_EQ(stored("Pass").toUInt(), 4294967290u);

    // Counting goes on from 0.
    panel.update_MPtable_result(false);
    // 4294967291 + 6 is 4294967297, which wraps to 1, so the three counts still agree modulo 2^32.
    // The rate cell is left out of the comparison.
    EXPECT_EQ(cells(panel).mid(0, 3), QStringList({"1", "4294967291", "6"}));
    EXPECT_EQ(stored("Total").toUInt(), 1u);
}

} // namespace
