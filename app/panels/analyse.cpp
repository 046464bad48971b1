/*
 * Counts passed and failed devices, shows them in a table row and mirrors them to an INI store,
 * with an optional second row for the whole line. Counts are loaded once in the constructor; after
 * that the members are the truth, and show_counts() both displays and saves them. Store writes go
 * through write_store(), as jobs that carry copies of the values. Line readings take a separate
 * path: set_line() prepares the row, switch_on() starts the reader, and its signal arrives queued
 * in show_line_counts().
 */
#include "app/panels/analyse.h"

#include "app/engine/savequeue.h"

#include "app/panels/msgbox.h"
#include "app/panels/qini.h"
#include "common/log.h"
#include "ui_analyse.h"

#include <QDebug>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTableWidgetItem>

namespace
{

const QString kGroup = QStringLiteral("MP_STATISTIC");
const QString kTotal = QStringLiteral("/MP_STATISTIC/Total");
const QString kPass = QStringLiteral("/MP_STATISTIC/Pass");
const QString kFail = QStringLiteral("/MP_STATISTIC/Fail");
const QString kPassRate = QStringLiteral("/MP_STATISTIC/PassRate");

// The panel's height: its table's header and one row; the line adds a row.
const int kHeight = 53;
const int kRowHeight = 24;
const int kTableHeader = 27; // the table's header row and frame

// Four significant digits, trailing zeros dropped: 1 of 3 gives "33.33%", while 99999 of 100000
// rounds up to "100%". `whole` must not be zero; the callers check that first.
QString percent_text(qint64 part, qint64 whole)
{
    return QStringLiteral("%1%").arg(
        QString::number(100.0 * static_cast<double>(part) / static_cast<double>(whole), 'g', 4));
}

} // namespace

QString analyse::defaultStoreFile()
{
    return QStringLiteral("%1.ini").arg(QStringLiteral("APP_NAME"));
}

analyse::analyse(QWidget *parent, const QString &storeFile)
    : QWidget(parent), ui(new Ui::analyse), m_storeFile(storeFile)
{
    ui->setupUi(this);
    // The table owns these items and the form has to supply them. Row 0 survives every later
    // setRowCount(), so the pointers stay valid.
    m_totalCell = ui->statistic_tableWidget->item(0, 0);
    m_passCell = ui->statistic_tableWidget->item(0, 1);
    m_failCell = ui->statistic_tableWidget->item(0, 2);
    m_rateCell = ui->statistic_tableWidget->item(0, 3);
    // Taken before set_line() can widen the table, so that leaving line mode can return to this
    // width.
    m_tableWidth = ui->statistic_tableWidget->minimumWidth();
    // Comes last because it writes into the cells. No queue is set yet, so a save made from here
    // is written at once.
    load();
}

analyse::~analyse()
{
    delete ui;
}

void analyse::switch_on(QGridLayout *grid, int row, int column)
{
    // 53 pixels for a station on its own, 53 + 24 = 77 with the line's row.
    setFixedHeight(kHeight + (line_mode() ? kRowHeight : 0));
    grid->addWidget(this, row, column);
    show();
    if (!has_statistics())
        show_counts(true);
    // The reader is bound to the service and station it is created with. set_line() drops it, so a
    // changed line is read only after the next switch_on().
    if (line_mode() && !m_lineReader) {
        m_lineReader = std::make_unique<LineCountsReader>(m_lineService, m_lineStation);
        connect(m_lineReader.get(), &LineCountsReader::counted, this, &analyse::show_line_counts,
                Qt::QueuedConnection);
    }
}

void analyse::switch_off(QGridLayout *grid)
{
    grid->removeWidget(this);
    hide();
    // The counts in memory stay, but the store flag is cleared, which makes the next switch_on()
    // start from zero.
    remove_statistics();
    m_lineReader.reset();
}

void analyse::set_line(const QString &service, const QString &station)
{
    m_lineReader.reset();
    m_lineService = service.trimmed();
    m_lineStation = station;
    show_line_rows(line_mode());
}

