/*
 * Runs callers' work on one database connection inside a dedicated thread while the caller blocks.
 * Both call() and close() pass through in_thread(), which queues the work and waits on a future.
 * The connection and serial pool are built by the first call() and shared by later ones through
 * State.
 */
#include "store/linesession.h"

#include "store/lineconnection.h"
#include "store/lineserials.h"
#include "store/linethread.h"

#include <future>

struct LineSession::State {
    explicit State(const QString &service) : service(service) {}

    LineSerials &serials()
    {
        if (!pool) {
            connection = std::make_unique<LineConnection>(service);
            pool = std::make_unique<LineSerials>(*connection);
        }
        return *pool;
    }

    QString service;
    std::unique_ptr<LineConnection> connection;
    std::unique_ptr<LineSerials> pool; // destroyed before its connection
};

LineSession::LineSession(const QString &service)
    : m_service(service), m_thread(std::make_unique<LineThread>(QStringLiteral("line-session"))),
      m_state(new State(service))
{
}

LineSession::~LineSession()
{
    // The cleanup captures the State pointer, not the session: stop() may return while a call is
    // still blocked, and the cleanup then runs after the session is gone.
    State *state = m_state;
    m_thread->stop([state] {
        state->pool.reset();
        state->connection.reset();
        delete state;
    });
}

bool LineSession::in_thread(const std::function<void(State &)> &work)
{
    // The promise lives with the posted work: work that is dropped because
    // the thread ends breaks it, and the wait below ends with false.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    State *state = m_state;
    // Holding work by reference is valid only because the caller stays in get() until it has run.
    m_thread->post([state, &work, done] {
        work(*state);
        done->set_value();
    });
    try {
        finished.get();
        return true;
    } catch (const std::future_error &) {
        return false;
    }
}

bool LineSession::call(const std::function<void(LineSerials &)> &work)
{
    return in_thread([&work](State &s) { work(s.serials()); });
}

void LineSession::close()
{
    // Tests connection instead of going through serials(), so closing an unused session builds
    // nothing.
    in_thread([](State &s) {
        if (s.connection)
            s.connection->close();
    });
}
