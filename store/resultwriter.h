// The results store's writer: a thread of its own that owns the store's
// connection and writes the records handed to it, one transaction per
// record, in the order they came. Whoever hands a record over never waits
// for the write: the outcome comes back later as `written`, emitted in the
// writer's thread (a receiver in another thread gets it queued).
//
// On a line (a libpq service named), every row written is then sent up to
// the line's database by a sender thread of its own (LineUploader): the
// writer never waits for the line, and rows that could not go up stay
// unsent in the store until they can.
//
// The store is opened on the first record (created when missing) and again
// after a failure, so that a store that could not be written at first (a
// full disk, a folder made read-only) is written again once it can be.
#pragma once

#include "store/lineuploader.h"
#include "store/resultrecord.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

class ResultWriter : public QObject
{
    Q_OBJECT
public:
    // `lineService` empty: a station on its own, nothing is sent anywhere.
    // `onClose`: whether the end makes one last attempt to send what is
    // unsent to the line and waits for it (a command), or leaves it for the
    // next start and never waits on the line (the window).
    explicit ResultWriter(const QString &path, const QString &lineService = QString(),
                          LineUploader::OnClose onClose = LineUploader::OnClose::SendFirst,
                          QObject *parent = nullptr);
    // Writes every record handed over before, closes the connection in the
    // writer's thread and ends the thread; then ends the sender as `onClose`
    // says.
    ~ResultWriter() override;

    QString path() const { return m_path; }

    // The images of a run: their SHA-256 is computed once, in the writer's
    // thread, and every record of the run without images of its own gets
    // them. Safe from any thread.
    void beginRun(const QString &runId, const QList<ImageUse> &images);

    // Hands a record over; `written` later reports it under the returned
    // ticket. Safe from any thread.
    quint64 submit(const ResultRecord &record);

signals:
    // ok: the row is committed (id is its row id); else error says why.
    void written(quint64 ticket, bool ok, qint64 id, QString error);
    // On a line, after each attempt to send rows up (LineUploader::attempted).
    void lineAttempted(int sent, int remaining, QString error);

private:
    class Worker;
    QString m_path;
    QThread m_thread;
    Worker *m_worker = nullptr;
    std::unique_ptr<LineUploader> m_uploader;
    std::atomic<quint64> m_nextTicket{1};
};