// Switches the table between one and two rows. Every cell of the second row gets an item here,
// because show_line_counts() uses those items without a null check.
void analyse::show_line_rows(bool on)
{
    QTableWidget *table = ui->statistic_tableWidget;
    table->setRowCount(on ? 2 : 1);
    table->setVerticalHeaderItem(0, new QTableWidgetItem(on ? tr("Station") : QStringLiteral("#")));
    // The header and frame plus the rows: 27 + 24 = 51 pixels alone, 27 + 48 = 75 with the line.
    table->setMinimumHeight(kTableHeader + (on ? 2 : 1) * kRowHeight);
    setMinimumHeight(kHeight + (on ? kRowHeight : 0));
    // The row names are wider than "#": the four columns keep their width.
    int width = table->verticalHeader()->sizeHint().width() + 2 * table->frameWidth();
    for (int c = 0; c < 4; ++c)
        width += qMax(table->horizontalHeader()->defaultSectionSize(),
                      table->horizontalHeader()->sectionSizeHint(c));
    table->setMinimumWidth(qMax(m_tableWidth, width));
    if (!on) {
        delete m_shareLabel;
        m_shareLabel = nullptr;
        return;
    }
    table->setVerticalHeaderItem(1, new QTableWidgetItem(tr("Line")));
    for (int c = 0; c < 4; ++c) {
        auto *item = new QTableWidgetItem(QStringLiteral("…"));
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table->setItem(1, c, item);
    }
    // A second call in line mode reuses the label rather than stacking another one in the same
    // grid cell.
    if (!m_shareLabel) {
        m_shareLabel = new QLabel(this);
        m_shareLabel->setObjectName(QStringLiteral("line_share_label"));
        m_shareLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        ui->gridLayout->addWidget(m_shareLabel, 0, 3);
    }
    m_shareLabel->setText(tr("This station:\nreading the line"));
}

void analyse::refresh_line()
{
    if (m_lineReader)
        m_lineReader->refresh();
}

void analyse::show_line_counts(bool ok, const LineCounts &counts, const QString &error)
{
    // A reading already queued is still delivered after its reader is gone. Once line mode is off,
    // the second row and the label no longer exist.
    if (!line_mode())
        return;
    QTableWidget *table = ui->statistic_tableWidget;
    // Undoes the single wide cell that an earlier failed reading may have left, so the four
    // columns show again.
    table->clearSpans();
    if (!ok) {
        // One cell across the row, so that no count of an older reading
        // stays on show as if it were the line's.
        table->setSpan(1, 0, 1, 4);
        table->item(1, 0)->setText(tr("line unreachable"));
        table->item(1, 0)->setTextAlignment(Qt::AlignCenter);
        table->item(1, 0)->setToolTip(error);
        for (int c = 1; c < 4; ++c)
            table->item(1, c)->setText(QString());
        m_shareLabel->setText(tr("This station:\nline unreachable"));
        m_shareLabel->setToolTip(error);
        return;
    }
    // With nothing counted there is no rate to compute, and the zero check keeps percent_text()
    // from dividing by zero.
    const QString cells[] = {QString::number(counts.total), QString::number(counts.passed),
                             QString::number(counts.failed()),
                             counts.total != 0 ? percent_text(counts.passed, counts.total) : tr("N\\A")};
    for (int c = 0; c < 4; ++c) {
        table->item(1, c)->setText(cells[c]);
        table->item(1, c)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table->item(1, c)->setToolTip(QString());
    }
    m_shareLabel->setToolTip(QString());
    // With 30 of the line's 120 results from this station, the label's second line reads "30 of
    // 120 (25%)".
    m_shareLabel->setText(counts.total != 0 ? tr("This station:\n%1 of %2 (%3)")
                                                  .arg(counts.stationTotal)
                                                  .arg(counts.total)
                                                  .arg(percent_text(counts.stationTotal, counts.total))
                                            : tr("This station:\nnone on the line yet"));
}

