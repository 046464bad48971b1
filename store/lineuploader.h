// The sender of a station on a line: a thread of its own that sends the
// station store's unsent rows to the line's database (send_unsent_results)
// whenever it is asked to, and again a while after a failed attempt. It
// owns its own connections to both stores, so neither the results writer
// nor a device step ever waits for the line.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class LineThread;
template <class Owner> class OwnerLink;

class LineUploader : public QObject
{
    Q_OBJECT
public:
    // What the end does with rows still unsent.
    enum class OnClose {
        // One last attempt, waited for: a command that ends sends its
        // results first (a line that is down costs libpq's connect_timeout).
        SendFirst,
        // None, and an attempt in hand is waited for only briefly
        // (LineThread::kGraceMs): the window closes at once and the rows go
        // up at the next start.
        DoNotWait,
    };

    // `storePath`: the station store; `service`: the line's libpq service.
    // Sends what is unsent right away.
    LineUploader(const QString &storePath, const QString &service, OnClose onClose = OnClose::SendFirst,
                 QObject *parent = nullptr);
    ~LineUploader() override;

    // Asks for a send of what is unsent; asks made while one is waiting are
    // one. Safe from any thread.
    void send();

signals:
    // After each attempt, from the sender's thread: how many rows went up,
    // how many remain unsent, and why the attempt failed ("" when it did
    // not). Not emitted once the sender is being destroyed.
    void attempted(int sent, int remaining, QString error);

private:
    class Worker;
    OnClose m_onClose;
    std::unique_ptr<LineThread> m_thread;
    Worker *m_worker = nullptr; // lives in m_thread, deleted there
    std::shared_ptr<OwnerLink<LineUploader>> m_link;
};
