// KDE Plasma's proxy: the [Proxy Settings] group of kioslaverc, edited in place (every other
// line and group stays as it was), then KIO is told to read it again.
#include "Detail.h"
#include "tarnfly/FileIo.h"

#include "Gio.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnfly::sysproxy::detail {

namespace {

constexpr size_t kMaxFileBytes = 1024 * 1024;
constexpr const char *kGroup = "[Proxy Settings]";
// Not keys of the file: whether the file, and the group in it, were there before.
constexpr const char *kExisted = "$existed";
constexpr const char *kHadGroup = "$group";

// ProxyType 1 is "manual". ReversedException is ours too: left at true, the bypass list
// would become the only hosts that use the proxy.
constexpr const char *kKeys[] = {"ProxyType",           "httpProxy",  "httpsProxy",       "socksProxy",
                                 "Proxy Config Script", "NoProxyFor", "ReversedException"};

std::vector<std::string> ours(const std::string &host, uint16_t port)
{
    const std::string at = host + " " + std::to_string(port);
    std::string bypass;
    for (const auto &h : bypassList())
        bypass += (bypass.empty() ? "" : ",") + h;
    return {"1", "http://" + at, "http://" + at, "socks://" + at, "", bypass, "false"};
}

std::string trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

struct File {
    std::vector<std::string> lines;
    bool existed = false;
    bool finalNewline = true;
    // The group's header line, and the end (one past its last line); npos when absent.
    size_t header = std::string::npos, end = std::string::npos;

    bool read(const std::string &path)
    {
        std::string text;
        if (!tarnfly::fileio::readSmallFile(path, kMaxFileBytes, text)) {
            struct stat st {};
            return ::stat(path.c_str(), &st) != 0; // missing is fine, unreadable is not
        }
        existed = true;
        finalNewline = text.empty() || text.back() == '\n';
        size_t start = 0;
        while (start < text.size()) {
            const size_t nl = std::min(text.find('\n', start), text.size());
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        findGroup();
        return true;
    }

    void findGroup()
    {
        header = end = std::string::npos;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string t = trim(lines[i]);
            if (header == std::string::npos) {
                if (t == kGroup)
                    header = i;
            } else if (!t.empty() && t[0] == '[') {
                end = i;
                return;
            }
        }
        if (header != std::string::npos)
            end = lines.size();
    }

    static std::string keyOf(const std::string &line)
    {
        const std::string t = trim(line);
        const auto eq = t.find('=');
        if (t.empty() || t[0] == '#' || eq == std::string::npos)
            return {};
        std::string key = trim(t.substr(0, eq));
        // "key[$e]", "key[de]": the same key with a flag or a language.
        if (const auto bracket = key.find('['); bracket != std::string::npos)
            key = trim(key.substr(0, bracket));
        return key;
    }

    static std::string valueOf(const std::string &line) { return trim(line.substr(line.find('=') + 1)); }

    // The line KConfig reads for the key: the last one in the group.
    size_t find(const std::string &key) const
    {
        size_t found = std::string::npos;
        for (size_t i = header + 1; header != std::string::npos && i < end; ++i)
            if (keyOf(lines[i]) == key)
                found = i;
        return found;
    }

    void set(const std::string &key, const std::string &value)
    {
        const std::string line = key + "=" + value;
        if (header == std::string::npos) {
            if (!lines.empty() && !trim(lines.back()).empty())
                lines.emplace_back();
            lines.emplace_back(kGroup);
            header = lines.size() - 1;
            end = lines.size();
        }
        if (const size_t at = find(key); at != std::string::npos) {
            lines[at] = line;
            return;
        }
        // After the group's last non-blank line, so a blank line before the next group stays.
        size_t at = end;
        while (at > header + 1 && trim(lines[at - 1]).empty())
            --at;
        lines.insert(lines.begin() + long(at), line);
        ++end;
    }

    // Our group with no key left, and the blank line set before it when it was added.
    void removeGroupIfEmpty()
    {
        if (header == std::string::npos)
            return;
        for (size_t i = header + 1; i < end; ++i)
            if (!trim(lines[i]).empty())
                return;
        size_t from = header;
        if (from > 0 && trim(lines[from - 1]).empty())
            --from;
        lines.erase(lines.begin() + long(from), lines.begin() + long(end));
        header = end = std::string::npos;
    }

    void remove(size_t at)
    {
        lines.erase(lines.begin() + long(at));
        --end;
    }