void analyse::remove_statistics()
{
    // The flag changes at once, even if the queue removes the group later, so has_statistics()
    // answers for the state the store is heading to.
    m_stored = false;
    write_store([file = m_storeFile] {
        QIni store(file);
        store.remove(kGroup);
    });
}

// A queued job runs later and in another thread, so it must hold copies and never touch the
// panel's members or widgets.
void analyse::write_store(std::function<void()> job)
{
    if (m_queue)
        m_queue->post(std::move(job), m_storeFile);
    else
        job();
}

void analyse::load()
{
    // The inner block closes the store before show_counts() saves, which opens the same file
    // again.
    bool consistent = false;
    {
        QIni store(m_storeFile);
        m_stored = store.childGroups().contains(kGroup);
        if (!m_stored)
            return;
        bool total = false, pass = false, fail = false;
        m_total = store.value(kTotal).toUInt(&total);
        m_pass = store.value(kPass).toUInt(&pass);
        m_fail = store.value(kFail).toUInt(&fail);
        // Every device is counted as passed or failed (the total wraps
        // around with them); the rate follows from the counts, as counting
        // computes it, whatever the store says of it.
        consistent = total && pass && fail && static_cast<std::uint32_t>(m_pass + m_fail) == m_total;
        m_passRate = m_total != 0 ? static_cast<float>(m_pass) / static_cast<float>(m_total) : 0.0f;
    }
    if (!consistent) {
        // A store damaged or edited by hand: counting starts again from zero
        // rather than show numbers that do not add up.
        MP_LOG_W(LogLevel::Critical, L"analyse::load", L"The statistics in %ls do not add up: reset to zero.",
                 m_storeFile.toStdWString().c_str());
        show_counts(true);
        return;
    }
    show_counts(false);
}

// Showing always saves too, so cells and store cannot drift apart. Without `reset` the caller must
// have set m_passRate already; 0.75 is shown as "75%".
void analyse::show_counts(bool reset)
{
    if (reset) {
        m_total = m_pass = m_fail = 0;
        m_passRate = 0.0f;
        m_rateCell->setText(tr("N\\A"));
    } else {
        const float percent = m_passRate * 100.0f;
        m_rateCell->setText(QStringLiteral("%1%").arg(QString::number(static_cast<double>(percent), 'g', 4)));
    }
    m_totalCell->setText(QString::number(m_total));
    m_passCell->setText(QString::number(m_pass));
    m_failCell->setText(QString::number(m_fail));
    save();
}

void analyse::save()
{
    m_stored = true;
    // The values are captured now, so devices counted while the job waits do not alter it.
    write_store([file = m_storeFile, total = m_total, pass = m_pass, fail = m_fail, rate = m_passRate] {
        QIni store(file);
        store.setValue(kTotal, total);
        store.setValue(kPass, pass);
        store.setValue(kFail, fail);
        store.setValue(kPassRate, QVariant(rate));
    });
}

void analyse::update_MPtable_result(bool bPass)
{
    ++m_total; // wraps around after 2^32 - 1 devices
    if (bPass)
        ++m_pass;
    else
        ++m_fail;
    // Zero is possible here only right after the wrap, and the division must then be skipped.
    if (m_total != 0) {
        m_passRate = static_cast<float>(m_pass) / static_cast<float>(m_total);
        show_counts(false);
    } else {
        m_rateCell->setText(tr("N\\A"));
    }
    qDebug() << "Total=" << m_total << " Pass=" << m_pass << " Fail=" << m_fail << " Rate=" << m_passRate;
}

void analyse::on_statistic_reset_pushButton_clicked()
{
    // The counts of a shift are gone with one click: asked first.
    if (!panels::confirm(window(), tr("Reset the production statistics to zero?")))
        return;
    // Clears this station's counts and its store; the line's row is left alone.
    show_counts(true);
}
