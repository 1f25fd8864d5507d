#pragma once

// Real pieces for the tunnel's tests: Debian's ss-server as the node, the tarnfly-tunnel
// process, echo and HTTP servers, SOCKS5 and HTTP clients, all on loopback with ports the system hands
// out. Plain POSIX sockets, so the tests share no code with the program they test.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tunneltest {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);
bool exists(const std::string &path);

// A child process with its output in a file.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &outputFile);
    ~Process(); // kills a process still running
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit; none when it did not come within the guard time.
    std::optional<int> waitExit(int guardMs = 30000);
    void signal(int sig);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `done` until it holds or the guard time passes; its last answer.
bool until(const std::function<bool()> &done, int guardMs);

// A port free for both TCP and UDP on 127.0.0.1 at this moment, for peers that cannot be
// given port 0.
uint16_t freePort();

// Path of a program in PATH, empty when there is none.
std::string findProgram(const std::string &name);
std::string builtProgram(const std::string &name);

// Debian's shadowsocks-libev server, the node. Fails the current test (not skips) when
// ss-server is not installed: CI installs it.
class SsServer {
public:
    SsServer(const std::string &method, const std::string &password, const TempDir &dir, bool udp = true,
             const std::vector<std::string> &extra = {});
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string log() const;
    void signal(int sig) { process_->signal(sig); }

private:
    std::unique_ptr<Process> process_;
    std::string logFile_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// tarnfly-ssr-node, the ShadowsocksR node made of the tunnel's own transforms (server
// role), on 127.0.0.1 with a port the system hands out; TCP and UDP.
struct SsrNodeOptions {
    std::string method = "aes-256-cfb";
    std::string password = "pass";
    std::string protocol = "origin";
    std::string protocolParam;
    std::string obfs = "plain";
    std::string obfsParam;
    std::vector<std::pair<uint32_t, std::string>> users; // a multi-user node
};

class SsrNode {
public:
    SsrNode(const SsrNodeOptions &options, const TempDir &dir);
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string log() const;

private:
    std::unique_ptr<Process> process_;
    std::string logFile_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// TCP echo on 127.0.0.1 and ::1 at the same port; one thread, epoll, any number of
// connections, big transfers with back-pressure.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void run();
    int v4_ = -1, v6_ = -1, epoll_ = -1, wake_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// An HTTP/1.1 origin server on 127.0.0.1 and ::1 at the same port: answers every request
// with 200 and, as the body, the request's head and body exactly as they arrived, then
// closes. One connection at a time, which is all the tests need.
class HttpOrigin {
public:
    HttpOrigin();
    ~HttpOrigin();
    uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void serve(int fd);
    int v4_ = -1, v6_ = -1, wake_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// UDP echo on 127.0.0.1.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    uint16_t port() const { return port_; }

private:
    // The echo answers on ::1 too, at the same port where it can, so "localhost" reaches
    // it whichever family the machine's resolver lists first.
    int fd_ = -1, fd6_ = -1, wake_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// The tunnel program with a configuration written into a fresh container.
struct TunnelOptions {
    std::string method = "aes-256-cfb";
    std::string password = "pass";
    std::string protocol = "origin";
    std::string protocolParam;
    std::string obfs = "plain";
    std::string obfsParam;
    uint16_t serverPort = 0;
    std::string server = "127.0.0.1";
    std::string acl = "[proxy_all]\n";
    int idleTimeout = 30;
    int connectTimeout = 6;
    int udpTimeout = 6;
    int threads = 0;       // event loops; 0: not written (the tunnel's default)
    uint16_t statPort = 0; // 0: no statistics
    std::string bindIfaddress;
    bool systemProxy = false; // the container's switch: point the desktop's proxy at the tunnel
    // Called with the container's path once it is written, just before the tunnel starts.
    std::function<void(const std::string &container)> beforeStart;
    // Put in front of the program's command line (e.g. "ip netns exec <name>").
    std::vector<std::string> launcher;
};

class Tunnel {
public:
    Tunnel(const TunnelOptions &options, const TempDir &dir);
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    Process &process() { return *process_; }
    std::string output() const;
    std::string container() const { return container_; }

private:
    std::unique_ptr<Process> process_;
    std::string container_, outputFile_;
    uint16_t port_ = 0;
    bool ready_ = false;
};

// SOCKS5 client side.
int connectTcp(const std::string &host, uint16_t port); // -1 on failure
// Greeting and CONNECT; the reply code, or -1 when the tunnel closed without a reply.
// atyp: 1 IPv4, 3 name, 4 IPv6; `host` in text form.
int socksConnect(int fd, int atyp, const std::string &host, uint16_t port);
bool sendAll(int fd, const void *data, size_t length);
// Reads exactly `length` bytes; false on EOF, error or the guard time.
bool recvAll(int fd, void *data, size_t length, int guardMs = 30000);
// Waits until the peer closes: true on EOF/reset, false when data came or the guard passed.
bool waitClosed(int fd, int guardMs = 30000, size_t *received = nullptr);
void setRecvTimeout(int fd, int ms);

// HTTP client side: the head of an answer up to its blank line (nothing after it is read),
// empty when the connection ended first; and everything until the peer closes (`closed`
// true only for an orderly close: false for a reset or when the guard time passed first).
std::string recvHttpHead(int fd, int guardMs = 30000);
std::string recvUntilClosed(int fd, bool *closed = nullptr, int guardMs = 30000);

std::string sha256(const std::vector<uint8_t> &data);
std::vector<uint8_t> randomData(size_t n, unsigned seed);
// One round trip of `size` bytes through an established connection to the echo.
::testing::AssertionResult echoes(int fd, size_t size, unsigned seed = 1);

// A descriptor closed at the end of its scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};
// Binds a UDP socket on 127.0.0.1:0; gives the fd and its port.
int udpSocket(uint16_t *port);
// A TCP listener on 127.0.0.1:0 with the given queue length; gives the fd and its port.
int tcpListener(int backlog, uint16_t *port);

} // namespace tunneltest
