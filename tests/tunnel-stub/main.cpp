// tarnfly-tunnel-stub <container>
//
// Behaves like the packet-tunnel program towards the host (see the contract in
// bridge/platform/linux/TunnelProcess.h) and towards the app, but carries no traffic:
//   * reads "ssr.json" and "ssr.acl" from <container>; exits with 3 when either is
//     missing or "ssr.json" is not an object whose "acl_file" names the container's
//     "ssr.acl";
//   * reports ready by writing "<container>/tunnel.ready" (its pid) via a rename;
//   * sends one statistics datagram per second, the first at once, to the address in
//     "client_settings"/"stat_address", where the app's document puts it
//     ("127.x.y.z:port" only; nothing else is ever sent to): a JSON object with the
//     integers "begin_time", "t_sent_data", "t_recv_data", "tx", "rx";
//   * exits with 0 on SIGTERM or SIGINT.
// Faults a test can ask for:
//   * a file "<container>/stub.crash" appearing: aborts at the next tick (checked every 50 ms);
//   * "stub_ignore_term": true in ssr.json: SIGTERM is ignored (SIGKILL still works).
//   * "stub_never_ready": true in ssr.json: runs but never reports ready (a hung start).
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string readAll(const std::string &path, bool *ok)
{
    std::ifstream in(path, std::ios::binary);
    *ok = bool(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int fail(int code, const char *why)
{
    std::fprintf(stderr, "tarnfly-tunnel-stub: %s\n", why);
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return fail(2, "usage: tarnfly-tunnel-stub <container>");
    const std::string container = argv[1];
    bool ok = false;
    const std::string text = readAll(container + "/ssr.json", &ok);
    if (!ok)
        return fail(3, "ssr.json missing");
    bool aclOk = false;
    readAll(container + "/ssr.acl", &aclOk);
    if (!aclOk)
        return fail(3, "ssr.acl missing");
    const auto config = nlohmann::json::parse(text, nullptr, false);
    if (!config.is_object() || config.value("acl_file", std::string()) != container + "/ssr.acl")
        return fail(3, "ssr.json is not a configuration naming the container's ssr.acl");

    sockaddr_in target{};
    target.sin_family = AF_INET;
    bool haveTarget = false;
    std::string stat;
    if (const auto cs = config.find("client_settings"); cs != config.end() && cs->is_object()) {
        if (const auto a = cs->find("stat_address"); a != cs->end() && a->is_string())
            stat = a->get<std::string>();
    }
    const auto colon = stat.rfind(':');
    if (colon != std::string::npos) {
        const std::string host = stat.substr(0, colon);
        const int port = std::atoi(stat.c_str() + colon + 1);
        // Loopback only: a test program never sends anywhere else.
        if (::inet_pton(AF_INET, host.c_str(), &target.sin_addr) == 1
            && (ntohl(target.sin_addr.s_addr) >> 24) == 127 && port > 0 && port < 65536) {
            target.sin_port = htons(uint16_t(port));
            haveTarget = true;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    if (!config.value("stub_ignore_term", false))
        sigaddset(&signals, SIGTERM);
    else
        std::signal(SIGTERM, SIG_IGN);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int sigfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sigfd < 0 || sock < 0)
        return fail(4, "cannot set up signals or socket");

    const long long begin = nowMs();
    if (!config.value("stub_never_ready", false)) {
        const std::string tmp = container + "/tunnel.ready.tmp";
        std::ofstream out(tmp, std::ios::trunc);
        out << ::getpid() << '\n';
        out.close();
        if (!out || std::rename(tmp.c_str(), (container + "/tunnel.ready").c_str()) != 0)
            return fail(4, "cannot report ready");
    }
    std::printf("tarnfly-tunnel-stub: ready, pid %d\n", int(::getpid()));
    std::fflush(stdout);

    long long sent = 0, received = 0, nextSend = nowMs();
    for (;;) {
        if (exists(container + "/stub.crash")) {
            rlimit none{0, 0};
            ::setrlimit(RLIMIT_CORE, &none); // no core file for an asked-for crash
            std::abort();
        }
        if (nowMs() >= nextSend) {
            const long long tx = 1024, rx = 4096;
            sent += tx;
            received += rx;
            const nlohmann::ordered_json d = {{"begin_time", begin}, {"t_sent_data", sent},
                                              {"t_recv_data", received}, {"tx", tx}, {"rx", rx}};
            const std::string bytes = d.dump();
            if (haveTarget)
                ::sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&target),
                         sizeof target);
            nextSend += 1000;
        }
        pollfd p{sigfd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            signalfd_siginfo info{};
            if (::read(sigfd, &info, sizeof info) == ssize_t(sizeof info)) {
                std::printf("tarnfly-tunnel-stub: signal %u, stopping\n", info.ssi_signo);
                return 0;
            }
        }
    }
}
