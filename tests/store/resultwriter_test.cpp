// The writer thread: records handed over from other threads are written in
// the order they came, each reported under its ticket; a run's images get
// their SHA-256 once; a store that cannot be written reports every record
// as not written, and records are written again once it can be.
#include "store/imagedigest.h"
#include "store/resultwriter.h"
#include "store/stationstore.h"
#include "tests/store/storetest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <map>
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
