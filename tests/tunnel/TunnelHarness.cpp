/*
 * Test fixtures for the tunnel suites: helpers that start the node program, SsServer and the built
 * tunnel as child processes, and in-process servers (a TCP echo, an HTTP origin and a UDP echo) to
 * stand behind them. Each child writes stdout and stderr into one log file. Readiness is judged by
 * polling that log, or a marker file, with until() under a deadline. Each in-process server runs
 * on its own thread and is stopped by writing to its eventfd wake_; the destructor joins that
 * thread before closing any descriptor the thread still polls. The free socket helpers bound every
 * wait with a deadline, so a stalled peer fails a test instead of hanging it.
 */
#include "TunnelHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <map>
#include <sstream>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tunneltest {

namespace {

using Clock = std::chrono::steady_clock;


// Reads the bound port for either address family; the result is meaningless if getsockname fails.
uint16_t localPort(int fd)
{
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
}

// Binds a loopback listener on port, or on an ephemeral port when port is 0; returns -1 if bind or
// listen fails.
int bindTcp(int family, uint16_t port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // V6ONLY keeps the IPv6 socket off IPv4, so an IPv4 and an IPv6 listener can share one port
    // number.
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t n = 0;
    if (family == AF_INET) {
        auto *s = reinterpret_cast<sockaddr_in *>(&a);
        s->sin_family = AF_INET;
        s->sin_port = htons(port);
        s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        n = sizeof *s;
    } else {
        auto *s = reinterpret_cast<sockaddr_in6 *>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(port);
        s->sin6_addr = in6addr_loopback;
        n = sizeof *s;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), n) != 0 || ::listen(fd, 4096) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Checks done every 10 ms until it holds or guardMs passes, then checks once more, so a condition
// that turns true right at the deadline still counts.
bool until(const std::function<bool()> &done, int guardMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(guardMs);
    while (Clock::now() < end) {
        if (done())
            return true;
        ::poll(nullptr, 0, 10);
    }
    return done();
}

// Finds a port free for both TCP and UDP on IPv4 loopback by taking an ephemeral TCP port and
// binding UDP to the same number. Both are closed again, so the port can be taken before the
// caller binds it.
uint16_t freePort()
{
    for (;;) {
        const int t = bindTcp(AF_INET, 0);
        const uint16_t port = localPort(t);
        const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(u);
        ::close(t);
        if (ok)
            return port;
    }
}

// mkdtemp replaces the XXXXXX in pattern's buffer, so the created path is read from the result.
TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnfly-tunnel-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
}

