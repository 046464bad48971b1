// The device information window: the report on every attached bridge, and
// saving it as a text file. A top-level window.
//
// show_report builds the report in a worker thread (it talks to every device
// and waits for each device's open lock) and fills and shows the window when
// the text is ready; the GUI thread never waits on a device. The records
// handed to it must stay in place until report_ready (the window holds off a
// new device search meanwhile).
#pragma once

#include "qtbridge/disklist.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <thread>

class QCloseEvent;

namespace Ui
{
class dump;
}

class dump : public QWidget
{
    Q_OBJECT
public:
    using ReportBuilder = std::function<QString(Dlist::DLIST_SEL)>;
    using FileNameSource = std::function<QString()>;

    explicit dump(QWidget *parent = nullptr);
    ~dump() override;

    dump(const dump &) = delete;
    dump &operator=(const dump &) = delete;

    void setDumpText(QString text);
    QString dumpText() const;

    // Builds the report of `devs` off the GUI thread, then setDumpText and
    // show. False (nothing started) while the window is visible or a report
    // is still being built.
    bool show_report(Dlist::DLIST_SEL devs);
    bool building() const { return m_worker.joinable(); }

    // The report builder (device_report_text unless set) and the source of
    // the save file name (the save dialog unless set).
    void setReportBuilder(ReportBuilder builder) { m_builder = std::move(builder); }
    void setFileNameSource(FileNameSource source) { m_fileName = std::move(source); }

    // Writes the shown text into `path` as a text file, replacing it; shows
    // "Save %1 failed!" when the file cannot be opened.
    bool save_to(const QString &path);

signals:
    // The report is in the window, which is shown.
    void report_ready();

public slots:
    void on_SaveDump_toolButton_clicked();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void report_built();

private:
    Ui::dump *ui;
    ReportBuilder m_builder;
    FileNameSource m_fileName;
    std::thread m_worker;
    QString m_report; // written by the worker, read after joining it
};
