// tarnfly-tunnel <container>
//
// The packet-tunnel program on Linux. Reads "ssr.json" and the rule file from the
// container, serves SOCKS5 on "listen_address":"listen_port" and carries each connection
// through the node (Shadowsocks stream ciphers) or directly, as the rule file decides.
// Keeps the contract of bridge/platform/linux/TunnelProcess.h: "tunnel.ready" once the
// listeners are up, exit 0 on SIGTERM. When the container's "system-proxy" file says "on",
// the desktop's proxy points here from just before "tunnel.ready" until the tunnel ends
// (on SIGTERM and on a fatal error it puts the desktop back itself; after SIGKILL or a
// crash tarnfly-proxy-guard, which it starts on its own pidfd, does, and the host too when
// one runs). When the "whole-machine" file says "on", the privileged helper is asked to
// route every program of the machine here before "tunnel.ready", and to take that down
// on SIGTERM (see WholeMachine.h). Any configuration fault ends it at start with a
// message on stderr and a non-zero exit, before anything listens.
#include "Acl.h"
#include "Config.h"
#include "Server.h"
#include "StateIdentity.h"
#include "Transparent.h"
#include "WholeMachine.h"
#include "tarnfly/FileIo.h"
#include "tarnfly/SystemProxy.h"

#include <asio.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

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

// Starts tarnfly-proxy-guard (beside this program) on a pidfd of this process, so the
// desktop's proxy is put back even when this process is killed outright and no host runs
// to notice. The guard gets a session of its own and only the pidfd besides the standard
// descriptors it shares with us (the tunnel's log).
void startProxyGuard(const std::string &stateIdentity)
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::printf("tarnfly-tunnel: system proxy: no guard (own path unknown)\n");
        return;
    }
    self[n] = '\0';
    std::string program(self);
    program = program.substr(0, program.rfind('/') + 1) + "tarnfly-proxy-guard";
    if (::access(program.c_str(), X_OK) != 0) {
        std::printf("tarnfly-tunnel: system proxy: no guard (%s: %s); only the host puts it back after a kill\n",
                    program.c_str(), std::strerror(errno));
        return;
    }
    const int pidfd = int(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (pidfd < 0) {
        std::printf("tarnfly-tunnel: system proxy: no guard (pidfd: %s)\n", std::strerror(errno));
        return;
    }
    // pidfd_open's descriptor is close-on-exec; this one copy is handed over.
    const int handed = ::fcntl(pidfd, F_DUPFD, 3);
    ::close(pidfd);
    if (handed < 0)
        return;
    std::string fdText = std::to_string(handed);
    std::string identity = stateIdentity;
    char *args[] = {program.data(), fdText.data(), identity.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(handed);
    if (rc != 0)
        std::printf("tarnfly-tunnel: system proxy: no guard (%s)\n", std::strerror(rc));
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

    config.transparent = wholeMachine.has_value();
    Engine engine(config, std::move(acl));
    std::unique_ptr<DnsFront> dnsFront;
    WholeMachine routing;
    if (!engine.start(error))
        return fail(4, error);
    asio::io_context &io = engine.io();
    asio::signal_set signals(io, SIGTERM, SIGINT);
    asio::steady_timer lastResort(io);
    bool forced = false;
    signals.async_wait([&](const asio::error_code &ec, int signal) {
        if (ec)
            return;
        std::printf("tarnfly-tunnel: signal %d, stopping\n", signal);
        std::fflush(stdout);
        // Closing every socket lets each connection's coroutine finish; the loops then have
        // no work left and return. A name look-up cannot be cancelled, so a deadline well
        // inside the host's patience ends the loops regardless.
        engine.stop();
        if (dnsFront)
            dnsFront->stop();
        lastResort.expires_after(std::chrono::milliseconds(500));
        lastResort.async_wait([&](const asio::error_code &e) {
            if (!e) {
                forced = true;
                engine.halt();
            }
        });
        // Every connection's coroutines hold its session: none left means all have ended.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer tick(io);
                while (engine.sessions() != 0) {
                    tick.expires_after(std::chrono::milliseconds(5));
                    co_await tick.async_wait(asio::use_awaitable);
                }
                lastResort.cancel();
            },
            asio::detached);
    });
    const auto ep = engine.listening();
    std::printf("tarnfly-tunnel: listening on %s:%u, node %s:%u, method %s%s, %u threads, at most %zu connections\n",
                ep.address().to_string().c_str(), unsigned(ep.port()), config.server.c_str(), unsigned(config.serverPort),
                config.method.c_str(), config.udp ? ", udp" : "", loopCount(config.threads), engine.maxSessions());
    std::fflush(stdout);

    // The helper needs the node's address (its firewall never depends on a look-up).
    if (wholeMachine) {
        asio::ip::tcp::resolver resolver(io);
        asio::error_code ec;
        const auto found = resolver.resolve(config.server, std::to_string(config.serverPort), ec);
        if (ec || found.empty())
            return fail(4, "whole-machine routing: the node " + config.server + " cannot be resolved");
        const std::string node = found.begin()->endpoint().address().to_string();
        dnsFront = std::make_unique<DnsFront>(engine.primary(), wholeMachine->dns);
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
        if (const std::string written = tarnfly::tunnel::stateFileIdentity(desktop.stateFile); !written.empty())
            startProxyGuard(written);
    }
    auto putBack = [&] {
        if (systemProxy)
            report("put back", tarnfly::sysproxy::restore(desktop));
    };
    if (!writeReady(container, engine.statSourcePort())) {
        putBack();
        routing.down();
        return fail(4, "cannot write " + container + "/tunnel.ready");
    }
    // Only signals and the tunnel's own work keep the loop busy; once stopped, both end.
    try {
        engine.run();
    } catch (const std::exception &e) {
        putBack();
        fail(5, std::string("stopped by an error: ") + e.what());
        // Coroutines of the other loops may still refer to their loop; the process ends here.
        std::fflush(stdout);
        std::_Exit(5);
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
