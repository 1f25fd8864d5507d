#pragma once

#include "platform/Platform.h"

#include <QUrl>

#include <memory>
#include <optional>

namespace tarnfly::base {

// Writes the two files the packet tunnel reads from the application-group container:
// "ssr.json", the app's tunnel configuration with four top-level keys set here, and
// "ssr.acl", a copy of the rule file the app chose. Used from the host's main thread.
class TARNFLY_BASE_EXPORT GlobalConfig {
    Q_DISABLE_COPY_MOVE(GlobalConfig)
public:
    // The application-group identifier (a setting, "group." reverse-domain form).
    static QString sharedGroupIdentifier();
    // The group's container on the current platform; none when there is none.
    static std::optional<QUrl> sharedUrl();
    // The process-wide instance, made once on the current platform.
    static GlobalConfig *shared();

    // init: both file locations inside the platform's container of the group.
    explicit GlobalConfig(std::shared_ptr<platform::Platform> platform);

    // Logs the configuration file with its "password" masked.
    void printConfigFile() const;
    // Replaces "ssr.acl" with a copy of `source`; true when the copy is in place. False
    // when `source` is not a readable rule file or the copy fails: the previous copy is
    // then removed, so no start can pair it with the new configuration.
    bool updateACL(const QUrl &source);
    // Writes "ssr.json" from proxyConfig(), and beside it the switch that tells the tunnel
    // whether to point the desktop's proxy at itself (written "on", or removed);
    // true only when both are in place.
    bool GenerateConfig();

    QString proxyConfig() const { return proxyConfig_; }
    void setProxyConfig(const QString &config) { proxyConfig_ = config; }
    bool isGlobalModel() const { return isGlobalModel_; }
    void setIsGlobalModel(bool global) { isGlobalModel_ = global; }
    QUrl ssrConfigUrl() const { return ssrConfigUrl_; }
    void setSsrConfigUrl(const QUrl &url) { ssrConfigUrl_ = url; }
    QString rootPath() const { return rootPath_; }
    // Whether the next tunnel points the desktop's proxy at itself (the user's setting,
    // sent with "open"). Off unless asked for: a caller that does not know the setting
    // never changes the desktop.
    bool systemProxy() const { return systemProxy_; }
    void setSystemProxy(bool on) { systemProxy_ = on; }
    // Whether the next tunnel routes every program of the machine (through the privileged
    // helper) instead of the desktop's proxy, and whether the kill switch holds the machine
    // off the network when that tunnel dies. Written beside ssr.json as "whole-machine".
    bool wholeMachine() const { return wholeMachine_; }
    void setWholeMachine(bool on, bool killSwitch)
    {
        wholeMachine_ = on;
        killSwitch_ = on && killSwitch;
    }
    bool killSwitch() const { return killSwitch_; }
    void setRootPath(const QString &path) { rootPath_ = path; }

    // The location of the rule-file copy (no accessor on the other platform; tests read it).
    QUrl aclUrl() const { return acl_path_; }

private:
    void log(const QString &line) const;

    std::shared_ptr<platform::Platform> platform_;
    QUrl acl_path_;
    bool isGlobalModel_ = false;
    QString proxyConfig_;
    QUrl ssrConfigUrl_;
    QString rootPath_;
    bool systemProxy_ = false;
    bool wholeMachine_ = false;
    bool killSwitch_ = false;
};

} // namespace tarnfly::base
