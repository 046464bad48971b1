// The sender of a station on a line: a thread of its own that sends the
// station store's unsent rows to the line's database (send_unsent_results)
// whenever it is asked to, and again a while after a failed attempt. It
// owns its own connections to both stores, so neither the results writer
// nor a device step ever waits for the line.
#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>

class LineUploader : public QObject
{
    Q_OBJECT
public:
    // `storePath`: the station store; `service`: the line's libpq service.
    // Sends what is unsent right away.
    LineUploader(const QString &storePath, const QString &service, QObject *parent = nullptr);
    // Makes one last attempt for what is unsent, then ends the thread.
    ~LineUploader() override;

    // Asks for a send of what is unsent; asks made while one is waiting are
    // one. Safe from any thread.
    void send();

signals:
    // After each attempt, in the sender's thread: how many rows went up,
    // how many remain unsent, and why the attempt failed ("" when it did not).
    void attempted(int sent, int remaining, QString error);

private:
    class Worker;
    QThread m_thread;
    Worker *m_worker = nullptr;
    std::atomic<bool> m_asked{false};
};
