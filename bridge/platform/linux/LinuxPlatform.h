#pragma once

// The Linux backend: the tunnel configuration "TarnflyVpn" is a small file in the
// user's config folder, the connection is the supervised tunnel program
// (TunnelProcess.h), the group container is a private folder in the user's data folder
// and the system log is the process log's "console.tarnflybase" category.
//
// Paths are taken from the XDG folders when the platform is made.

#include "platform/Platform.h"
#include "platform/linux/TunnelProcess.h"

namespace tarnfly::base::platform::linux_ {

class TARNFLY_BASE_EXPORT LinuxPlatform final : public Platform,
                                                public TunnelPreferences,
                                                public GroupContainer,
                                                public SystemLog {
public:
    // `tunnelProgram` overrides the settings' program (tests); empty: as the settings say.
    explicit LinuxPlatform(QString tunnelProgram = {});
    ~LinuxPlatform() override;

    TunnelPreferences &preferences() override { return *this; }
    NotificationCenter &notificationCenter() override { return center_; }
    GroupContainer &groupContainer() override { return *this; }
    SystemLog &systemLog() override { return *this; }

    void loadAllFromPreferences(std::function<void(ManagerList, const QString &)> done) override;
    std::shared_ptr<TunnelProviderManager> createManager() override;
    std::optional<QString> containerPath(const QString &groupIdentifier) override;
    void write(const QString &line) override;

    std::shared_ptr<TunnelProcess> tunnel() const { return tunnel_; }
    QString configurationFile() const { return configurationFile_; }
    // The tunnel program the settings name: TARNFLY_TUNNEL_PROGRAM / tunnel_program, or
    // "tarnfly-tunnel" beside the running executable.
    static QString tunnelProgram();

private:
    friend class LinuxManager;
    QString configurationFile_;
    QString containerRoot_;
    QString tunnelProgram_;
    LocalNotificationCenter center_;
    std::shared_ptr<TunnelProcess> tunnel_;
};

} // namespace tarnfly::base::platform::linux_
