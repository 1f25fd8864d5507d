#pragma once

// A desktop's proxy settings in a private folder, for the tests of the system proxy: the
// GNOME family's settings on GSettings' key-file back end (with the system's installed
// schema, read and written by GLib's own `gsettings` tool, so the tests share no code with
// what they test) and KDE's kioslaverc. Each starts from a state a user could have made:
// automatic configuration from a PAC address, a bypass list of their own, one proxy host
// already filled in, other lines and groups around.
//
// The desktop's variables (XDG_CURRENT_DESKTOP, XDG_CONFIG_HOME, XDG_STATE_HOME) are set in
// the process environment, so a tunnel or host the test starts sees the same desktop.

#include <QTemporaryDir>

#include <map>
#include <memory>
#include <string>

namespace sysproxytest {

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual const char *name() const = 0;
    // Writes the user's settings.
    virtual void seed() = 0;
    // Everything the user has stored, as exactly as the store keeps it.
    virtual std::string snapshot() const = 0;
    // The values a program reads for the keys we set, by key.
    virtual std::map<std::string, std::string> values() const = 0;
    // What values() gives while the proxy points at 127.0.0.1:port.
    virtual std::map<std::string, std::string> connected(uint16_t port) const = 0;
    // The user changes one of our keys while connected: gives the key and the new value as
    // values() shows it.
    virtual std::pair<std::string, std::string> userChange() = 0;
    // The seeded snapshot with the user's change in it.
    virtual std::string seededWithChange() const = 0;

    std::string stateFile() const;
    std::string configHome() const;

    // "gnome" or "kde"; `xdgCurrentDesktop` goes into the process environment.
    static std::unique_ptr<Desktop> make(const std::string &kind, const std::string &xdgCurrentDesktop);

protected:
    QTemporaryDir dir_;
};

// Runs GLib's gsettings tool with the process environment; its standard output, trimmed.
std::string gsettings(const QStringList &args);

} // namespace sysproxytest
