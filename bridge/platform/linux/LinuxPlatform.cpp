/*
 * Implements the Linux platform: the tunnel configuration is a pretty-printed JSON object in the
 * user's config folder, read by readConfiguration and written atomically by LinuxManager. The
 * constructor fixes every path once from the standard locations and builds one TunnelProcess that
 * all managers share. That process's callbacks point back into this object for the container path,
 * the program path, logging and putting back the desktop proxy. Each load and save completion goes
 * through postToMainThread instead of running inside the call. Container folders are made per
 * validated group identifier and limited to the owner.
 */
#include "platform/linux/LinuxPlatform.h"

#include "tarnfly/AtomicFile.h"
#include "tarnfly/Settings.h"
#include "tarnfly/SystemProxy.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcSystemLog, "console.tarnflybase")

namespace tarnfly::base::platform::linux_ {

using Json = nlohmann::json;

namespace {

// Uses the generic cache folder when the platform reports no runtime location as an empty string,
// so the state and log files still get a writable home; either way they sit in a "tarnfly"
// subfolder.
QString runtimeFolder()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir(dir).filePath(QStringLiteral("tarnfly"));
}

// Reads the stored configuration; none with an error text when it is unreadable.
std::optional<TunnelConfiguration> readConfiguration(const QString &path, QString *error)
{
    QFile file(path);
    // A missing file leaves the error empty, and callers treat that as a case of its own:
    // loadFromPreferences turns it into a "does not exist" message, while loadAllFromPreferences
    // returns an empty list with no error.
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.exists() ? file.errorString() : QString();
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    // The false argument disables exceptions, so bad bytes give a discarded value instead of a
    // throw; the is_object test then rejects both that value and valid JSON that is not an object.
    const Json j = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!j.is_object()) {
        *error = QStringLiteral("the tunnel configuration %1 is damaged").arg(path);
        return std::nullopt;
    }
    TunnelConfiguration c;
    // An absent key takes the default given here, so an empty object loads as a disabled
    // configuration with empty texts.
    c.hasProtocolConfiguration = j.value("protocol", false);
    c.serverAddress = QString::fromStdString(j.value("server_address", std::string()));
    c.enabled = j.value("enabled", false);
    c.localizedDescription = QString::fromStdString(j.value("localized_description", std::string()));
    c.onDemandEnabled = j.value("on_demand_enabled", false);
    return c;
}

} // namespace

class LinuxManager final : public TunnelProviderManager {
public:
    // Takes the platform's single TunnelProcess, so every manager hands out the same connection.
    explicit LinuxManager(LinuxPlatform *platform) : platform_(platform), tunnel_(platform->tunnel_) {}

    std::shared_ptr<TunnelConnection> connection() override { return tunnel_; }

    void saveToPreferences(Completion done) override
    {
        // These key names must match the ones readConfiguration reads, or a saved configuration
        // loads back with its defaults.
        const Json j = {{"protocol", configuration.hasProtocolConfiguration},
                        {"server_address", configuration.serverAddress.toStdString()},
                        {"enabled", configuration.enabled},
                        {"localized_description", configuration.localizedDescription.toStdString()},
                        {"on_demand_enabled", configuration.onDemandEnabled}};
        const QString path = platform_->configurationFile_;
        // On the first save the config subfolder may not exist yet; the result of mkpath is
        // ignored and only the write's error text reaches the completion.
        QDir().mkpath(QFileInfo(path).absolutePath());
        const QString error = tarnfly::writeFileAtomically(path, QByteArray::fromStdString(j.dump(2)));
        postToMainThread([done, error] { done(error); });
    }

    void loadFromPreferences(Completion done) override
    {
        QString error;
        const auto c = readConfiguration(platform_->configurationFile_, &error);
        // On failure, configuration keeps whatever it held before.
        if (c)
            configuration = *c;
        else if (error.isEmpty())
            error = QStringLiteral("the tunnel configuration does not exist");
        postToMainThread([done, error] { done(error); });
    }

private:
    LinuxPlatform *platform_;
    std::shared_ptr<TunnelProcess> tunnel_;
};

