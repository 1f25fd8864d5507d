#include "TestSupport.h"

#include <QDir>

namespace testsupport {

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    return QTest::qWaitFor(done, timeoutMs);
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
