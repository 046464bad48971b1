// Runs a computation in a thread of its own while the calling (GUI) thread
// keeps painting; user input waits until the result is there, so nothing can
// re-enter the caller meanwhile.
#pragma once

#include <QEventLoop>
#include <QMetaObject>

#include <thread>
#include <utility>

template <class F> auto run_off_gui_thread(F &&f) -> decltype(f())
{
    decltype(f()) result{};
    QEventLoop loop;
    std::thread worker([&] {
        result = f();
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    return result;
}
