// The writer thread: records handed over from other threads are written in
// the order they came, each reported under its ticket; a run's images get
// their SHA-256 once; a store that cannot be written reports every record
// as not written, and records are written again once it can be. The end of
// a window's writer, and of its line counts reader, never waits on a line
// that does not answer.
#include "store/imagedigest.h"
#include "store/linecounts.h"
#include "store/linethread.h"
#include "store/resultwriter.h"
#include "store/stationstore.h"
#include "tests/store/storetest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using storetest::sample_record;

struct Outcome {
    bool ok = false;
    qint64 id = 0;
    QString error;
};

class ResultWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        storetest::app();
        ASSERT_TRUE(m_dir.isValid());
    }

    QString file() const { return m_dir.filePath(StationStore::defaultFileName()); }

    void listen(ResultWriter &writer)
    {
        QObject::connect(&writer, &ResultWriter::written, &m_receiver,
                         [this](quint64 ticket, bool ok, qint64 id, QString error) {
                             m_outcomes[ticket] = Outcome{ok, id, error};
                         });
    }

    // Waits (turning the event loop) until `n` outcomes came.
    bool wait_for(std::size_t n)
    {
        QElapsedTimer t;
        t.start();
        while (m_outcomes.size() < n && t.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return m_outcomes.size() >= n;
    }

    std::vector<StoredResult> rows()
    {
        StationStore store(QStringLiteral("reader"));
        QString error;
        std::vector<StoredResult> out;
        EXPECT_TRUE(store.open(file(), StationStore::Open::Existing, &error)) << error.toStdString();
        EXPECT_TRUE(store.history({}, &out, &error)) << error.toStdString();
        return out;
    }

    QTemporaryDir m_dir;
    QObject m_receiver;
    std::map<quint64, Outcome> m_outcomes;
};

TEST_F(ResultWriterTest, RecordsFromSeveralThreadsAreWrittenWithTheRunsImageDigests)
{
    const QString image = m_dir.filePath(QStringLiteral("fw.bin"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100000, '\x5a'));
    }
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(QByteArray(100000, '\x5a'), QCryptographicHash::Sha256).toHex());
    ResultWriter writer(file());
    listen(writer);
    writer.beginRun(QStringLiteral("run-1"),
                    {ImageUse{QStringLiteral("normal"), image, QString()},
                     ImageUse{QStringLiteral("led"), m_dir.filePath(QStringLiteral("missing.bin")), QString()}});

    std::vector<std::thread> threads;
    std::map<QString, quint64> ticketOf;
    std::mutex lock;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                ResultRecord r = sample_record(QStringLiteral("T%1-%2").arg(t).arg(i));
                r.runId = QStringLiteral("run-1");
                r.images.clear();
                const quint64 ticket = writer.submit(r);
                std::lock_guard<std::mutex> g(lock);
                ticketOf[r.serial] = ticket;
            }
        });
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(wait_for(20));

    const std::vector<StoredResult> stored = rows();
    ASSERT_EQ(stored.size(), 20u);
    std::map<int, qint64> lastIdOfThread;
    for (const StoredResult &s : stored) {
        const Outcome &o = m_outcomes[ticketOf[s.record.serial]];
        EXPECT_TRUE(o.ok) << o.error.toStdString();
        EXPECT_EQ(o.id, s.id);
        // Each thread's records keep their order.
        const int t = s.record.serial.mid(1, 1).toInt();
        EXPECT_GT(s.id, lastIdOfThread[t]);
        lastIdOfThread[t] = s.id;
        ASSERT_EQ(s.record.images.size(), 2);
        EXPECT_EQ(s.record.images[0].sha256, digest);
        EXPECT_TRUE(s.record.images[1].sha256.isEmpty());
    }
}

// A store whose place is taken by a folder: each record is reported as not
// written, with the reason; once the place is free the next record is
// written (the writer opens the store again).
TEST_F(ResultWriterTest, StoreThatCannotBeWrittenIsReportedAndRetried)
{
    ASSERT_TRUE(QDir().mkpath(file()));
    ResultWriter writer(file());
    listen(writer);
    const quint64 first = writer.submit(sample_record(QStringLiteral("A")));
    ASSERT_TRUE(wait_for(1));
    EXPECT_FALSE(m_outcomes[first].ok);
    EXPECT_TRUE(m_outcomes[first].error.contains(file())) << m_outcomes[first].error.toStdString();

    ASSERT_TRUE(QDir(file()).removeRecursively());
    const quint64 second = writer.submit(sample_record(QStringLiteral("B")));
    ASSERT_TRUE(wait_for(2));
    EXPECT_TRUE(m_outcomes[second].ok) << m_outcomes[second].error.toStdString();
    const std::vector<StoredResult> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].record.serial, QLatin1String("B"));
}

