// The production statistics panel: devices counted, passed and failed, and
// the pass rate, kept across starts in a small INI store while the
// statistics are switched on.
//
// A station on a line shows the line's counts in a second row, and its own
// share of the line's results, read from the line's database in a thread of
// their own (LineCountsReader): now, after each result sent up, and once a
// minute. A line that cannot be reached shows as such; the window never
// waits for it.
//
// The counts live in the panel; the store is read once, at the start, and
// written behind them: with a save queue every write goes to the queue's
// thread (the latest counts win), so a device's result shows at once and the
// window never waits for the disk.
#pragma once

#include "store/linecounts.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <functional>

class QGridLayout;
class QLabel;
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

    // The station works on the line behind the libpq `service` under the
    // name `station` (an empty service: on its own). Call before switch_on;
    // the line is read while the statistics are switched on.
    void set_line(const QString &service, const QString &station);
    bool line_mode() const { return !m_lineService.isEmpty(); }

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
    // Reads the line's counts again (after a result went up to it).
    void refresh_line();
    // Shows a reading of the line's counts; ok false: the line cannot be
    // reached or read (`error` says why, as the row's tooltip).
    void show_line_counts(bool ok, const LineCounts &counts, const QString &error);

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

    void show_line_rows(bool on);
    QString m_lineService;
    QString m_lineStation;
    std::unique_ptr<LineCountsReader> m_lineReader;
    QLabel *m_shareLabel = nullptr;
    int m_tableWidth = 0; // the table's own minimum width
    bool m_stored = false;
    SaveQueue *m_queue = nullptr;
};