// Removes the whole tree; errors go into ec instead of being thrown from a destructor.
TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The child gets /dev/null as stdin and the output file, appended and created 0600, as stdout,
// with stderr pointing at the same file. argv[0] must be a full path because posix_spawn does not
// search PATH.
Process::Process(const std::vector<std::string> &argv, const std::string &outputFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, so running() reports false and nothing is signalled later.
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

// A child still running is killed and then reaped, so no zombie outlives the test.
Process::~Process()
{
    if (running()) {
        ::kill(pid_, SIGKILL);
        waitExit();
    }
}

// Reaps without blocking; once status_ holds a value the pid is never waited on again. The status
// is the exit code, or 128 plus the signal number.
bool Process::running()
{
    if (pid_ <= 0 || status_)
        return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// Gives an empty result if the child is still running when guardMs runs out.
std::optional<int> Process::waitExit(int guardMs)
{
    until([&] { return !running(); }, guardMs);
    return status_;
}

// Signals only a live child, never a pid that has already been reaped.
void Process::signal(int sig)
{
    if (running())
        ::kill(pid_, sig);
}

// Searches each PATH entry in order, or a default list if PATH is unset, then tries /usr/bin;
// empty if none has an executable of that name.
std::string findProgram(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    if (::access(("/usr/bin/" + name).c_str(), X_OK) == 0)
        return "/usr/bin/" + name;
    return {};
}

// Built binaries are found under $TARNFLY_BUILD_DIR/bin, or ./bin when the variable is unset.
std::string builtProgram(const std::string &name)
{
    const char *build = std::getenv("TARNFLY_BUILD_DIR");
    return std::string(build ? build : ".") + "/bin/" + name;
}

SsServer::SsServer(const std::string &method, const std::string &password, const TempDir &dir, bool udp,
                   const std::vector<std::string> &extra)
{
    const std::string program = findProgram("ss-server");
    if (program.empty()) {
        ADD_FAILURE() << "ss-server (Debian package shadowsocks-libev) is not installed; "
                         "scripts/install-deps.sh installs it";
        return;
    }
    static int serial = 0;
    // Up to five tries, each with a new port and a numbered log, since the free port can be taken
    // between freePort and the child's bind.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = freePort();
        logFile_ = dir.path() + "/ss-server-" + std::to_string(++serial) + ".log";
        std::vector<std::string> argv{program, "-s", "127.0.0.1", "-s", "::1", "-p", std::to_string(port_), "-k",
                                      password, "-m", method, "-v"};
        if (udp)
            argv.push_back("-u");
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<Process>(argv, logFile_);
        // Listening once it says so; a port someone took in between ends it, and we try
        // another. ss-server goes on without its UDP relay when only that bind fails (and
        // still says it listens), so its error counts as a failed start too.
        const std::string ready = udp ? "udp server listening" : "tcp server listening";
        until([&] { return !process_->running() || readFile(logFile_).find(ready) != std::string::npos; }, 10000);
        const std::string said = readFile(logFile_);
        // Success requires three things: a live process, the ready line in its log, and no bind
        // error anywhere in the log.
        ok_ = process_->running() && said.find(ready) != std::string::npos && said.find("bind: ") == std::string::npos;
        if (!ok_)
            process_.reset();
    }
    if (!ok_)
        ADD_FAILURE() << "ss-server did not start: " << readFile(logFile_);
}

std::string SsServer::log() const { return readFile(logFile_); }

// Writes a JSON config with server_port 0, so the node picks its own port and reports it on a log
// line, which is read back into port_.
SsrNode::SsrNode(const SsrNodeOptions &o, const TempDir &dir)
{
    static int serial = 0;
    const std::string name = dir.path() + "/ssr-node-" + std::to_string(++serial);
    nlohmann::json config = {{"server", "127.0.0.1"}, {"server_port", 0}, {"password", o.password},
                             {"method", o.method}, {"protocol", o.protocol}, {"protocol_param", o.protocolParam},
                             {"obfs", o.obfs}, {"obfs_param", o.obfsParam}};
    for (const auto &[id, password] : o.users)
        config["users"][std::to_string(id)] = password;
    writeFile(name + ".json", config.dump());
    ::chmod((name + ".json").c_str(), 0600);
    logFile_ = name + ".log";
    process_ = std::make_unique<Process>(std::vector<std::string>{builtProgram("tarnfly-ssr-node"), name + ".json"},
                                         logFile_);
    const std::string marker = "listening on 127.0.0.1:";
    until([&] { return !process_->running() || readFile(logFile_).find(marker) != std::string::npos; }, 30000);
    const std::string out = readFile(logFile_);
    const auto at = out.find(marker);
    ok_ = process_->running() && at != std::string::npos;
    if (ok_)
        port_ = uint16_t(std::stoi(out.substr(at + marker.size())));
    else
        ADD_FAILURE() << "tarnfly-ssr-node did not start: " << out;
}

std::string SsrNode::log() const { return readFile(logFile_); }

// Retries up to 20 times until IPv4 and IPv6 loopback listeners share one port, closing the IPv4
// one whenever IPv6 cannot bind it.
EchoServer::EchoServer()
{
    for (int attempt = 0; attempt < 20 && v6_ < 0; ++attempt) {
        v4_ = bindTcp(AF_INET, 0);
        port_ = localPort(v4_);
        v6_ = bindTcp(AF_INET6, port_);
        if (v6_ < 0)
            ::close(v4_);
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    for (const int fd : {v4_, v6_, wake_}) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    thread_ = std::thread([this] { run(); });
}

// The eventfd write wakes run(), which closes the connections and returns; only after the join are
// the listeners and epoll closed.
EchoServer::~EchoServer()
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto w = ::write(wake_, &one, sizeof one);
    thread_.join();
    for (const int fd : {v4_, v6_, epoll_, wake_})
        ::close(fd);
}

// A level-triggered epoll loop that sends every byte back on the connection it came from. Each
// connection keeps what is still unsent in pending.
void EchoServer::run()
{
    struct Conn {
        std::vector<char> pending;
        bool eof = false;
    };
    std::map<int, Conn> conns;
    std::vector<char> buf(256 * 1024);
    auto update = [&](int fd, Conn &c) {
        epoll_event e{};
        e.data.fd = fd;
        // Back-pressure: stop reading while a large amount waits to be written.
        e.events = (c.pending.size() < (1u << 20) && !c.eof ? uint32_t(EPOLLIN) : 0u) | (c.pending.empty() ? 0u : uint32_t(EPOLLOUT));
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
    };
    auto drop = [&](int fd) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        conns.erase(fd);
    };
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(epoll_, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_) {
                // Shutting down closes every open connection before leaving the loop.
                for (auto &[cfd, c] : conns)
                    ::close(cfd);
                return;
            }
            if (fd == v4_ || fd == v6_) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                ++accepted_;
                // operator[] creates an empty Conn for the new descriptor.
                conns[c];
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.fd = c;
                ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &e);
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end())
                continue;
            Conn &c = it->second;
            // Hang-ups and errors are also read, so the read returns 0 or an error and the
            // connection is marked at eof.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                const ssize_t r = ::read(fd, buf.data(), buf.size());
                if (r > 0)
                    c.pending.insert(c.pending.end(), buf.data(), buf.data() + r);
                else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    c.eof = true;
            }
            if (!c.pending.empty()) {
                // Sends right after the read instead of waiting for EPOLLOUT; MSG_NOSIGNAL turns a
                // closed peer into an error, not SIGPIPE.
                const ssize_t w = ::send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
                if (w > 0)
                    c.pending.erase(c.pending.begin(), c.pending.begin() + w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    drop(fd);
                    continue;
                }
            }
            // A connection is closed only after the peer has finished sending and every byte has
            // gone back.
            if (c.eof && c.pending.empty()) {
                drop(fd);
                continue;
            }
            update(fd, c);
        }
    }
}

