/*
 * Reads the tunnel's JSON configuration into a Config, refusing oversized or deeply nested text
 * before the parser runs. Each key is read through a Reader that records only the first error, so
 * all keys are read but one message is reported. Top-level keys come first, and any error there
 * stops parsing before the cipher and layer names are checked against the supported lists.
 * "client_settings" is then read with its own Reader, whose messages carry the "client_settings/"
 * prefix. Numbers are held as long long until every check passes and are narrowed only then.
 */
#include "Config.h"

#include "Cipher.h"
#include "Transform.h"

#include "tarnfly/JsonDepth.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <tuple>

namespace tarnfly::tunnel {

namespace {

using json = nlohmann::json;

// One 16-byte buffer fits either result (4 bytes for IPv4, 16 for IPv6); a name such as
// "localhost" fails both, so only address literals pass.
bool isAddress(const std::string &text)
{
    uint8_t buf[16];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Reads the keys of one JSON object; `prefix` goes before the key in messages, and `error` holds
// the first failure only.
struct Reader {
    const json &object;
    std::string prefix;
    std::string error;

    const json *find(const char *key) const
    {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    // Later failures leave the first message in place; always returns false, so callers can end
    // with `return fail(...)`.
    bool fail(const char *key, const std::string &why)
    {
        if (error.empty())
            error = "\"" + prefix + key + "\" " + why;
        return false;
    }
    // A string; when `required`, absence is an error.
    bool text(const char *key, std::string &out, bool required)
    {
        // An absent optional key leaves `out` untouched, so the default already in it survives.
        const json *v = find(key);
        if (!v)
            return required ? fail(key, "is missing") : true;
        if (!v->is_string())
            return fail(key, "must be a string");
        out = v->get<std::string>();
        return true;
    }
    // An integer in [low, high], as a JSON number or a decimal string.
    bool integer(const char *key, long long low, long long high, long long &out, bool required)
    {
        // "30" as a string gives 30, while "30s", " 30" or 30.5 fail; an absent optional key
        // leaves `out` as it was.
        const json *v = find(key);
        if (!v)
            return required ? fail(key, "is missing") : true;
        long long n = 0;
        if (v->is_number_integer()) {
            n = v->get<long long>();
        } else if (v->is_string()) {
            const auto &s = v->get_ref<const std::string &>();
            const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
            // The whole string must be consumed, so trailing text after the digits is refused.
            if (r.ec != std::errc() || r.ptr != s.data() + s.size())
                return fail(key, "must be an integer");
        } else {
            return fail(key, "must be an integer");
        }
        if (n < low || n > high)
            return fail(key, "must be between " + std::to_string(low) + " and " + std::to_string(high));
        out = n;
        return true;
    }
};

} // namespace

std::optional<HostPort> parseHostPort(std::string_view text)
{
    std::string host;
    std::string_view port;
    // "[::1]:9000" gives close 4, host "::1" and port "9000"; "[::1]" without a port or "[::1]x"
    // is refused.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host.assign(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else {
        // Exactly one colon is allowed, so an unbracketed IPv6 text such as "::1:80" is refused.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon)
            return std::nullopt;
        host.assign(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    // The port must be all decimal digits in 1..65535, and the host must be an address literal;
    // names are refused.
    unsigned value = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 || value > 65535
        || !isAddress(host))
        return std::nullopt;
    return HostPort{host, uint16_t(value)};
}

ConfigResult parseConfig(std::string_view text, std::string_view container)
{
    ConfigResult result;
    if (text.size() > kMaxConfigBytes) {
        result.error = "the configuration is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        return result;
    }
    // Nesting deeper than this is no configuration; checked before the parser recurses.
    if (!tarnfly::jsonDepthWithin(text, 8)) {
        result.error = "the configuration nests too deeply";
        return result;
    }
    // Exceptions are off, so invalid JSON yields a discarded value instead of throwing.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        result.error = "the configuration is not a JSON object";
        return result;
    }
    Config c;
    Reader top{doc, "", {}};
    std::string udp;
    // Seeded with Config's defaults, so keys that are absent keep them.
    long long idle = c.idleTimeout, connect = c.connectTimeout, udpTimeout = c.udpTimeout;
    top.text("password", c.password, true);
    top.text("method", c.method, true);
    top.text("protocol", c.protocol, false);
    top.text("protocol_param", c.protocolParam, false);
    top.text("obfs", c.obfs, false);
    top.text("obfs_param", c.obfsParam, false);
    top.integer("idle_timeout", 1, 86400, idle, false);
    top.integer("connect_timeout", 1, 600, connect, false);
    top.integer("udp_timeout", 1, 86400, udpTimeout, false);
    // Accepts a JSON boolean or the exact strings "true" and "false"; anything else is an error.
    if (const json *u = top.find("udp")) {
        if (u->is_boolean())
            c.udp = u->get<bool>();
        else if (u->is_string() && (*u == "true" || *u == "false"))
            c.udp = *u == "true";
        else
            top.fail("udp", "must be \"true\" or \"false\"");
    }
    // The default path is set first, so a given "acl_file" replaces it.
    c.aclFile = std::string(container) + "/ssr.acl";
    top.text("acl_file", c.aclFile, false);
    if (!top.error.empty()) {
        result.error = top.error;
        return result;
    }
    // Safe to narrow: the accepted ranges reach at most 86400.
    c.idleTimeout = int(idle);
    c.connectTimeout = int(connect);
    c.udpTimeout = int(udpTimeout);

    // An unknown name gets an error listing every supported name, comma separated.
    if (const CipherInfo *method = findCipher(c.method); !method) {
        std::string names;
        for (const auto n : cipherNames())
            names += (names.empty() ? "" : ", ") + std::string(n);
        result.error = "\"method\" \"" + c.method + "\" is not supported (supported: " + names + ")";
        return result;
    } else if (!cipherAvailable(*method)) {
        result.error = "\"method\" \"" + c.method + "\" is not available from this system's crypto libraries";
        return result;
    }
    // An empty name is the classic layer, as older configurations leave it.
    if (c.protocol.empty())
        c.protocol = "origin";
    if (c.obfs.empty())
        c.obfs = "plain";
    // Checks protocol, then obfs; the first unsupported one ends parsing with the supported names
    // for that layer.
    for (const auto &[layer, key, name] : {std::tuple{Layer::Protocol, "protocol", &c.protocol},
                                           std::tuple{Layer::Obfs, "obfs", &c.obfs}}) {
        if (findTransform(layer, *name))
            continue;
        std::string names;
        for (const auto n : transformNames(layer))
            names += (names.empty() ? "" : ", ") + std::string(n);
        result.error = "\"" + std::string(key) + "\" \"" + *name + "\" is not supported (supported: " + names + ")";
        return result;
    }
    // Parameters are short texts (a Host list, a user); a long one is no parameter.
    if (c.protocolParam.size() > 1024 || c.obfsParam.size() > 1024) {
        result.error = std::string("\"") + (c.protocolParam.size() > 1024 ? "protocol_param" : "obfs_param")
            + "\" is longer than 1024 bytes";
        return result;
    }

    const json *settings = top.find("client_settings");
    if (!settings || !settings->is_object()) {
        result.error = "\"client_settings\" is missing or not an object";
        return result;
    }
    Reader cs{*settings, "client_settings/", {}};
    // listenPort starts at the default, and 0 is accepted so the system can choose.
    long long serverPort = 0, listenPort = c.listenPort;
    std::string stat;
    cs.text("server", c.server, true);
    cs.integer("server_port", 1, 65535, serverPort, true);
    cs.text("listen_address", c.listenAddress, false);
    cs.integer("listen_port", 0, 65535, listenPort, false);
    cs.text("bind_ifaddress", c.bindIfaddress, false);
    cs.text("stat_address", stat, false);
    // Each check runs only while no error is recorded, so a value that failed to read is not
    // checked again. The server may be a name, so only its length is limited.
    if (cs.error.empty() && (c.server.empty() || c.server.size() > 255))
        cs.fail("server", "must be a host name or address");
    if (cs.error.empty() && !isAddress(c.listenAddress))
        cs.fail("listen_address", "must be an IPv4 or IPv6 address");
    if (cs.error.empty() && !c.bindIfaddress.empty() && !isAddress(c.bindIfaddress))
        cs.fail("bind_ifaddress", "must be empty or an IPv4 or IPv6 address");
    if (cs.error.empty() && !stat.empty()) {
        c.statAddress = parseHostPort(stat);
        if (!c.statAddress)
            cs.fail("stat_address", "must be \"address:port\"");
    }
    if (!cs.error.empty()) {
        result.error = cs.error;
        return result;
    }
    // Safe to narrow: both ports were checked against 0..65535.
    c.serverPort = uint16_t(serverPort);
    c.listenPort = uint16_t(listenPort);
    result.config = std::move(c);
    return result;
}

} // namespace tarnfly::tunnel