// The line's database is PostgreSQL, reached on a Unix socket here; the
// Windows build has no PostgreSQL driver.
#ifndef _WIN32
// A line that takes connections and never answers, as a server behind a
// dead route or a stalled host does: a Unix socket where libpq looks for
// the server of "host=<folder>", accepting and then saying nothing until
// released, with no connect_timeout in the service file.
class SilentLine
{
public:
    explicit SilentLine(const QString &folder) : m_folder(folder)
    {
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/.s.PGSQL.5432"));
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        if (path.size() >= static_cast<int>(sizeof addr.sun_path))
            return;
        std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 8) != 0)
            return;
        m_thread = std::thread([this] {
            const int client = ::accept(m_listener, nullptr, nullptr);
            std::unique_lock<std::mutex> lock(m_mutex);
            m_accepted = client >= 0;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
            if (client >= 0)
                ::close(client);
            // Gone: later attempts are refused at once.
            ::close(m_listener);
            m_listener = -1;
        });
    }
    ~SilentLine()
    {
        release();
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    bool listening() const { return m_thread.joinable(); }
    // Waits until a client connected (up to 30 s).
    bool wait_accepted()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_accepted; });
    }
    // The connection is dropped: the client's attempt ends.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
        if (m_listener >= 0 && m_thread.joinable())
            ::shutdown(m_listener, SHUT_RDWR); // wakes an accept still waiting
    }
    bool released()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_released;
    }
    QString service_file() const
    {
        const QString path = m_folder + QStringLiteral("/silent.service.conf");
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(
                QStringLiteral("[line]\nhost=%1\ndbname=line\nuser=mptool_station\n").arg(m_folder).toUtf8());
        return path;
    }

private:
    QString m_folder;
    int m_listener = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_accepted = false;
    bool m_released = false;
};

// Closing the window ends its results writer and its line counts reader
// while a connection attempt to the line hangs: the end returns while the
// line still holds the attempt (a watchdog releases the line after 60 s,
// which only an end that waits on the line would need), the rows that did
// not go up stay unsent in the station store, and the thread left behind
// ends once the line lets go.
TEST_F(ResultWriterTest, WindowsEndNeverWaitsOnALineThatDoesNotAnswer)
{
    const QByteArray serviceBefore = qgetenv("PGSERVICEFILE");
    struct Case {
        const char *name;
        // Makes the owner, brings its thread into a connection attempt and
        // returns the owner's end.
        std::function<std::function<void()>()> start;
    };
    const Case cases[] = {
        {"results writer",
         [this]() -> std::function<void()> {
             auto writer = std::make_shared<std::unique_ptr<ResultWriter>>(std::make_unique<ResultWriter>(
                 file(), QStringLiteral("line"), LineUploader::OnClose::DoNotWait));
             listen(**writer);
             (*writer)->submit(sample_record(QStringLiteral("UNSENT-1")));
             EXPECT_TRUE(wait_for(1));
             return [writer] { writer->reset(); };
         }},
        {"line counts reader",
         []() -> std::function<void()> {
             auto reader = std::make_shared<std::unique_ptr<LineCountsReader>>(
                 std::make_unique<LineCountsReader>(QStringLiteral("line"), QStringLiteral("station-1")));
             return [reader] { reader->reset(); };
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/line-XXXXXX"));
        SilentLine line(folder.path());
        ASSERT_TRUE(line.listening());
        qputenv("PGSERVICEFILE", line.service_file().toLocal8Bit());
        const std::function<void()> end = c.start();
        ASSERT_TRUE(line.wait_accepted());

        std::atomic<bool> ended{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 600 && !ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!ended)
                line.release();
        });
        end();
        ended = true;
        EXPECT_FALSE(line.released()) << "the end waited until the line let go";
        watchdog.join();
        EXPECT_EQ(LineThread::leftRunning(), 1);
        line.release();
        LineThread::waitForLeftRunning();
        EXPECT_EQ(LineThread::leftRunning(), 0);
    }
    if (serviceBefore.isNull())
        qunsetenv("PGSERVICEFILE");
    else
        qputenv("PGSERVICEFILE", serviceBefore);

    // The writer's row waits for the next start.
    StationStore store(QStringLiteral("unsent-reader"));
    QString error;
    int unsent = -1;
    ASSERT_TRUE(store.open(file(), StationStore::Open::Existing, &error)) << error.toStdString();
    ASSERT_TRUE(store.unsentCount(&unsent, &error)) << error.toStdString();
    EXPECT_EQ(unsent, 1);
}
#endif

TEST(ImageDigest, KnownValueAndUnreadableFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("abc"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();
    EXPECT_EQ(sha256_of_file(path), QLatin1String("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_TRUE(sha256_of_file(dir.filePath(QStringLiteral("none"))).isEmpty());
    EXPECT_TRUE(sha256_of_file(dir.path()).isEmpty());
}

} // namespace