// Listens on one port for both families, like EchoServer, and serves connections one at a time on
// its thread.
HttpOrigin::HttpOrigin()
{
    for (int attempt = 0; attempt < 20 && v6_ < 0; ++attempt) {
        v4_ = bindTcp(AF_INET, 0);
        port_ = localPort(v4_);
        v6_ = bindTcp(AF_INET6, port_);
        if (v6_ < 0)
            ::close(v4_);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
        for (;;) {
            pollfd p[3] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(p, 3, -1);
            if (p[2].revents)
                return;
            for (int i = 0; i < 2; ++i)
                if (p[i].revents) {
                    const int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0)
                        serve(c);
                }
        }
    });
}

// The wake write ends the thread's poll; after the join no descriptor is in use.
HttpOrigin::~HttpOrigin()
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto w = ::write(wake_, &one, sizeof one);
    thread_.join();
    for (const int fd : {v4_, v6_, wake_})
        ::close(fd);
}

// Reads until the head and the number of body bytes given by Content-Length have arrived. It
// answers 200 with the whole request, head included, as the body.
void HttpOrigin::serve(int fd)
{
    std::string got;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t need = std::string::npos;
    while (need == std::string::npos || got.size() < need) {
        pollfd pf{fd, POLLIN, 0};
        // Gives up after 30 s with no data, or when the peer closes before the request is
        // complete.
        if (::poll(&pf, 1, 30000) <= 0)
            break;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
        if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
            std::string head = got.substr(0, headEnd);
            for (auto &ch : head)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
            const auto at = head.find("\r\ncontent-length:");
            // 17 is the length of "\r\ncontent-length:". A head ending at 100 with a length of 10
            // needs 100 + 4 + 10 = 114 bytes; with no header the body counts as empty.
            need = headEnd + 4 + (at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10));
        }
    }
    // An incomplete request gets no answer and is not counted; the socket is just closed.
    if (need != std::string::npos && got.size() >= need) {
        ++requests_;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(got.size())
            + "\r\nConnection: close\r\n\r\n" + got;
        sendAll(fd, answer.data(), answer.size());
    }
    ::close(fd);
}

// IPv4 on an ephemeral port, plus IPv6 on the same number when that can be bound; each datagram
// goes back to its sender on the socket it came in on.
UdpEcho::UdpEcho()
{
    fd_ = udpSocket(&port_);
    fd6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port_);
    if (fd6_ >= 0 && ::bind(fd6_, reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0) {
        ::close(fd6_); // no IPv6 loopback here (or the port is taken there): IPv4 alone
        fd6_ = -1;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
        std::vector<char> buf(65536);
        for (;;) {
            pollfd p[3] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}, {fd6_, POLLIN, 0}};
            ::poll(p, fd6_ >= 0 ? 3 : 2, -1);
            if (p[0].revents)
                return;
            for (int i = 1; i < 3; ++i) {
                if (!(p[i].revents & POLLIN))
                    continue;
                sockaddr_storage from{};
                socklen_t n = sizeof from;
                const ssize_t r =
                    ::recvfrom(p[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &n);
                if (r >= 0)
                    ::sendto(p[i].fd, buf.data(), size_t(r), 0, reinterpret_cast<sockaddr *>(&from), n);
            }
        }
    });
}

