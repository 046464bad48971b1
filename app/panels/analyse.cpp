#include "app/panels/analyse.h"

#include "app/engine/savequeue.h"

#include "app/panels/msgbox.h"
#include "app/panels/qini.h"
#include "common/log.h"
#include "ui_analyse.h"

#include <QDebug>
#include <QGridLayout>
#include <QTableWidgetItem>

namespace
{

const QString kGroup = QStringLiteral("MP_STATISTIC");
const QString kTotal = QStringLiteral("/MP_STATISTIC/Total");
const QString kPass = QStringLiteral("/MP_STATISTIC/Pass");
const QString kFail = QStringLiteral("/MP_STATISTIC/Fail");
const QString kPassRate = QStringLiteral("/MP_STATISTIC/PassRate");

} // namespace

QString analyse::defaultStoreFile()
{
    return QStringLiteral("%1.ini").arg(QStringLiteral("APP_NAME"));
}

analyse::analyse(QWidget *parent, const QString &storeFile)
    : QWidget(parent), ui(new Ui::analyse), m_storeFile(storeFile)
{
    ui->setupUi(this);
    m_totalCell = ui->statistic_tableWidget->item(0, 0);
    m_passCell = ui->statistic_tableWidget->item(0, 1);
    m_failCell = ui->statistic_tableWidget->item(0, 2);
    m_rateCell = ui->statistic_tableWidget->item(0, 3);
    load();
}

analyse::~analyse()
{
    delete ui;
}

void analyse::switch_on(QGridLayout *grid, int row, int column)
{
    setFixedHeight(53);
    grid->addWidget(this, row, column);
    show();
    if (!has_statistics())
        show_counts(true);
}

void analyse::switch_off(QGridLayout *grid)
{
    grid->removeWidget(this);
    hide();
    remove_statistics();
}

void analyse::remove_statistics()
{
    m_stored = false;
    write_store([file = m_storeFile] {
        QIni store(file);
        store.remove(kGroup);
    });
}

void analyse::write_store(std::function<void()> job)
{
    if (m_queue)
        m_queue->post(std::move(job), m_storeFile);
    else
        job();
}

void analyse::load()
{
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
    show_counts(true);
}
