// tarnfly-ssr-node <config.json>: a ShadowsocksR node for tests, benchmarks and the demo.
//
// The file (at most 64 KiB) holds "server", "server_port" (0: one the system hands out),
// "password", "method", "protocol", "protocol_param", "obfs", "obfs_param", and for a
// multi-user node "users" ({"<id>": "<password>"}). The password never goes on a command
// line. stdout says "listening on <address>:<port>" once TCP and UDP are bound, then one
// "connect to <host>:<port>" per connection. SIGTERM/SIGINT end it.
#include "NodeServer.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

ssrnode::NodeServer *running = nullptr;

void onSignal(int)
{
    if (running)
        running->stop();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarnfly-ssr-node <config.json>\n");
        return 2;
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    if (!file || text.str().size() > 64 * 1024) {
        std::fprintf(stderr, "tarnfly-ssr-node: cannot read %s (or it is larger than 64 KiB)\n", argv[1]);
        return 2;
    }
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) {
        std::fprintf(stderr, "tarnfly-ssr-node: %s is not a JSON object\n", argv[1]);
        return 2;
    }
    auto str = [&](const char *key, const char *fallback) {
        const auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    ssrnode::Options options;
    options.address = str("server", "127.0.0.1");
    const auto port = doc.find("server_port");
    if (port != doc.end() && port->is_number_integer() && port->get<int>() >= 0 && port->get<int>() <= 65535)
        options.port = uint16_t(port->get<int>());
    tarnfly::tunnel::NodeSetup setup;
    std::string error;
    if (!tarnfly::tunnel::NodeSetup::make(setup, str("method", "aes-256-cfb"), str("password", ""),
                                         str("protocol", "origin"), str("protocol_param", ""), str("obfs", "plain"),
                                         str("obfs_param", ""), options.address, options.port, error)) {
        std::fprintf(stderr, "tarnfly-ssr-node: %s\n", error.c_str());
        return 2;
    }
    if (const auto users = doc.find("users"); users != doc.end() && users->is_object()) {
        for (const auto &[id, password] : users->items()) {
            uint32_t n = 0;
            const auto r = std::from_chars(id.data(), id.data() + id.size(), n);
            if (r.ec != std::errc() || r.ptr != id.data() + id.size() || !password.is_string()) {
                std::fprintf(stderr, "tarnfly-ssr-node: \"users\" maps decimal ids to passwords\n");
                return 2;
            }
            setup.shared->users[n] = password.get<std::string>();
        }
    }
    ssrnode::NodeServer server(std::move(setup), options);
    if (!server.listen(error)) {
        std::fprintf(stderr, "tarnfly-ssr-node: %s\n", error.c_str());
        return 1;
    }
    running = &server;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("tarnfly-ssr-node: listening on %s:%u (tcp and udp), method %s, protocol %s, obfs %s\n",
                options.address.c_str(), unsigned(server.port()), str("method", "aes-256-cfb").c_str(),
                str("protocol", "origin").c_str(), str("obfs", "plain").c_str());
    std::fflush(stdout);
    server.run();
    return 0;
}
