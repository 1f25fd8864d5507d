#pragma once

#include "api/http/model/VersionInfo.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QQmlEngine>

#include <optional>

// Platform code, the band above the main window's top bar, and the installed version.
// One shared instance, made on first use and never replaced.
class PlatformConfig : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_DISABLE_COPY_MOVE(PlatformConfig)
    Q_PROPERTY(int platformCode READ platformCode CONSTANT)
    Q_PROPERTY(double topHeight READ topHeight CONSTANT)
    Q_PROPERTY(QString versionName READ versionName NOTIFY versionChanged)
    Q_PROPERTY(QString versionCode READ versionCode NOTIFY versionChanged)

public:
    enum class System { Windows, MacOS, Linux, Other };

    static PlatformConfig &instance();
    static PlatformConfig *create(QQmlEngine *, QJSEngine *);

    // Reads the installed version name and build number (fixed by the build).
    QCoro::Task<void> init();

    // 3 on Windows, 4 on every other system.
    static int platformCodeFor(System system) { return system == System::Windows ? 3 : 4; }
    // Height units above the top bar: 10 on Windows, 26 elsewhere.
    static double topHeightFor(System system) { return system == System::Windows ? 10.0 : 26.0; }
    static System currentSystem();

    int platformCode() const { return platformCodeFor(currentSystem()); }
    double topHeight() const { return topHeightFor(currentSystem()); }

    // Absent until init has completed.
    const std::optional<VersionInfo> &versionInfo() const { return versionInfo_; }
    bool hasVersion() const { return versionInfo_.has_value(); }
    QString versionName() const { return versionInfo_ ? versionInfo_->versionName.value_or(QString()) : QString(); }
    QString versionCode() const { return versionInfo_ ? versionInfo_->versionCode.value_or(QString()) : QString(); }

Q_SIGNALS:
    void versionChanged();

private:
    PlatformConfig() = default;
    std::optional<VersionInfo> versionInfo_;
};
