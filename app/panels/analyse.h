// The production statistics panel: devices counted, passed and failed, and
// the pass rate, kept across starts in a small INI store while the
// statistics are switched on.
//
// The counts live in the panel; the store is read once, at the start, and
// written behind them: with a save queue every write goes to the queue's
// thread (the latest counts win), so a device's result shows at once and the
// window never waits for the disk.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QGridLayout;
class QTableWidgetItem;
class SaveQueue;

namespace Ui
{
class analyse;
}

class analyse : public QWidget
{
    Q_OBJECT
public:
    // The store of the program: "APP_NAME.ini" in the working directory.
    static QString defaultStoreFile();

    explicit analyse(QWidget *parent = nullptr, const QString &storeFile = defaultStoreFile());
    ~analyse() override;

    analyse(const analyse &) = delete;
    analyse &operator=(const analyse &) = delete;

    // The statistics switched on: the panel, 53 pixels high, goes into
    // `grid` at (row, column) and is shown; with no statistics in the store
    // yet they start from zero (and the store is written).
    void switch_on(QGridLayout *grid, int row, int column);
    // Switched off: out of `grid`, hidden, and the statistics leave the store.
    void switch_off(QGridLayout *grid);

    // Writes of the store go through `queue` from now on (null: written at
    // once, in the caller's thread). The queue must outlive the panel's use.
    void setSaveQueue(SaveQueue *queue) { m_queue = queue; }

    // True when the store holds the statistics group (as read at the start
    // and written since).
    bool has_statistics() const { return m_stored; }
    // Removes the statistics group; the store file goes when nothing else is
    // left in it.
    void remove_statistics();

    std::uint32_t total() const { return m_total; }
    std::uint32_t passed() const { return m_pass; }
    std::uint32_t failed() const { return m_fail; }
    float pass_rate() const { return m_passRate; }
    QString storeFile() const { return m_storeFile; }

public slots:
    // Counts one device.
    void update_MPtable_result(bool bPass);
    void on_statistic_reset_pushButton_clicked();

private:
    void load();
    void show_counts(bool reset);
    void save();
    // Runs a write of the store: through the queue when there is one.
    void write_store(std::function<void()> job);

    Ui::analyse *ui;
    QTableWidgetItem *m_totalCell = nullptr;
    QTableWidgetItem *m_passCell = nullptr;
    QTableWidgetItem *m_failCell = nullptr;
    QTableWidgetItem *m_rateCell = nullptr;
    std::uint32_t m_total = 0;
    std::uint32_t m_pass = 0;
    std::uint32_t m_fail = 0;
    float m_passRate = 0.0f;
    QString m_storeFile;
    bool m_stored = false;
    SaveQueue *m_queue = nullptr;
};
