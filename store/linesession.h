// A connection to the line's database that outlives the update workers.
//
// A login and the schema check take tens of milliseconds, and a worker runs
// for one device when the run is parallel: a connection per worker would be
// one per enclosure. The controller therefore keeps one session per worker
// slot for as long as it lives and hands it to the slot's worker of every
// run. Qt SQL connections belong to the thread that made them, so the
// session has a thread of its own (LineThread) that makes, uses and destroys
// its connection and serial pool; a worker runs its work there with call()
// and waits for it. The connection is made on the first call and opened
// again only after an error (LineSerials does that).
//
// A reservation's row lock lives as long as the connection's session: a
// worker that ends with a device unfinished closes the session (close()), so
// that the row shows as in doubt as it would have had its own connection gone.
#pragma once

#include <QString>

#include <functional>
#include <memory>

class LineSerials;
class LineThread;

class LineSession
{
public:
    explicit LineSession(const QString &service);
    // Ends the thread; a call in hand finishes first (see LineThread::stop).
    ~LineSession();
    LineSession(const LineSession &) = delete;
    LineSession &operator=(const LineSession &) = delete;

    QString service() const { return m_service; }

    // Runs `work` with the session's serial pool in the session's thread and
    // waits for it to end. False (work not run) once the session is ending.
    // Never from the GUI thread: the line may take a while to answer.
    bool call(const std::function<void(LineSerials &)> &work);

    // Closes the connection (and so lets go of its row locks); the next call
    // opens a new one.
    void close();

private:
    struct State;
    bool in_thread(const std::function<void(State &)> &work);
    QString m_service;
    std::unique_ptr<LineThread> m_thread;
    State *m_state = nullptr; // made, used and deleted in m_thread
};
