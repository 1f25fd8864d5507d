#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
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

} // namespace testsupport
