#include "app/engine/savequeue.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Writes `text` into `path` as the program's saves do: whole, or not at all.
void save(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    ASSERT_TRUE(file.commit());
}

QByteArray content(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Holds the queue's thread in a job until opened, so that the jobs queued
// meanwhile are all waiting.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    void hold(SaveQueue &queue)
    {
        queue.post([f = opened] { f.wait(); });
    }
};

class SaveQueueTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString file = dir.filePath("settings.ini");
    QString other = dir.filePath("other.ini");
};

// Two saves of one file in a row, with the queue idle or busy (the second
// then replaces the first before it runs): the file ends with the second.
TEST_F(SaveQueueTest, TheLastSaveOfAFileWins)
{
    for (const bool busy : {false, true}) {
        SaveQueue queue;
        Gate gate;
        if (busy)
            gate.hold(queue);
        queue.post([this] { save(file, "first"); }, file);
        queue.post([this] { save(file, "second"); }, file);
        if (busy)
            gate.open.set_value();
        queue.flush();
        EXPECT_EQ(content(file), QByteArray("second")) << (busy ? "busy" : "idle");
    }
}

// Jobs run in the order they were queued; a replacement takes the place of
// the job it replaces, and a flush waits for it.
TEST_F(SaveQueueTest, JobsRunInOrderAndAReplacementKeepsItsPlace)
{
    SaveQueue queue;
    std::mutex m;
    std::vector<std::string> ran;
    auto job = [&](const char *name) {
        return [&, name] {
            std::lock_guard<std::mutex> lock(m);
            ran.push_back(name);
        };
    };
    Gate gate;
    gate.hold(queue);
    queue.post(job("settings 1"), file);
    queue.post(job("other"), other);
    queue.post(job("unkeyed"));
    queue.post(job("settings 2"), file);
    gate.open.set_value();
    queue.flush();
    EXPECT_EQ(ran, (std::vector<std::string>{"settings 2", "other", "unkeyed"}));
}

// The end of the queue runs what is still queued: a save asked for just
// before quitting is on disk.
TEST_F(SaveQueueTest, EndingTheQueueRunsWhatIsQueued)
{
    {
        SaveQueue queue;
        Gate gate;
        gate.hold(queue);
        queue.post([this] { save(file, "at quit"); }, file);
        queue.post([this] { save(other, "and this"); });
        gate.open.set_value();
    }
    EXPECT_EQ(content(file), QByteArray("at quit"));
    EXPECT_EQ(content(other), QByteArray("and this"));
}

// A job's answer reaches the receiver's thread through its event loop, after
// the job ran in the queue's thread; a job that throws ends only itself.
TEST_F(SaveQueueTest, TheAnswerComesBackInTheReceiversThread)
{
    int argc = 1;
    char name[] = "savequeue_test";
    char *argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app = std::make_unique<QCoreApplication>(argc, argv);
    QObject receiver;
    SaveQueue queue;
    queue.post([] { throw std::runtime_error("disk full"); });
    bool jobInQueue = false, answerInGui = false;
    int answer = 0;
    queue.post(
        [&] {
            jobInQueue = queue.inQueueThread();
            save(file, "saved");
            return 42;
        },
        &receiver,
        [&](int value) {
            answer = value;
            answerInGui = QThread::currentThread() == receiver.thread();
        });
    queue.flush();
    EXPECT_EQ(answer, 0); // not before the receiver's loop runs
    QCoreApplication::processEvents();
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(jobInQueue);
    EXPECT_TRUE(answerInGui);
    EXPECT_EQ(content(file), QByteArray("saved"));
}

} // namespace
