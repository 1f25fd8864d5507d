#include "tarnfly/SystemProxy.h"

#include "Detail.h"

#include "tarnfly/FileIo.h"
#include "tarnfly/JsonDepth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnfly::sysproxy {

using detail::Json;

namespace {

// Our own file: a few hundred bytes. Anything much larger was not written by us.
constexpr size_t kMaxStateBytes = 64 * 1024;
constexpr int kMaxStateDepth = 4;

std::string home()
{
    const char *h = std::getenv("HOME");
    return h && *h ? h : std::string();
}

// An XDG folder variable: only an absolute path counts, as the base-directory rules say.
std::string xdgFolder(const char *variable, const char *fallbackBelowHome)
{
    const char *v = std::getenv(variable);
    if (v && v[0] == '/')
        return v;
    const std::string h = home();
    return h.empty() ? std::string() : h + "/" + fallbackBelowHome;
}

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Makes the folder and its missing parents; the last one is the user's alone.
bool makePrivateFolder(const std::string &path)
{
    if (path.empty())
        return false;
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    return ::chmod(path.c_str(), 0700) == 0;
}

} // namespace

Environment Environment::fromProcess()
{
    Environment env;
    if (const char *d = std::getenv("XDG_CURRENT_DESKTOP"))
        env.currentDesktop = d;
    env.configHome = xdgFolder("XDG_CONFIG_HOME", ".config");
    const std::string state = xdgFolder("XDG_STATE_HOME", ".local/state");
    if (!state.empty())
        env.stateFile = state + "/tarnfly/system-proxy.json";
    if (const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) {
        env.sessionBus = bus;
    } else if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
        // The bus of a systemd user session, where the variable is often not exported.
        const std::string socket = std::string(run) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            env.sessionBus = "unix:path=" + socket;
    }
    return env;
}

const char *desktopName(Desktop desktop)
{
    switch (desktop) {
    case Desktop::Gnome: return "gnome";
    case Desktop::Kde: return "kde";
    case Desktop::None: break;
    }
    return "none";
}

const std::vector<std::string> &bypassList()
{
    // Loopback, the private and link-local networks of both families: the tunnel itself,
    // the printer and the router stay reachable directly.
    static const std::vector<std::string> list = {"localhost",      "127.0.0.0/8",    "::1",
                                                  "10.0.0.0/8",     "172.16.0.0/12",  "192.168.0.0/16",
                                                  "169.254.0.0/16", "100.64.0.0/10",  "fc00::/7",
                                                  "fe80::/10"};
    return list;
}

Desktop detect(const Environment &env)
{
    // The list names the desktop and what it derives from, most specific first
    // ("ubuntu:GNOME", "Budgie:GNOME", "X-Cinnamon").
    bool gnomeFamily = false, kde = false;
    size_t start = 0;
    while (start <= env.currentDesktop.size()) {
        const size_t end = std::min(env.currentDesktop.find(':', start), env.currentDesktop.size());
        std::string name = env.currentDesktop.substr(start, end - start);
        for (char &c : name)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        if (name.rfind("X-", 0) == 0)
            name.erase(0, 2);
        if (name == "KDE")
            kde = true;
        else if (name == "GNOME" || name == "CINNAMON" || name == "MATE" || name == "BUDGIE" || name == "UNITY"
                 || name == "GNOME-FLASHBACK" || name == "GNOME-CLASSIC")
            gnomeFamily = true;
        start = end + 1;
    }
    if (kde)
        return Desktop::Kde;
    if (gnomeFamily && detail::gnomeInstalled())
        return Desktop::Gnome;
    return Desktop::None;
}

bool pending(const Environment &env)
{
    struct stat st {};
    return !env.stateFile.empty() && ::stat(env.stateFile.c_str(), &st) == 0;
}

Outcome apply(const Environment &env, const std::string &host, uint16_t port)
{
    Outcome out;
    // A state file still here belongs to a run that ended without putting the desktop
    // back: what the desktop holds now may be that run's values, not the user's.
    if (pending(env)) {
        const Outcome earlier = restore(env);
        if (!earlier.error.empty()) {
            out.error = "an earlier run's settings cannot be put back: " + earlier.error;
            return out;
        }
    }
    out.desktop = detect(env);
    if (out.desktop == Desktop::None)
        return out;
    if (env.stateFile.empty()) {
        out.error = "no folder for the saved settings";
        return out;
    }
    Json saved = Json::object();
    out.error = out.desktop == Desktop::Gnome ? detail::gnomeSave(env, saved) : detail::kdeSave(env, saved);
    if (!out.error.empty())
        return out;
    const Json state = {{"desktop", desktopName(out.desktop)}, {"host", host}, {"port", port}, {"saved", saved}};
    // Saved before anything changes: from the first changed value on, the file is what
    // lets anyone put the desktop back.
    if (!makePrivateFolder(folderOf(env.stateFile))) {
        out.error = "cannot make the folder of " + env.stateFile + ": " + std::strerror(errno);
        return out;
    }
    const std::string written = tarnfly::fileio::writeAtomically(env.stateFile, state.dump(1) + "\n", {.mode = 0600, .keepMode = true});
    if (!written.empty()) {
        out.error = "cannot write " + env.stateFile + ": " + written;
        return out;
    }
    out.changed = true;
    out.error = out.desktop == Desktop::Gnome ? detail::gnomeSet(env, host, port) : detail::kdeSet(env, host, port);
    return out;
}

Outcome restore(const Environment &env)
{
    Outcome out;
    if (!pending(env))
        return out;
    std::string text;
    Json state;
    if (tarnfly::fileio::readSmallFile(env.stateFile, kMaxStateBytes, text) && tarnfly::jsonDepthWithin(text, kMaxStateDepth))
        state = Json::parse(text, nullptr, false);
    const bool wellFormed = state.is_object() && state.value("desktop", Json()).is_string()
        && state.value("host", Json()).is_string() && state.value("port", Json()).is_number_unsigned()
        && state["port"].get<uint64_t>() <= 65535 && state.value("saved", Json()).is_object();
    if (!wellFormed) {
        // Nothing in it can be trusted to put anything back; kept, it would block every
        // later connect.
        ::unlink(env.stateFile.c_str());
        out.error = "the saved settings " + env.stateFile + " are damaged; removed";
        return out;
    }
    const std::string desktop = state["desktop"].get<std::string>();
    const std::string host = state["host"].get<std::string>();
    const auto port = uint16_t(state["port"].get<uint64_t>());
    // A failed write is tried again by the next one to notice; a file that can never help
    // (an unknown desktop, a schema since removed) goes.
    bool hopeless = false;
    if (desktop == desktopName(Desktop::Gnome)) {
        out.desktop = Desktop::Gnome;
        hopeless = !detail::gnomeInstalled();
        out.error = hopeless ? "the GNOME proxy settings are no longer installed"
                             : detail::gnomeRestore(env, state["saved"], host, port, out.changed);
    } else if (desktop == desktopName(Desktop::Kde)) {
        out.desktop = Desktop::Kde;
        out.error = detail::kdeRestore(env, state["saved"], host, port, out.changed);
    } else {
        hopeless = true;
        out.error = "the saved settings name an unknown desktop";
    }
    if (out.error.empty() || hopeless)
        ::unlink(env.stateFile.c_str());
    return out;
}

} // namespace tarnfly::sysproxy
