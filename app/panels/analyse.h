// The production statistics panel: devices counted, passed and failed, and
// the pass rate, kept across starts in a small INI store while the
// statistics are switched on.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>

class QGridLayout;
class QTableWidgetItem;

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

    // True when the store holds the statistics group.
    bool has_statistics() const;
    // Removes the statistics group; the store file goes when nothing else is
    // left in it.
    void remove_statistics() const;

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
    void save() const;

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
};
