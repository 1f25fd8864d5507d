#include "Hermetic.h"

#include "tarnfly/Settings.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace testsupport {
namespace {

// Variables the test harness itself sets; every other TARNFLY_* is the user's.
const char *const kHarnessVariables[] = {"TARNFLY_BUILD_DIR", "TARNFLY_SOURCE_DIR", "TARNFLY_TEST_KEEP"};

const char *const kXdgFolders[][2] = {
    {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},   {"XDG_CACHE_HOME", "cache"},
    {"XDG_STATE_HOME", "state"},   {"XDG_RUNTIME_DIR", "run"},
};

std::unique_ptr<QTemporaryDir> &rootDir()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}

bool makeProfile(const QString &root, QProcessEnvironment *env)
{
    QDir base(root);
    if (!base.mkpath(QStringLiteral("home")))
        return false;
    env->insert(QStringLiteral("HOME"), base.filePath(QStringLiteral("home")));
    for (const auto &folder : kXdgFolders) {
        const QString path = base.filePath(QLatin1String(folder[1]));
        // Qt refuses a runtime folder that others can enter; all of them are private anyway.
        if (!base.mkpath(QLatin1String(folder[1]))
            || !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return false;
        env->insert(QLatin1String(folder[0]), path);
    }
    const QString config = base.filePath(QStringLiteral("tarnfly.conf"));
    QFile empty(config);
    if (!empty.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    env->insert(QStringLiteral("TARNFLY_CONFIG"), config);
    return true;
}

} // namespace

void isolateFromUser()
{
    auto &dir = rootDir();
    if (dir)
        return;
    dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tarnfly-test-XXXXXX"));
    QProcessEnvironment env;
    if (!dir->isValid() || !makeProfile(dir->path(), &env)) {
        std::fprintf(stderr, "cannot make a private test profile under %s\n", qPrintable(QDir::tempPath()));
        std::exit(2);
    }

    QStringList keep;
    for (const char *name : kHarnessVariables)
        keep << QLatin1String(name);
    keep << qEnvironmentVariable("TARNFLY_TEST_KEEP").split(QLatin1Char(','), Qt::SkipEmptyParts);

    const QProcessEnvironment current = QProcessEnvironment::systemEnvironment();
    for (const QString &name : current.keys()) {
        if (name.startsWith(QLatin1String("TARNFLY_")) && !keep.contains(name))
            qunsetenv(name.toLocal8Bit().constData());
    }
    for (const QString &name : env.keys()) {
        // A setting a test's registration pins on purpose wins over the empty default.
        if (name == QLatin1String("TARNFLY_CONFIG") && keep.contains(name))
            continue;
        qputenv(name.toLocal8Bit().constData(), env.value(name).toLocal8Bit());
    }
    // The desktop's proxy settings are the user's too: no test, nor a tunnel it starts, may
    // find the user's desktop or reach its settings service. A test that wants a desktop
    // names one, and GSettings then writes a key file in the private config folder.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("GSETTINGS_BACKEND", "keyfile");
    tarnfly::Settings::setCurrent(tarnfly::Settings::fromEnvironment(QProcessEnvironment::systemEnvironment()));
}

QString privateTemplate(const QString &name)
{
    const QString root = privateRoot();
    return QDir(root.isEmpty() ? QDir::tempPath() : root).filePath(name + QStringLiteral("-XXXXXX"));
}

QString privateRoot() { return rootDir() ? rootDir()->path() : QString(); }

QProcessEnvironment childEnvironment(const QString &root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!makeProfile(root, &env))
        qWarning("cannot make a private profile for a child process under %s", qPrintable(root));
    return env;
}

} // namespace testsupport
