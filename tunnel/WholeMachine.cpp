/*
 * Reads the whole-machine settings text and asks a privileged helper on the D-Bus system bus to
 * route the machine through the tunnel. parseWholeMachine turns the text into settings.
 * WholeMachine::up opens a private system-bus connection the first time, keeps it in bus_ and
 * calls the helper's "Up". down sends "Down" only after a successful up, and leave clears that
 * state so nothing is sent. The static release opens a connection of its own for a single "Down".
 * Every call waits at most kCallTimeoutMs.
 */
#include "WholeMachine.h"

#include <gio/gio.h>

#include <sstream>

namespace tarnfly::tunnel {

namespace {

constexpr const char *kBusName = "io.tarnfly.speed.Netd";
constexpr const char *kPath = "/io/tarnfly/speed/Netd";
constexpr const char *kInterface = "io.tarnfly.speed.Netd1";
// polkit may ask the user for a password first.
constexpr int kCallTimeoutMs = 180000;

// err is edited in place. The message is copied into the returned std::string before the caller
// clears the error.
std::string messageOf(GError *err)
{
    if (!err)
        return "unknown error";
    // The helper's own words, without the bus's error name in front.
    if (g_dbus_error_is_remote_error(err))
        g_dbus_error_strip_remote_error(err);
    return err->message;
}

// A new connection, not the shared bus singleton, so its lifetime belongs to the caller. Turning
// off exit-on-close keeps the process alive if the bus drops it.
GDBusConnection *systemBus(std::string &error)
{
    GError *err = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    GDBusConnection *bus = nullptr;
    if (address)
        bus = g_dbus_connection_new_for_address_sync(
            address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
    g_free(address);
    if (!bus) {
        error = "the system bus cannot be reached: " + messageOf(err);
        g_clear_error(&err);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

bool call(GDBusConnection *bus, const char *method, GVariant *args, std::string &error)
{
    GError *err = nullptr;
    // The floating GVariant from g_variant_new is consumed by the call. A null args sends no
    // parameters. Only success matters, so the reply is dropped.
    GVariant *r = g_dbus_connection_call_sync(bus, kBusName, kPath, kInterface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!r) {
        error = messageOf(err);
        g_clear_error(&err);
        return false;
    }
    g_variant_unref(r);
    return true;
}

} // namespace

std::optional<WholeMachineSettings> parseWholeMachine(const std::string &text, std::string &error)
{
    std::istringstream in(text);
    std::string line;
    bool on = false, first = true;
    WholeMachineSettings s;
    while (std::getline(in, line)) {
        // Only trailing CR and spaces are trimmed, so " on" is not accepted as "on".
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        // A first non-blank line other than exactly "on" means off: the result is nullopt and
        // error stays empty.
        if (first) {
            first = false;
            on = line == "on";
            if (!on)
                return std::nullopt;
            continue;
        }
        // Lines may repeat; the last kill_switch or dns line wins.
        if (line == "kill_switch on") {
            s.killSwitch = true;
        } else if (line == "kill_switch off") {
            s.killSwitch = false;
        } else if (line.rfind("dns ", 0) == 0) {
            const std::string value = line.substr(4);
            const auto colon = value.rfind(':');
            asio::error_code ec;
            const auto address = asio::ip::make_address_v4(value.substr(0, colon), ec);
            int port = 53;
            if (colon != std::string::npos) {
                const std::string p = value.substr(colon + 1);
                // At most five digits keeps stoi from throwing. "99999" passes here but fails the
                // range check; an empty port gives 0 and fails too.
                port = (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) ? 0 : std::stoi(p);
            }
            if (ec || port < 1 || port > 65535) {
                error = "\"dns\" must be an IPv4 address with an optional port";
                return std::nullopt;
            }
            s.dns = asio::ip::udp::endpoint(address, uint16_t(port));
        } else {
            error = "unknown line \"" + line.substr(0, 40) + "\"";
            return std::nullopt;
        }
    }
    // Empty or blank-only text never sets on, so it yields nullopt without an error.
    if (!on)
        return std::nullopt;
    return s;
}

WholeMachine::~WholeMachine()
{
    if (bus_)
        g_object_unref(bus_);
}

bool WholeMachine::up(uint16_t port, const std::string &node, bool killSwitch, std::string &error)
{
    if (!bus_)
        bus_ = systemBus(error);
    if (!bus_) {
        error = "whole-machine routing refused: " + error;
        return false;
    }
    // The connection stays open while the tunnel runs: the helper watches its name too.
    if (!call(bus_, "Up", g_variant_new("(qsb)", port, node.c_str(), gboolean(killSwitch)), error)) {
        error = "whole-machine routing refused: " + error;
        return false;
    }
    // Set only on success, so down does nothing after a failed up.
    isUp_ = true;
    return true;
}

void WholeMachine::down()
{
    if (!bus_ || !isUp_)
        return;
    std::string error;
    // Down's failure is ignored, and the up state is cleared either way.
    call(bus_, "Down", nullptr, error);
    isUp_ = false;
}

void WholeMachine::leave() { isUp_ = false; }

bool WholeMachine::release(std::string &error)
{
    GDBusConnection *bus = systemBus(error);
    if (!bus)
        return false;
    const bool ok = call(bus, "Down", nullptr, error);
    g_object_unref(bus);
    return ok;
}

} // namespace tarnfly::tunnel
