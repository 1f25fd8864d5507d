#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QUdpSocket>
#include <QTimer>

namespace testsupport {

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // Sleeps between polls (as QTest::qWaitFor does) would add up to 10 ms to every
    // asynchronous hop; instead block in the event loop until something happens. The
    // wake-up timer bounds the wait for conditions no event announces (a file appearing).
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool makeUnreadableFile(const QString &path)
{
    QFile::remove(path);
    return QFile::link(QStringLiteral("/proc/self/mem"), path);
}

ProjectVersion projectVersion()
{
    const QString cache = qEnvironmentVariableIsEmpty("TARNFLY_BUILD_DIR")
        ? QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../CMakeCache.txt"))
        : QDir(buildDir()).filePath(QStringLiteral("CMakeCache.txt"));
    QFile f(cache);
    ProjectVersion v;
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return v;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString key = line.left(line.indexOf(QLatin1Char(':')));
        if (key == QLatin1String("CMAKE_PROJECT_VERSION"))
            v.name = line.mid(eq + 1);
        else if (key == QLatin1String("TARNFLY_BUILD_NUMBER"))
            v.code = line.mid(eq + 1);
    }
    return v;
}

QString buildDir()
{
    const QString d = qEnvironmentVariable("TARNFLY_BUILD_DIR");
    return d.isEmpty() ? QDir::currentPath() : d;
}

QString sourceDir()
{
    const QString d = qEnvironmentVariable("TARNFLY_SOURCE_DIR");
    return d.isEmpty() ? QDir::currentPath() : d;
}

QString builtProgram(const QString &name)
{
    // Run by hand (no CTest environment), the test itself sits in bin/ beside the programs.
    if (qEnvironmentVariableIsEmpty("TARNFLY_BUILD_DIR"))
        return QDir(QCoreApplication::applicationDirPath()).filePath(name);
    return QDir(buildDir()).filePath(QStringLiteral("bin/") + name);
}

quint16 freeUdpPort(const QString &address)
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(address), 0))
        return 0;
    return probe.localPort();
}

} // namespace testsupport
