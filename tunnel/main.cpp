// tarnfly-tunnel <container>
//
// The packet-tunnel program on Linux. Reads "ssr.json" and the rule file from the
// container, serves SOCKS5 on "listen_address":"listen_port" and carries each connection
// through the node (Shadowsocks stream ciphers) or directly, as the rule file decides.
// Keeps the contract of bridge/platform/linux/TunnelProcess.h: "tunnel.ready" once the
// listeners are up, exit 0 on SIGTERM. When the container's "system-proxy" file says "on",
// the desktop's proxy points here from just before "tunnel.ready" until the tunnel ends
// (on SIGTERM and on a fatal error it puts the desktop back itself; after SIGKILL or a
// crash the host does). When the "whole-machine" file says "on", the privileged helper is
// asked to route every program of the machine here before "tunnel.ready", and to take that
// down on SIGTERM (see WholeMachine.h). Any configuration fault ends it at start with a
// message on stderr and a non-zero exit, before anything listens.
#include "Acl.h"
#include "Config.h"
#include "Server.h"
#include "Transparent.h"
#include "WholeMachine.h"
#include "tarnfly/FileIo.h"
#include "tarnfly/SystemProxy.h"

#include <asio.hpp>

#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(int code, const std::string &why)
{
    std::fprintf(stderr, "tarnfly-tunnel: %s\n", why.c_str());
    return code;
}

bool readFile(const std::string &path, size_t limit, std::string &out, std::string &error)
{
    return tarnfly::fileio::readSmallFile(path, limit, out, &error);
}

// "<pid>\n", then "stat_port <port>\n" naming the source port of the statistics datagrams
// when there are any. The container is the user's folder: the file is written under a
// fresh temporary name that is created exclusively, so nothing planted there is followed.
bool writeReady(const std::string &container, uint16_t statPort)
{
    std::string text = std::to_string(::getpid()) + "\n";
    if (statPort != 0)
        text += "stat_port " + std::to_string(statPort) + "\n";
    return tarnfly::fileio::writeAtomically(container + "/tunnel.ready", text, {.mode = 0644}).empty();
}

bool systemProxyWanted(const std::string &container)
{
    std::string text, error;
    if (!readFile(container + "/" + tarnfly::sysproxy::kSwitchFileName, 64, text, error))
        return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text == "on";
}

