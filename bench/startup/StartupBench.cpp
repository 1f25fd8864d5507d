// Starts a program again and again, offscreen, and measures the time from process
// start to its "first-frame" line and its resident memory at that moment.
//
//   bench_startup [runs] [app] [peer]
// Defaults: 15 runs of bin/tarnfly against bin/bare-qml-window, alternating; once with
// nothing at the API base, once against the provider stand-in with its CA file.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample {
    double ms = -1;
    double rssMb = -1;
    double cpuMs = -1;
};

double rssMb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Processor time of every thread of the process so far: on a busy machine the wall time
// also counts the waits for a free core, this does not.
double cpuMs(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    double ns = 0;
    bool any = false;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const double taskNs = f.readAll().split(' ').value(0).toDouble(&ok);
        if (ok) {
            ns += taskNs;
            any = true;
        }
    }
    return any ? ns / 1e6 : -1;
}

Sample once(const QString &program, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(program, {});
    Sample s;
    QByteArray out;
    while (t.elapsed() < 30000 && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(50);
        out += p.readAllStandardOutput();
        if (out.contains("first-frame")) {
            s.ms = double(t.nsecsElapsed()) / 1e6;
            s.rssMb = rssMb(p.processId());
            s.cpuMs = cpuMs(p.processId());
            break;
        }
    }
    p.kill();
    p.waitForFinished(5000);
    return s;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The provider stand-in with its throw-away CA, for the row with a CA file.
struct Provider {
    QProcess process;
    QString url;
    QString caFile;
};

bool startProvider(Provider &p, const QString &bin, const QTemporaryDir &dir)
{
    p.caFile = dir.filePath(QStringLiteral("ca.pem"));
    p.process.setProcessChannelMode(QProcess::SeparateChannels);
    p.process.setStandardErrorFile(QProcess::nullDevice());
    p.process.start(QDir(bin).filePath(QStringLiteral("tarnfly-provider")),
                    {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--ca-out"), p.caFile,
                     QStringLiteral("--option"), QStringLiteral("echo=off")});
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000 && p.process.state() != QProcess::NotRunning) {
        p.process.waitForReadyRead(50);
        out += p.process.readAllStandardOutput();
        const qsizetype at = out.indexOf("listening ");
        if (at >= 0 && out.indexOf('\n', at) > at) {
            p.url = QString::fromLatin1(out.mid(at + 10, out.indexOf('\n', at) - at - 10)).trimmed();
            return QFile::exists(p.caFile);
        }
    }
    return false;
}

// Alternating runs of the app and the bare window; one line each for time and memory.
bool measure(const char *label, int runs, const QString &appProgram, const QString &peerProgram,
             const QProcessEnvironment &env)
{
    std::vector<double> appMs, peerMs, appRss, peerRss, appCpu, peerCpu;
    once(appProgram, env); // warm the file cache for both, not counted
    once(peerProgram, env);
    for (int i = 0; i < runs; ++i) {
        const Sample a = once(appProgram, env);
        const Sample b = once(peerProgram, env);
        if (a.ms < 0 || b.ms < 0) {
            std::fprintf(stderr, "%s, run %d: no first frame (app %.1f, peer %.1f)\n", label, i, a.ms, b.ms);
            return false;
        }
        appMs.push_back(a.ms);
        peerMs.push_back(b.ms);
        appRss.push_back(a.rssMb);
        peerRss.push_back(b.rssMb);
        appCpu.push_back(a.cpuMs);
        peerCpu.push_back(b.cpuMs);
    }
    const double am = median(appMs), pm = median(peerMs), ar = median(appRss), pr = median(peerRss);
    std::printf("%s: startup to first frame (median of %d, offscreen): app %.1f ms, bare QML window %.1f ms, ratio %.2f\n",
                label, runs, am, pm, am / pm);
    std::printf("%s: resident memory at first frame (median): app %.1f MiB, bare QML window %.1f MiB, ratio %.2f\n",
                label, ar, pr, ar / pr);
    // Beside the wall time, not instead of it: what the start costs the processor, all
    // threads (those still alive at the first frame) together.
    const double ac = median(appCpu), pc = median(peerCpu);
    if (ac > 0 && pc > 0)
        std::printf("%s: processor time to first frame (median): app %.1f ms, bare QML window %.1f ms, ratio %.2f\n",
                    label, ac, pc, ac / pc);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString bin = QCoreApplication::applicationDirPath();
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    const QString appProgram = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir(bin).filePath(QStringLiteral("tarnfly"));
    const QString peerProgram = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir(bin).filePath(QStringLiteral("bare-qml-window"));

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing of the user's own settings.
    for (const QString &name : env.keys()) {
        if (name.startsWith(QLatin1String("TARNFLY_")))
            env.remove(name);
    }
    // The same language for both, whatever the machine's: in Chinese the app would read
    // the CJK font for its texts while the bare window draws one Latin label.
    env.remove(QStringLiteral("LANGUAGE"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TARNFLY_REPORT_FIRST_FRAME"), QStringLiteral("1"));
    // A private home so the app starts as on a fresh machine, every run the same.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());

    // Without a CA file: nothing listens at the API base.
    QProcessEnvironment bare = env;
    bare.insert(QStringLiteral("TARNFLY_API_BASE"), QStringLiteral("https://127.0.0.1:1"));
    if (!measure("without CA file", runs, appProgram, peerProgram, bare))
        return 1;

    // With the stand-in as the API and its CA as the extra trusted file.
    Provider provider;
    if (!startProvider(provider, bin, home)) {
        std::fprintf(stderr, "the provider stand-in did not start\n");
        return 1;
    }
    QProcessEnvironment withCa = env;
    withCa.insert(QStringLiteral("TARNFLY_API_BASE"), provider.url);
    withCa.insert(QStringLiteral("TARNFLY_CA_FILE"), provider.caFile);
    const bool ok = measure("with stand-in and CA file", runs, appProgram, peerProgram, withCa);
    provider.process.kill();
    provider.process.waitForFinished(5000);
    return ok ? 0 : 1;
}
