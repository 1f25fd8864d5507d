#pragma once

// The tunnel's configuration: "ssr.json" as the bridge writes it into the container.
// Reading it checks every value the tunnel acts on; an error names the key and the
// reason but never echoes the password.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnfly::tunnel {

struct HostPort {
    std::string host; // an address literal
    uint16_t port = 0;
};

struct Config {
    std::string password;
    std::string method;
    std::string protocol = "origin";
    std::string protocolParam;
    std::string obfs = "plain";
    std::string obfsParam;
    bool udp = false;
    int idleTimeout = 30;    // seconds
    int connectTimeout = 6;  // seconds
    int udpTimeout = 6;      // seconds
    std::string server;      // the node: an address literal or a name
    uint16_t serverPort = 0;
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 1080; // 0 lets the system choose (tests use it)
    std::string bindIfaddress;  // empty: no binding
    std::optional<HostPort> statAddress;
    std::string aclFile;        // the container's copy of the rule file
    // Not read from the file: set when whole-machine routing redirects connections here.
    bool transparent = false;
    int threads = 0;            // event loops; 0: one per core
};

struct ConfigResult {
    std::optional<Config> config;
    std::string error;
};

// Parses the document's text. `container` supplies the rule file's default location.
ConfigResult parseConfig(std::string_view text, std::string_view container);

// Splits "a.b.c.d:port" or "[v6]:port"; none when it is not one.
std::optional<HostPort> parseHostPort(std::string_view text);

constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr size_t kMaxAclBytes = 64 * 1024 * 1024;

} // namespace tarnfly::tunnel
