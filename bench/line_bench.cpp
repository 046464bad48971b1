// The line database's serial pool under load, two figures:
//  1. reservations per second from 8 concurrent clients (each a station's
//     worker with its own connection), for the reservation alone and for a
//     serial's whole life (reserve, written, passed: what one device costs
//     the database); goal: at least 1000 reservations per second;
//  2. the time the line adds to one device's run: reserve + written +
//     passed on an otherwise idle database, one client, as median, 95th
//     percentile and worst of many devices; goal: under 5 ms.
// Runs against the libpq service named by its argument (default "line"), on
// a database the line's owner has set up (`mptool-cli line init`, the
// grants). tools/line-bench.sh makes a throwaway cluster for it.
// A program that prints its figures; nothing here is a pass / fail test.
#include "app/engine/lineserialsource.h"
#include "store/lineconnection.h"
#include "store/lineserials.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Each of `clients` threads reserves `each` serials of `product`; with
// `wholeLife`, each one is also marked written and passed. Reservations per
// second over the whole run; -1 on an error.
double throughput(const QString &service, const QString &product, int clients, int each, bool wholeLife)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            LineConnection connection(service);
            LineSerials serials(connection);
            QString error;
            if (!serials.ready(&error)) {
                std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
                ++failures;
            }
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < each && failures.load() == 0; ++i) {
                SerialReservation r;
                bool ok = serials.reserve(product, QStringLiteral("BENCH+000000"), QStringLiteral("bench%1").arg(c),
                                          QStringLiteral("dev"), &LineSerialSource::format_serial, &r, &error);
                if (ok && wholeLife)
                    ok = serials.markWritten(r.id, &error) && serials.finish(r.id, true, QString(), &error);
                if (!ok) {
                    std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
                    ++failures;
                }
            }
        });
    while (ready.load() < clients)
        std::this_thread::yield();
    start = Clock::now();
    go = true;
    for (std::thread &t : threads)
        t.join();
    const double ms = ms_since(start);
    return failures.load() ? -1 : clients * each / (ms / 1000.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString service = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("line");
    constexpr int kClients = 8, kEach = 500, kDevices = 1000;

    // Reservations alone are left reserved (each holds its session lock
    // until the client's connection closes): the figure is the reservation's
    // own transaction.
    {
        LineConnection warm(service);
        LineSerials s(warm);
        QString error;
        if (!s.ready(&error)) {
            std::fprintf(stderr, "line_bench: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
    }
    const double reserveOnly = throughput(service, QStringLiteral("bench-reserve"), kClients, kEach, false);
    const double whole = throughput(service, QStringLiteral("bench-whole"), kClients, kEach, true);

    // One device at a time: what the line adds to a device's run.
    LineConnection connection(service);
    LineSerials serials(connection);
    QString error;
    const Clock::time_point open = Clock::now();
    if (!serials.ready(&error)) {
        std::fprintf(stderr, "line_bench: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    const double openMs = ms_since(open);
    std::vector<double> perDevice;
    for (int i = 0; i < kDevices; ++i) {
        const Clock::time_point t = Clock::now();
        SerialReservation r;
        if (!serials.reserve(QStringLiteral("bench-device"), QStringLiteral("DEV+000000"), QStringLiteral("bench"),
                             QStringLiteral("dev"), &LineSerialSource::format_serial, &r, &error) ||
            !serials.markWritten(r.id, &error) || !serials.finish(r.id, true, QString(), &error)) {
            std::fprintf(stderr, "line_bench: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
        perDevice.push_back(ms_since(t));
    }
    std::sort(perDevice.begin(), perDevice.end());
    const auto at = [&](double q) { return perDevice[static_cast<std::size_t>(q * (perDevice.size() - 1))]; };

    std::printf("line database, service \"%s\"\n", service.toLocal8Bit().constData());
    std::printf("reservations/s, %d clients x %d: %.0f (goal >= 1000)\n", kClients, kEach, reserveOnly);
    std::printf("whole serial lives/s (reserve, written, passed), %d clients x %d: %.0f\n", kClients, kEach, whole);
    std::printf("per device, one client, %d devices: median %.2f ms, p95 %.2f ms, worst %.2f ms (goal < 5 ms)\n",
                kDevices, at(0.5), at(0.95), perDevice.back());
    std::printf("connection and schema check, once per worker: %.2f ms\n", openMs);
    return reserveOnly < 0 || whole < 0 ? 1 : 0;
}