LinuxPlatform::LinuxPlatform(QString tunnelProgram) : tunnelProgram_(std::move(tunnelProgram))
{
    // All paths are resolved here once; a later change to the XDG environment does not move them.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    configurationFile_ = QDir(config).filePath(QStringLiteral("tarnfly/TarnflyVpn.json"));
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    containerRoot_ = QDir(data).filePath(QStringLiteral("tarnfly/containers"));

    const QString runtime = runtimeFolder();
    TunnelProcess::Setup setup;
    setup.stateFile = QDir(runtime).filePath(QStringLiteral("tunnel.state"));
    setup.logFile = QDir(runtime).filePath(QStringLiteral("tunnel.log"));
    // Settings::current() is read each time the tunnel asks, so a changed group identifier takes
    // effect at the next start or adoption.
    setup.container = [this] { return containerPath(tarnfly::Settings::current().groupId); };
    // An empty constructor argument defers to the static tunnelProgram(), which reads the settings
    // on each call.
    setup.program = [this] { return tunnelProgram_.isEmpty() ? LinuxPlatform::tunnelProgram() : tunnelProgram_; };
    setup.log = this;
    // Logs only when the restore failed or actually changed something, so a session with nothing
    // to put back stays silent.
    setup.noTunnel = [this] {
        const auto outcome = tarnfly::sysproxy::restore(tarnfly::sysproxy::Environment::fromProcess());
        const QString desktop = QLatin1String(tarnfly::sysproxy::desktopName(outcome.desktop));
        if (!outcome.error.empty())
            write(QStringLiteral("Error: the desktop's proxy settings (%1) cannot be put back: %2")
                      .arg(desktop, QString::fromStdString(outcome.error)));
        else if (outcome.changed)
            write(QStringLiteral("the desktop's proxy settings (%1) are put back as they were before the tunnel")
                      .arg(desktop));
    };
    // TunnelProcess runs adopt() in its constructor, which can call container, program, noTunnel
    // and write, so every field those callbacks use must already be set before this line.
    tunnel_ = std::make_shared<TunnelProcess>(std::move(setup));
}

LinuxPlatform::~LinuxPlatform() = default;

QString LinuxPlatform::tunnelProgram()
{
    const QString configured = tarnfly::Settings::current().tunnelProgram;
    if (!configured.isEmpty())
        return configured;
    // For example, an executable in /opt/x/bin gives /opt/x/bin/tarnfly-tunnel.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarnfly-tunnel"));
}

void LinuxPlatform::loadAllFromPreferences(std::function<void(ManagerList, const QString &)> done)
{
    QString error;
    ManagerList list;
    // At most one manager results. A file that exists but cannot be read or parsed gives an empty
    // list together with the error text.
    if (const auto c = readConfiguration(configurationFile_, &error)) {
        auto m = std::make_shared<LinuxManager>(this);
        m->configuration = *c;
        list.push_back(m);
    }
    postToMainThread([done, list, error] { done(list, error); });
}

std::shared_ptr<TunnelProviderManager> LinuxPlatform::createManager()
{
    auto m = std::make_shared<LinuxManager>(this);
    // New managers start with hasProtocolConfiguration true, whereas loaded ones take the stored
    // "protocol" flag.
    m->configuration.hasProtocolConfiguration = true;
    return m;
}

std::optional<QString> LinuxPlatform::containerPath(const QString &groupIdentifier)
{
    // The identifier is rejected and logged before it is joined to the container root.
    if (!isValidGroupIdentifier(groupIdentifier)) {
        write(QStringLiteral("Error: unusable application-group identifier \"%1\"").arg(groupIdentifier));
        return std::nullopt;
    }
    const QString path = QDir(containerRoot_).filePath(groupIdentifier);
    // Failures of mkpath or chmod are not logged here; callers only see none, and startVPNTunnel
    // then refuses with its own message.
    if (!QDir().mkpath(path))
        return std::nullopt;
    // The container holds the node's password: the user's alone, also when it existed.
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0)
        return std::nullopt;
    return path;
}

// noquote keeps the line free of the quotes Qt's debug stream would otherwise put around a
// QString.
void LinuxPlatform::write(const QString &line) { qCInfo(lcSystemLog).noquote() << line; }

} // namespace tarnfly::base::platform::linux_
