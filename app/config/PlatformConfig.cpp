#include "config/PlatformConfig.h"

#include <QJSEngine>
#include <QtGlobal>

PlatformConfig &PlatformConfig::instance()
{
    static PlatformConfig *shared = new PlatformConfig; // lives until the process ends
    return *shared;
}

PlatformConfig *PlatformConfig::create(QQmlEngine *, QJSEngine *)
{
    QJSEngine::setObjectOwnership(&instance(), QJSEngine::CppOwnership);
    return &instance();
}

PlatformConfig::System PlatformConfig::currentSystem()
{
#if defined(Q_OS_WIN)
    return System::Windows;
#elif defined(Q_OS_MACOS)
    return System::MacOS;
#elif defined(Q_OS_LINUX)
    return System::Linux;
#else
    return System::Other;
#endif
}

QCoro::Task<void> PlatformConfig::init()
{
    // The build stamps the version name and the build number into the binary; they are
    // what an installed package of this build reports.
    VersionInfo installed;
    installed.versionName = QStringLiteral(TARNFLY_VERSION_NAME);
    installed.versionCode = QStringLiteral(TARNFLY_BUILD_NUMBER);
    versionInfo_ = installed;
    Q_EMIT versionChanged();
    co_return;
}
