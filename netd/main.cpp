// tarnfly-netd: the privileged helper of whole-machine routing, the only part of Tarnfly
// Speed that runs as root. A system D-Bus service, started by the bus on the first call.
//
// Interface io.tarnfly.speed.Netd1 at /io/tarnfly/speed/Netd:
//   Up(q port, s node, b kill_switch): the caller is the tunnel; routes the machine's
//       traffic to its port on 127.0.0.1, except the node's address, the local networks
//       and the caller's own sockets (its control group, which must hold it alone).
//   Down(): takes routing down, the kill switch's block included.
// Each call is checked with polkit (action io.tarnfly.speed.netd.route) before anything
// changes. The helper watches the caller (a pidfd, and its bus name) and takes routing
// down as soon as it ends, however it ends; with the kill switch on, only the block stays
// until Down. At start it clears what an earlier run left (a kill switch's block stays).
#include "Caller.h"
#include "Ruleset.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <nftables/libnftables.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using namespace tarnfly::netd;

constexpr const char *kBusName = "io.tarnfly.speed.Netd";
constexpr const char *kPath = "/io/tarnfly/speed/Netd";
constexpr const char *kInterface = "io.tarnfly.speed.Netd1";
constexpr const char *kAction = "io.tarnfly.speed.netd.route";
constexpr const char *kErrorPrefix = "io.tarnfly.speed.Netd1.Error.";

const char *kIntrospection = R"(<node>
  <interface name="io.tarnfly.speed.Netd1">
    <method name="Up">
      <arg type="q" name="port" direction="in"/>
      <arg type="s" name="node" direction="in"/>
      <arg type="b" name="kill_switch" direction="in"/>
    </method>
    <method name="Down"/>
  </interface>
</node>)";

void logLine(const std::string &text)
{
    std::fprintf(stderr, "tarnfly-netd: %s\n", text.c_str());
    std::fflush(stderr);
}

// Runs nft commands; false with nft's message.
bool runNft(const std::string &commands, std::string &error, std::string *output = nullptr)
{
    nft_ctx *ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) {
        error = "nftables cannot be used";
        return false;
    }
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    const int rc = nft_run_cmd_from_buffer(ctx, commands.c_str());
    if (rc != 0)
        error = nft_ctx_get_error_buffer(ctx);
    if (output)
        *output = nft_ctx_get_output_buffer(ctx);
    nft_ctx_free(ctx);
    return rc == 0;
}

struct State {
    GDBusConnection *bus = nullptr;
    GMainLoop *loop = nullptr;
    bool up = false;
    bool blocking = false; // the kill switch's block is in place
    std::string owner;     // the caller's unique bus name
    int pidfd = -1;
    guint pidWatch = 0, nameWatch = 0;
    std::string node;
    bool nodeV6 = false;
    bool killSwitch = false;
};
State state;

void forgetCaller()
{
    if (state.pidWatch)
        g_source_remove(state.pidWatch);
    if (state.nameWatch)
        g_bus_unwatch_name(state.nameWatch);
    if (state.pidfd >= 0)
        ::close(state.pidfd);
    state.pidWatch = state.nameWatch = 0;
    state.pidfd = -1;
    state.owner.clear();
    state.up = false;
}

// The table of the kill switch's block, marked by its comment, so that a later run of the
// helper finds it for what it is.
std::string blockRules()
{
    std::string r = killSwitchRules(state.node, state.nodeV6);
    return r;
}

// The caller has gone, or asked to go down.
void takeDown(bool keepKillSwitch, const char *why)
{
    const bool block = keepKillSwitch && state.up && state.killSwitch;
    std::string error;
    if (block) {
        if (runNft(blockRules(), error)) {
            state.blocking = true;
            logLine(std::string("routing down (") + why + "); the kill switch blocks all but the node " + state.node);
        } else {
            logLine("cannot put the kill switch's block in place: " + error);
            runNft(deleteRules(), error);
        }
    } else {
        if (!runNft(deleteRules(), error))
            logLine("cannot remove the routing table: " + error);
        else if (state.up || state.blocking)
            logLine(std::string("routing down (") + why + ")");
        state.blocking = false;
    }
    forgetCaller();
}