void report(const char *what, const tarnfly::sysproxy::Outcome &outcome)
{
    if (!outcome.error.empty())
        std::printf("tarnfly-tunnel: system proxy (%s): cannot %s: %s\n", tarnfly::sysproxy::desktopName(outcome.desktop),
                    what, outcome.error.c_str());
    else if (outcome.changed)
        std::printf("tarnfly-tunnel: system proxy (%s): %s\n", tarnfly::sysproxy::desktopName(outcome.desktop), what);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    using namespace tarnfly::tunnel;
    if (argc == 2 && std::string(argv[1]) == "--release-routing") {
        // "Disconnect" after the tunnel died with the kill switch on: its block goes.
        std::string why;
        if (!WholeMachine::release(why))
            return fail(6, "cannot take whole-machine routing down: " + why);
        return 0;
    }
    if (argc != 2)
        return fail(2, "usage: tarnfly-tunnel <container> | --release-routing");
    const std::string container = argv[1];

    std::string text, error;
    if (!readFile(container + "/ssr.json", kMaxConfigBytes, text, error))
        return fail(3, error);
    ConfigResult parsed = parseConfig(text, container);
    if (!parsed.config)
        return fail(3, "ssr.json: " + parsed.error);
    Config config = std::move(*parsed.config);

    std::string aclText;
    if (!readFile(config.aclFile, kMaxAclBytes, aclText, error))
        return fail(3, "rule file: " + error);
    auto acl = std::make_unique<Acl>();
    const Acl::ParseResult aclResult = acl->parse(aclText);
    if (!aclResult.error.empty())
        return fail(3, "rule file: " + aclResult.error);
    aclText.clear();
    aclText.shrink_to_fit();
    std::printf("tarnfly-tunnel: rule file %s: %zu rules (%zu lines skipped), default %s\n", config.aclFile.c_str(),
                acl->ruleCount(), aclResult.skipped, acl->bypassByDefault() ? "bypass" : "proxy");

    // Each relayed connection holds two descriptors; the soft limit of 1024 would cap the
    // tunnel near 500 connections.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Whole-machine routing: read before anything listens, so a malformed file stops the
    // start instead of leaving the machine half-routed.
    std::optional<WholeMachineSettings> wholeMachine;
    {
        std::string wm;
        if (readFile(container + "/" + kWholeMachineFileName, 1024, wm, error)) {
            wholeMachine = parseWholeMachine(wm, error);
            if (!wholeMachine && !error.empty())
                return fail(3, std::string(kWholeMachineFileName) + ": " + error);
        }
        error.clear();
    }

    asio::io_context io(1);
    asio::signal_set signals(io, SIGTERM, SIGINT);
    Tunnel tunnel(io, config, std::move(acl));
    std::unique_ptr<DnsFront> dnsFront;
    WholeMachine routing;
    if (!tunnel.start(error))
        return fail(4, error);
    asio::steady_timer lastResort(io);
    bool forced = false;
    signals.async_wait([&](const asio::error_code &ec, int signal) {
        if (ec)
            return;
        std::printf("tarnfly-tunnel: signal %d, stopping\n", signal);
        std::fflush(stdout);
        // Closing every socket lets each connection's coroutine finish; the loop then has
        // no work left and returns. A name look-up cannot be cancelled, so a deadline well
        // inside the host's patience ends the loop regardless.
        tunnel.stop();
        if (dnsFront)
            dnsFront->stop();
        lastResort.expires_after(std::chrono::milliseconds(500));
        lastResort.async_wait([&](const asio::error_code &e) {
            if (!e) {
                forced = true;
                io.stop();
            }
        });
        // Every connection's coroutines hold its session: none left means all have ended.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer tick(io);
                while (!tunnel.live.empty()) {
                    tick.expires_after(std::chrono::milliseconds(5));
                    co_await tick.async_wait(asio::use_awaitable);
                }
                lastResort.cancel();
            },
            asio::detached);
    });
    const auto ep = tunnel.listening();
    std::printf("tarnfly-tunnel: listening on %s:%u, node %s:%u, method %s%s\n", ep.address().to_string().c_str(),
                unsigned(ep.port()), config.server.c_str(), unsigned(config.serverPort), config.method.c_str(),
                config.udp ? ", udp" : "");
    std::fflush(stdout);

    // The helper needs the node's address (its firewall never depends on a look-up).
    if (wholeMachine) {
        asio::ip::tcp::resolver resolver(io);
        asio::error_code ec;
        const auto found = resolver.resolve(config.server, std::to_string(config.serverPort), ec);
        if (ec || found.empty())
            return fail(4, "whole-machine routing: the node " + config.server + " cannot be resolved");
        const std::string node = found.begin()->endpoint().address().to_string();
        dnsFront = std::make_unique<DnsFront>(tunnel, wholeMachine->dns);
        if (!dnsFront->start(error))
            return fail(4, "whole-machine routing: " + error);
        if (!routing.up(ep.port(), node, wholeMachine->killSwitch, error))
            return fail(4, error);
        std::printf("tarnfly-tunnel: whole-machine routing up (node %s, DNS through the node to %s:%u%s)\n", node.c_str(),
                    wholeMachine->dns.address().to_string().c_str(), unsigned(wholeMachine->dns.port()),
                    wholeMachine->killSwitch ? ", kill switch on" : "");
        std::fflush(stdout);
    }

    // Set before the ready report, so a link the app shows as connected already carries
    // the desktop's programs; put back on every way out this program sees.
    const bool systemProxy = systemProxyWanted(container);
    const auto desktop = tarnfly::sysproxy::Environment::fromProcess();
    if (systemProxy) {
        std::string host = ep.address().to_string();
        if (ep.address().is_unspecified())
            host = ep.address().is_v6() ? "::1" : "127.0.0.1";
        report("set", tarnfly::sysproxy::apply(desktop, host, ep.port()));
    }
    auto putBack = [&] {
        if (systemProxy)
            report("put back", tarnfly::sysproxy::restore(desktop));
    };
    if (!writeReady(container, tunnel.statSourcePort())) {
        putBack();
        routing.down();
        return fail(4, "cannot write " + container + "/tunnel.ready");
    }
    // Only signals and the tunnel's own work keep the loop busy; once stopped, both end.
    try {
        io.run();
    } catch (const std::exception &e) {
        putBack();
        return fail(5, std::string("stopped by an error: ") + e.what());
    }
    putBack();
    // Stopped on purpose (the user's disconnect): routing goes, the kill switch's block too.
    routing.down();
    if (forced) {
        // Coroutines still suspended refer to the tunnel; destroying them now would touch it
        // after its end. Their sockets close with the process.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