    std::string text() const
    {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i)
            out += lines[i] + (i + 1 < lines.size() || finalNewline ? "\n" : "");
        return out;
    }
};

// Running KIO programs re-read their proxy settings on this signal; without a session bus
// there is nobody to tell, and programs started later read the file anyway.
void tellKio(const Environment &env)
{
    if (env.sessionBus.empty() || !gio())
        return;
    GError *error = nullptr;
    GDBusConnection *bus = gio()->g_dbus_connection_new_for_address_sync(
        env.sessionBus.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    gio()->g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
    gio()->g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    gio()->g_dbus_connection_close_sync(bus, nullptr, nullptr);
    gio()->g_object_unref(bus);
}

bool plainLineOf(const std::string &line, const std::string &key)
{
    if (File::keyOf(line) != key)
        return false;
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    // "[$e]" is the user's to use (for $HOME, say), but a value it would hand to the shell
    // ("$(...)", backquotes) is no proxy setting anyone saved.
    const std::string name = line.substr(0, line.find('='));
    const std::string value = File::valueOf(line);
    return name.find("$e") == std::string::npos
        || (value.find("$(") == std::string::npos && value.find('`') == std::string::npos);
}

// The settings file written whole or not at all: a new file 0600, an existing one keeps
// its mode, and a symlink stays (dotfiles kept elsewhere): the file it points at is replaced.
std::string writeSettingsFile(const std::string &path, const std::string &text)
{
    const std::string why = tarnfly::fileio::writeAtomically(path, text, {.mode = 0600, .keepMode = true, .followLink = true});
    return why.empty() ? why : "cannot write " + path + ": " + why;
}

} // namespace

std::string kioslaverc(const Environment &env) { return env.configHome + "/kioslaverc"; }

std::string kdeSave(const Environment &env, Json &saved)
{
    File file;
    if (env.configHome.empty() || !file.read(kioslaverc(env)))
        return "cannot read " + kioslaverc(env);
    for (const char *key : kKeys) {
        const size_t at = file.find(key);
        saved[key] = at == std::string::npos ? Json(nullptr) : Json(file.lines[at]);
    }
    // A fresh user has no kioslaverc yet, or no proxy group in it: what we add for the link
    // goes again on the way back.
    saved[kExisted] = file.existed;
    saved[kHadGroup] = file.header != std::string::npos;
    return {};
}

std::string kdeSet(const Environment &env, const std::string &host, uint16_t port)
{
    File file;
    if (!file.read(kioslaverc(env)))
        return "cannot read " + kioslaverc(env);
    const auto values = ours(host, port);
    for (size_t i = 0; i < std::size(kKeys); ++i)
        file.set(kKeys[i], values[i]);
    const std::string error = writeSettingsFile(kioslaverc(env), file.text());
    if (error.empty())
        tellKio(env);
    return error;
}

std::string kdeRestore(const Environment &env, const Json &saved, const std::string &host, uint16_t port,
                       bool &changed)
{
    File file;
    if (!file.read(kioslaverc(env)))
        return "cannot read " + kioslaverc(env);
    const auto values = ours(host, port);
    bool edited = false;
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        const size_t at = file.find(kKeys[i]);
        // Gone or changed since: the user's now.
        if (at == std::string::npos || File::valueOf(file.lines[at]) != values[i])
            continue;
        const auto entry = saved.find(kKeys[i]);
        // Only a plain line of this very key goes back, whatever the state file says: no
        // control character in it (KConfig reads a bare CR as a line end, so the rest would
        // be a line of its own), and with "[$e]" (KConfig expands the value) no command for
        // the shell. Anything else leaves the key unset, its default.
        if (entry != saved.end() && entry->is_string() && plainLineOf(entry->get<std::string>(), kKeys[i]))
            file.lines[at] = entry->get<std::string>();
        else
            file.remove(at);
        edited = true;
    }
    if (!edited)
        return {};
    auto was = [&](const char *what) {
        const auto entry = saved.find(what);
        return entry == saved.end() || !entry->is_boolean() || entry->get<bool>();
    };
    if (!was(kHadGroup))
        file.removeGroupIfEmpty();
    if (!was(kExisted) && file.lines.empty()) {
        if (::unlink(kioslaverc(env).c_str()) != 0)
            return "cannot remove " + kioslaverc(env);
        changed = true;
        tellKio(env);
        return {};
    }
    const std::string error = writeSettingsFile(kioslaverc(env), file.text());
    if (error.empty()) {
        changed = true;
        tellKio(env);
    }
    return error;
}

} // namespace tarnfly::sysproxy::detail