gboolean onCallerExit(gint, GIOCondition, gpointer)
{
    state.pidWatch = 0; // returning FALSE removes the source
    takeDown(true, "the tunnel ended");
    return G_SOURCE_REMOVE;
}

void onNameVanished(GDBusConnection *, const gchar *, gpointer)
{
    if (state.up)
        takeDown(true, "the tunnel left the bus");
}

void fail(GDBusMethodInvocation *inv, const char *name, const std::string &message)
{
    logLine("refused: " + message);
    g_dbus_method_invocation_return_dbus_error(inv, (std::string(kErrorPrefix) + name).c_str(), message.c_str());
}

struct Pending {
    GDBusMethodInvocation *inv;
    bool up;
    uint16_t port;
    std::string node;
    bool nodeV6;
    bool killSwitch;
    int pidfd;
    Exemption exemption;
};

void finish(Pending *p)
{
    GDBusMethodInvocation *inv = p->inv;
    const std::string sender = g_dbus_method_invocation_get_sender(inv);
    std::string error;
    if (!p->up) {
        takeDown(false, "asked");
        g_dbus_method_invocation_return_value(inv, nullptr);
        return;
    }
    if (!stillRunning(p->pidfd)) {
        ::close(p->pidfd);
        fail(inv, "Failed", "the caller ended before routing was up");
        return;
    }
    Plan plan;
    plan.port = p->port;
    plan.node = p->node;
    plan.nodeV6 = p->nodeV6;
    plan.tunnel = p->exemption;
    if (!runNft(routingRules(plan), error)) {
        ::close(p->pidfd);
        fail(inv, "Failed", "the firewall refused the routing table: " + error);
        return;
    }
    // A new tunnel takes over from an earlier one (whose watches go).
    forgetCaller();
    state.up = true;
    state.blocking = false;
    state.owner = sender;
    state.pidfd = p->pidfd;
    state.node = p->node;
    state.nodeV6 = p->nodeV6;
    state.killSwitch = p->killSwitch;
    state.pidWatch = g_unix_fd_add(state.pidfd, G_IO_IN, onCallerExit, nullptr);
    state.nameWatch = g_bus_watch_name_on_connection(state.bus, sender.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                     onNameVanished, nullptr, nullptr);
    logLine("routing up: port " + std::to_string(p->port) + ", node " + p->node + ", tunnel group " + p->exemption.path +
            (p->killSwitch ? ", kill switch on" : ""));
    g_dbus_method_invocation_return_value(inv, nullptr);
}

void onAuthorization(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *p = static_cast<Pending *>(data);
    GError *err = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (!reply) {
        fail(p->inv, "NotAuthorized", std::string("polkit could not be asked: ") + err->message);
        g_error_free(err);
        if (p->pidfd >= 0)
            ::close(p->pidfd);
        delete p;
        return;
    }
    gboolean authorized = FALSE, challenge = FALSE;
    GVariant *details = nullptr;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, &details);
    g_variant_unref(details);
    g_variant_unref(reply);
    if (authorized) {
        finish(p);
    } else {
        fail(p->inv, "NotAuthorized",
             challenge ? "authentication is needed and no authentication agent answered"
                       : "not allowed to change the machine's routing");
        if (p->pidfd >= 0)
            ::close(p->pidfd);
    }
    delete p;
}

void checkThenAct(Pending *p)
{
    const char *sender = g_dbus_method_invocation_get_sender(p->inv);
    GVariantBuilder subjectDetails;
    g_variant_builder_init(&subjectDetails, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subjectDetails, "{sv}", "name", g_variant_new_string(sender));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    // Flag 1: the user may be asked (an agent's password dialogue).
    GVariant *args = g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subjectDetails, kAction, &details, 1u, "");
    // An agent may ask the user for a password: the answer may take a while.
    g_dbus_connection_call(state.bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", args,
                           G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, 300000, nullptr, onAuthorization, p);
}