UdpEcho::~UdpEcho()
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto w = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    if (fd6_ >= 0)
        ::close(fd6_);
    ::close(wake_);
}

// Builds a container directory with the config, the ACL file and an optional system-proxy flag,
// then runs the tunnel on it. Values are written into the JSON as they are, with no escaping.
Tunnel::Tunnel(const TunnelOptions &o, const TempDir &dir)
{
    static int serial = 0;
    container_ = dir.path() + "/container-" + std::to_string(++serial);
    std::filesystem::create_directories(container_);
    std::ostringstream json;
    json << R"({"password":")" << o.password << R"(","method":")" << o.method
         << R"(","protocol":")" << o.protocol << R"(","protocol_param":")" << o.protocolParam << R"(","obfs":")"
         << o.obfs << R"(","obfs_param":")" << o.obfsParam << R"(","udp":"true",)"
         << R"("idle_timeout":)" << o.idleTimeout << R"(,"connect_timeout":)" << o.connectTimeout
         << R"(,"udp_timeout":)" << o.udpTimeout
         << (o.threads ? R"(,"threads":)" + std::to_string(o.threads) : std::string())
         << R"(,"client_settings":{"server":")" << o.server
         << R"(","server_port":)" << o.serverPort << R"(,"listen_address":"127.0.0.1","listen_port":0,)"
         << R"("bind_ifaddress":")" << o.bindIfaddress << R"(","acl_file":"/nowhere/app.acl","log_file":"",)"
         << R"("stat_address":")" << (o.statPort ? "127.0.0.1:" + std::to_string(o.statPort) : std::string()) << R"("},)"
         << R"("mode":"tcp_and_udp","local_addr":"127.0.0.1","local_port":"0","acl_file":")" << container_
         << R"(/ssr.acl"})";
    writeFile(container_ + "/ssr.json", json.str());
    writeFile(container_ + "/ssr.acl", o.acl);
    if (o.systemProxy)
        writeFile(container_ + "/system-proxy", "on\n");
    // beforeStart can change or add files in the container before the tunnel reads them.
    if (o.beforeStart)
        o.beforeStart(container_);
    // The log goes next to the container, not inside it.
    outputFile_ = container_ + "/../tunnel-" + std::to_string(serial) + ".log";
    std::vector<std::string> argv = o.launcher;
    argv.push_back(builtProgram("tarnfly-tunnel"));
    argv.push_back(container_);
    process_ = std::make_unique<Process>(argv, outputFile_);
    // The tunnel is ready once it creates tunnel.ready; its port is then read from the listening
    // line it printed.
    until([&] { return !process_->running() || exists(container_ + "/tunnel.ready"); }, 30000);
    ready_ = process_->running() && exists(container_ + "/tunnel.ready");
    const std::string out = output();
    const auto at = out.find("listening on 127.0.0.1:");
    if (ready_ && at != std::string::npos)
        port_ = uint16_t(std::atoi(out.c_str() + at + std::strlen("listening on 127.0.0.1:")));
}

std::string Tunnel::output() const { return readFile(outputFile_); }

// A host containing ':' is taken as an IPv6 literal. The connect blocks, and -1 means it failed.
int connectTcp(const std::string &host, uint16_t port)
{
    sockaddr_storage a{};
    socklen_t n = 0;
    if (host.find(':') != std::string::npos) {
        auto *s = reinterpret_cast<sockaddr_in6 *>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &s->sin6_addr);
        n = sizeof *s;
    } else {
        auto *s = reinterpret_cast<sockaddr_in *>(&a);
        s->sin_family = AF_INET;
        s->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &s->sin_addr);
        n = sizeof *s;
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), n) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops over partial sends and retries on EINTR; a zero or any other error gives false.
bool sendAll(int fd, const void *data, size_t length)
{
    const auto *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t w = ::send(fd, p, length, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += w;
        length -= size_t(w);
    }
    return true;
}

// The one deadline covers the whole read; false on timeout, on the peer closing early, or on an
// error.
bool recvAll(int fd, void *data, size_t length, int guardMs)
{
    auto *p = static_cast<char *>(data);
    const auto end = Clock::now() + std::chrono::milliseconds(guardMs);
    while (length > 0) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd pf{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&pf, 1, left) <= 0)
            return false;
        const ssize_t r = ::recv(fd, p, length, 0);
        if (r <= 0)
            return false;
        p += r;
        length -= size_t(r);
    }
    return true;
}

