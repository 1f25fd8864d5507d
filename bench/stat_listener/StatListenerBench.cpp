// How many statistics datagrams per second the listener takes without losing any, and
// how much CPU the UI thread spends on them at 1,000 per second.
//
// A sender thread paces datagrams at a fixed rate to the listener on loopback
// (127.0.3.1, a port chosen by the system); the listener runs on this thread's event
// loop exactly as in the app. The application log is off, as in a release build.
#include "api/vpn/StatListener.h"

#include "tarnfly/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const char *kAddress = "127.0.3.1";

QByteArray sample(qint64 seq)
{
    return QByteArray(R"({"begin_time":1765000000000,"t_sent_data":123456789,"t_recv_data":987654321,"tx":)")
        + QByteArray::number(seq) + R"(,"rx":65536})" "\n";
}

// CPU time (user + system) of the calling thread, in microseconds.
qint64 threadCpuMicros()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return qint64(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

struct Run {
    qint64 sent = 0;
    qint64 taken = 0;
    bool inOrder = true;
    double seconds = 0;
    qint64 cpuMicros = 0;
};

// Sends `rate` datagrams per second for `seconds` to the port, paced in slices of
// about half a millisecond; gives the number sent.
qint64 sendPaced(quint16 port, int rate, double seconds)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, kAddress, &to.sin_addr);
    const qint64 total = qint64(rate * seconds);
    const auto start = std::chrono::steady_clock::now();
    qint64 n = 0;
    while (n < total) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const qint64 due = std::min(total, qint64(elapsed * rate) + 1);
        for (; n < due; ++n) {
            const QByteArray d = sample(n);
            ::sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::close(fd);
    return n;
}

// The peer: the same decoder on a thread of its own that blocks in recv(), with the
// same receive buffer: what the kernel and the decoder allow without an event loop.
Run measurePeer(int rate, double seconds)
{
    Run run;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int buffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval quiet{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAddress, &at.sin_addr);
    socklen_t len = sizeof at;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len) != 0)
        qFatal("cannot bind the peer");
    std::atomic<bool> done{false};
    QElapsedTimer wall;
    wall.start();
    std::thread receiver([&] {
        const qint64 cpuBefore = threadCpuMicros();
        char data[65536];
        qint64 last = -1;
        for (;;) {
            const ssize_t got = ::recv(fd, data, sizeof data, 0);
            if (got < 0) {
                if (done)
                    break;
                continue;
            }
            const Result<Statdata> s = decodeStatDatagram(QByteArray(data, qsizetype(got)));
            if (s) {
                ++run.taken;
                run.inOrder = run.inOrder && s.value().tx > last;
                last = s.value().tx;
            }
        }
        run.cpuMicros = threadCpuMicros() - cpuBefore;
    });
    run.sent = sendPaced(ntohs(at.sin_port), rate, seconds);
    done = true;
    receiver.join();
    ::close(fd);
    run.seconds = double(wall.elapsed()) / 1000.0;
    return run;
}

// Sends `rate` datagrams per second for `seconds` and runs the listener on this
// thread's event loop until the sender is done and nothing has arrived for a while.
Run measure(int rate, double seconds)
{
    Run run;
    qint64 last = -1;
    StatListener listener([&](const Statdata &s) {
        ++run.taken;
        run.inOrder = run.inOrder && s.tx > last;
        last = s.tx;
    });
    if (!listener.listen(QHostAddress(QString::fromLatin1(kAddress)), 0))
        qFatal("cannot listen");
    const quint16 port = listener.localPort();

    std::atomic<bool> done{false};
    std::atomic<qint64> sent{0};
    const qint64 cpuBefore = threadCpuMicros();
    QElapsedTimer wall;
    wall.start();
    std::thread sender([&] {
        sent = sendPaced(port, rate, seconds);
        done = true;
    });

    QEventLoop loop;
    QTimer poll;
    qint64 seen = -1;
    QElapsedTimer quiet;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!done)
            return;
        if (run.taken != seen) {
            seen = run.taken;
            quiet.restart();
        } else if (quiet.elapsed() >= 300) {
            loop.quit();
        }
    });
    poll.start(20);
    loop.exec();
    sender.join();
    run.sent = sent;
    run.seconds = double(wall.elapsed()) / 1000.0;
    run.cpuMicros = threadCpuMicros() - cpuBefore;
    return run;
}

using Measure = Run (*)(int rate, double seconds);

void report(const char *what, Measure measureOne)
{
    std::printf("\n%s\n", what);
    // Rates doubling until the first loss, then a bisection between the last clean rate
    // and the first lossy one.
    std::printf("%10s %10s %10s %8s\n", "rate/s", "sent", "taken", "lost");
    int good = 0;
    int bad = 0;
    const auto line = [](int rate, const Run &r) {
        std::printf("%10d %10lld %10lld %8lld%s\n", rate, static_cast<long long>(r.sent),
                    static_cast<long long>(r.taken), static_cast<long long>(r.sent - r.taken),
                    r.inOrder ? "" : " (out of order)");
    };
    for (int rate = 1000; rate <= 2048000; rate *= 2) {
        const Run r = measureOne(rate, 2.0);
        line(rate, r);
        if (r.taken != r.sent) {
            bad = rate;
            break;
        }
        good = rate;
    }
    while (bad && bad - good > good / 10) {
        const int rate = (good + bad) / 2;
        const Run r = measureOne(rate, 2.0);
        line(rate, r);
        (r.taken == r.sent ? good : bad) = rate;
    }
    std::printf("highest rate taken without loss: %d datagrams/s%s\n", good,
                bad ? "" : " (no loss at the highest rate tried)");

    const Run steady = measureOne(1000, 10.0);
    const double cpuMs = double(steady.cpuMicros) / 1000.0;
    std::printf("at 1000 datagrams/s for %.1f s: %lld sent, %lld taken; receiving thread CPU %.1f ms "
                "(%.2f ms per second, %.2f %% of one core, %.1f us per datagram)\n",
                steady.seconds, static_cast<long long>(steady.sent), static_cast<long long>(steady.taken), cpuMs,
                cpuMs / steady.seconds, cpuMs / steady.seconds / 10.0,
                steady.taken ? double(steady.cpuMicros) / double(steady.taken) : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tarnfly::log::install(false);

    QFile rmem(QStringLiteral("/proc/sys/net/core/rmem_max"));
    if (rmem.open(QIODevice::ReadOnly))
        std::printf("kernel rmem_max: %s", rmem.readAll().constData());

    report("listener (UI event loop, as in the app)", measure);
    report("peer: same decoder, own thread blocking in recv()", measurePeer);
    return 0;
}