bool callerPid(const char *sender, pid_t &pid)
{
    GVariant *r = g_dbus_connection_call_sync(state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r)
        return false;
    guint32 value = 0;
    g_variant_get(r, "(u)", &value);
    g_variant_unref(r);
    pid = pid_t(value);
    return pid > 0;
}

void onMethod(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *method,
              GVariant *params, GDBusMethodInvocation *inv, gpointer)
{
    auto *p = new Pending{inv, false, 0, {}, false, false, -1, {}};
    if (g_strcmp0(method, "Down") == 0) {
        checkThenAct(p);
        return;
    }
    guint16 port = 0;
    const gchar *node = nullptr;
    gboolean killSwitch = FALSE;
    g_variant_get(params, "(q&sb)", &port, &node, &killSwitch);
    bool v6 = false;
    const auto address = canonicalAddress(node, v6);
    if (port == 0 || !address) {
        delete p;
        fail(inv, "InvalidArgs", "a port from 1 to 65535 and the node's address (not a name) are needed");
        return;
    }
    pid_t pid = 0;
    if (!callerPid(sender, pid)) {
        delete p;
        fail(inv, "Failed", "the caller's process cannot be found");
        return;
    }
    // Opened at once, so the process watched is the one that called, not a later one
    // with the same number.
    const int pidfd = openPidfd(pid);
    std::string why;
    Exemption exemption;
    if (pidfd < 0 || !exemptionOf(pid, exemption, why) || !stillRunning(pidfd)) {
        if (pidfd >= 0)
            ::close(pidfd);
        delete p;
        fail(inv, "Failed", why.empty() ? "the caller's process cannot be watched" : why);
        return;
    }
    p->up = true;
    p->port = port;
    p->node = *address;
    p->nodeV6 = v6;
    p->killSwitch = killSwitch;
    p->pidfd = pidfd;
    p->exemption = exemption;
    checkThenAct(p);
}

// An earlier run's table: a routing table is removed (its tunnel is not watched by anyone
// now); the kill switch's block stays until Down.
void clearEarlierRun()
{
    std::string listing, error;
    if (!runNft(std::string("list table inet ") + kTable, error, &listing))
        return; // none
    if (listing.find("chain kill_switch") != std::string::npos) {
        state.blocking = true;
        logLine("the kill switch's block of an earlier run stays until routing is taken down");
        return;
    }
    if (runNft(deleteRules(), error))
        logLine("removed the routing table an earlier run left");
    else
        logLine("cannot remove the routing table an earlier run left: " + error);
}

void onBus(GDBusConnection *bus, const gchar *, gpointer)
{
    state.bus = bus;
    static const GDBusInterfaceVTable vtable = {onMethod, nullptr, nullptr, {}};
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GError *err = nullptr;
    if (!g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, nullptr, nullptr, &err)) {
        logLine(std::string("cannot serve on the bus: ") + err->message);
        g_error_free(err);
        g_main_loop_quit(state.loop);
    }
    g_dbus_node_info_unref(info);
}

void onNameLost(GDBusConnection *, const gchar *, gpointer)
{
    logLine("the bus name is taken or the bus is gone; stopping");
    g_main_loop_quit(state.loop);
}

gboolean onSignal(gpointer)
{
    g_main_loop_quit(state.loop);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **)
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: tarnfly-netd (started by the system bus)\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "tarnfly-netd: must run as root\n");
        return 2;
    }
    clearEarlierRun();
    state.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, onSignal, nullptr);
    g_unix_signal_add(SIGINT, onSignal, nullptr);
    const guint owner = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onBus, nullptr,
                                       onNameLost, nullptr, nullptr);
    g_main_loop_run(state.loop);
    // Stopped (SIGTERM, the bus gone): nobody watches the tunnel any more.
    if (state.up)
        takeDown(true, "the helper stopped");
    g_bus_unown_name(owner);
    g_main_loop_unref(state.loop);
    return 0;
}