// Drains and counts bytes until the peer closes or fails (true) or the deadline passes (false);
// *received is set in both cases.
bool waitClosed(int fd, int guardMs, size_t *received)
{
    const auto end = Clock::now() + std::chrono::milliseconds(guardMs);
    char buf[4096];
    size_t total = 0;
    for (;;) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd pf{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&pf, 1, left) <= 0)
            break;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            if (received)
                *received = total;
            return true;
        }
        total += size_t(r);
    }
    if (received)
        *received = total;
    return false;
}

// A SOCKS5 CONNECT with no authentication. atyp 1 and 4 are address literals, and anything else is
// sent as a domain name. Returns the reply code, where 0 means success, or -1 if any step fails.
int socksConnect(int fd, int atyp, const std::string &host, uint16_t port)
{
    const uint8_t greeting[3] = {5, 1, 0};
    uint8_t answer[2];
    if (!sendAll(fd, greeting, 3) || !recvAll(fd, answer, 2) || answer[0] != 5 || answer[1] != 0)
        return -1;
    std::vector<uint8_t> req{5, 1, 0, uint8_t(atyp)};
    if (atyp == 1) {
        uint8_t b[4];
        ::inet_pton(AF_INET, host.c_str(), b);
        req.insert(req.end(), b, b + 4);
    } else if (atyp == 4) {
        uint8_t b[16];
        ::inet_pton(AF_INET6, host.c_str(), b);
        req.insert(req.end(), b, b + 16);
    } else {
        req.push_back(uint8_t(host.size()));
        req.insert(req.end(), host.begin(), host.end());
    }
    req.push_back(uint8_t(port >> 8));
    req.push_back(uint8_t(port & 0xff));
    uint8_t head[4];
    if (!sendAll(fd, req.data(), req.size()) || !recvAll(fd, head, 4))
        return -1;
    // An IPv4 reply has 4 address bytes plus a 2-byte port still to read, and IPv6 has 16 plus 2;
    // any other address type is treated as a failure.
    const size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    std::vector<uint8_t> tail(rest);
    if (rest == 0 || !recvAll(fd, tail.data(), rest))
        return -1;
    return head[1];
}

void setRecvTimeout(int fd, int ms)
{
    // Splits ms into seconds and microseconds, so 1500 becomes 1 s and 500000 µs.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads one byte at a time so that nothing past the blank line is consumed; returns empty if the
// head goes over 64 KiB or a byte is not in by the guard.
std::string recvHttpHead(int fd, int guardMs)
{
    std::string head;
    char c = 0;
    while (head.size() < 65536 && recvAll(fd, &c, 1, guardMs)) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            return head;
    }
    return {};
}

// *closed is true only for an orderly close; a timeout or an error leaves it false, and everything
// read so far is returned.
std::string recvUntilClosed(int fd, bool *closed, int guardMs)
{
    if (closed)
        *closed = false;
    const auto end = Clock::now() + std::chrono::milliseconds(guardMs);
    std::string out;
    char buf[4096];
    for (;;) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd pf{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&pf, 1, left) <= 0)
            return out;
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            if (closed)
                *closed = r == 0;
            return out;
        }
        out.append(buf, size_t(r));
    }
}

// Gives the digest as lower-case hex, two characters per byte.
std::string sha256(const std::vector<uint8_t> &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The same seed always gives the same bytes.
std::vector<uint8_t> randomData(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto &b : v)
        b = uint8_t(g());
    return v;
}

::testing::AssertionResult echoes(int fd, size_t size, unsigned seed)
{
    // Writes from a second thread while reading, so a large payload cannot stall with both sides'
    // buffers full. Comparing digests keeps the failure message short.
    const auto data = randomData(size, seed);
    std::vector<uint8_t> back(size);
    std::thread writer([&] { sendAll(fd, data.data(), data.size()); });
    const bool got = recvAll(fd, back.data(), back.size());
    writer.join();
    if (!got)
        return ::testing::AssertionFailure() << "the echo did not come back in full";
    if (sha256(back) != sha256(data))
        return ::testing::AssertionFailure() << "the echo differs from what was sent";
    return ::testing::AssertionSuccess();
}

// A UDP socket on IPv4 loopback with an ephemeral port, reported through port when it is given.
int udpSocket(uint16_t *port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (port)
        *port = localPort(fd);
    return fd;
}

// A TCP listener on IPv4 loopback with the given backlog and an ephemeral port, reported through
// port when it is given.
int tcpListener(int backlog, uint16_t *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd, backlog);
    if (port)
        *port = localPort(fd);
    return fd;
}

} // namespace tunneltest
