/*
 * Shows a text report on the selected devices and saves it to a file. show_report() builds the
 * text in a worker thread, and report_built() then joins that thread, fills the editor and shows
 * the window.
 */
#include "app/panels/dump.h"

#include "app/engine/devicereport.h"
#include "app/panels/msgbox.h"
#include "ui_dump.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QMetaObject>
#include <QStyle>
#include <QTextStream>

dump::dump(QWidget *parent) : QWidget(parent), ui(new Ui::dump)
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icon_src/flash-drive.png")));
    ui->SaveDump_toolButton->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    ui->SaveDump_toolButton->setText(tr("Save"));
    ui->SaveDump_toolButton->setToolTip(tr("Save the report as a text file"));
    ui->SaveDump_toolButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_builder = [](Dlist::DLIST_SEL devs) { return device_report_text(devs); };
    m_fileName = [this] {
        return QFileDialog::getSaveFileName(this, tr("Save Dump Device Information to ..."),
                                            QStringLiteral("//"), tr("TEXT files(*.txt)"));
    };
}

dump::~dump()
{
    // The worker writes to this object, and destroying a std::thread that is still joinable would
    // end the program.
    if (m_worker.joinable())
        m_worker.join();
    delete ui;
}

void dump::setDumpText(QString text)
{
    ui->Dump_textEdit->clear();
    ui->Dump_textEdit->setText(text);
}

QString dump::dumpText() const
{
    return ui->Dump_textEdit->toPlainText();
}

bool dump::show_report(Dlist::DLIST_SEL devs)
{
    // The thread stays joinable until report_built() has joined it, so a second request is refused
    // for that whole time. Assigning over a joinable thread would terminate the program.
    if (isVisible() || m_worker.joinable())
        return false;
    // The worker gets its own copies of the device list and the builder.
    m_worker = std::thread([this, devs = std::move(devs), builder = m_builder] {
        m_report = builder(devs);
        // Only the call crosses through Qt's queue; the text is read after
        // the join.
        QMetaObject::invokeMethod(this, "report_built", Qt::QueuedConnection);
    });
    return true;
}

void dump::report_built()
{
    if (m_worker.joinable())
        m_worker.join();
    setDumpText(m_report);
    m_report.clear();
    show();
    emit report_ready();
}

bool dump::save_to(const QString &path)
{
    QFile file(path);
    // An existing file is emptied on opening, and Text mode writes the platform's line endings.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        panels::show_msgbox(this, panels::MsgKind::Fail, tr("Save %1 failed!").arg(path));
        return false;
    }
    QTextStream out(&file);
    out << ui->Dump_textEdit->toPlainText();
    out.flush();
    file.close();
    return true;
}

void dump::on_SaveDump_toolButton_clicked()
{
    // A cancelled dialog returns an empty path, and nothing is saved.
    const QString path = m_fileName ? m_fileName() : QString();
    if (path.isEmpty())
        return;
    save_to(path);
}

void dump::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
}
