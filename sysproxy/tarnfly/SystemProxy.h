#pragma once

// The desktop's proxy settings follow the link: while the tunnel runs, programs that obey
// the desktop's proxy (browsers, most GTK and KDE programs) go through it with no set-up
// of their own.
//
// apply() first saves the user's current values into a small private state file and only
// then points the desktop at the tunnel; restore() puts back what was saved, but only
// where the desktop still holds the values we set (a user who changed a value while
// connected keeps it), and then removes the file. The file outlives a crash and a power
// loss (it is in the user's state folder, not the runtime folder), so whoever notices first
// that the tunnel has gone can restore: the tunnel on its own way out, the host when its
// supervision sees the tunnel end, the next start of the host when both were gone.
//
// Covered: the GNOME family (GNOME, Cinnamon, MATE, Budgie, Unity) through the
// org.gnome.system.proxy settings, and KDE Plasma through kioslaverc. On anything else
// nothing is touched.
//
// Not thread-safe; plain C++ over GLib, no Qt, so the tunnel program can use it.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnfly::sysproxy {

enum class Desktop { None, Gnome, Kde };

// The file in the tunnel's container that asks the tunnel to point the desktop's proxy at
// itself: present and holding "on". The host writes it beside "ssr.json" on every open
// from the user's setting, so the tunnel document keeps the keys its peers expect.
inline constexpr const char *kSwitchFileName = "system-proxy";

// Where the desktop's settings and our state file are. fromProcess() reads the process
// environment; tests build their own.
struct Environment {
    std::string currentDesktop; // XDG_CURRENT_DESKTOP, a colon-separated list
    std::string configHome;     // XDG_CONFIG_HOME, else ~/.config (kioslaverc, the keyfile back end)
    std::string stateFile;      // <XDG_STATE_HOME or ~/.local/state>/tarnfly/system-proxy.json
    std::string sessionBus;     // the session bus address; empty: KIO is not told

    static Environment fromProcess();
};

// What one call did. `error` is empty on success; `changed` says whether a setting was
// written; `desktop` is the desktop acted on.
struct Outcome {
    Desktop desktop = Desktop::None;
    bool changed = false;
    std::string error;
};

// The desktop we know how to set here, None when there is none.
Desktop detect(const Environment &env);

// Saves the current values, then sets manual SOCKS, HTTP and HTTPS proxies at
// host:port with loopback and the local networks bypassed. A state file left by an earlier
// run is restored first, so what is saved is always the user's, never ours.
Outcome apply(const Environment &env, const std::string &host, uint16_t port);

// Puts back what apply() saved, where the desktop still holds our values, and removes the
// state file. Nothing to do (no state file) is a success with changed false.
Outcome restore(const Environment &env);

// Whether a state file waits to be restored.
bool pending(const Environment &env);

// The hosts and networks that never go through the tunnel.
const std::vector<std::string> &bypassList();

const char *desktopName(Desktop desktop);

} // namespace tarnfly::sysproxy
