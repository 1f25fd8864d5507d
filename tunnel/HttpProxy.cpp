#include "HttpProxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tarnfly::tunnel::http {

namespace {

bool isTchar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c != '\0' && isTchar(static_cast<unsigned char>(c)); });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A host name as DNS carries it: letters, digits and "-._~". Anything wider (percent
// escapes, sub-delimiters) names no host a resolver knows and only widens what reaches
// the rule patterns and the node.
bool isHostName(std::string_view s)
{
    return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'
            || c == '_' || c == '~';
    });
}

std::optional<uint16_t> parsePort(std::string_view s)
{
    if (s.empty() || s.size() > 5)
        return std::nullopt;
    unsigned v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535)
        return std::nullopt;
    return uint16_t(v);
}

// host ":" port, host ("[" IPv6 "]" | IPv4 | name); the port may be left out only when a
// default is given.
std::optional<socks5::Address> parseAuthority(std::string_view s, std::optional<uint16_t> defaultPort)
{
    socks5::Address a;
    std::string_view host, port;
    bool hasPort = false;
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = s.substr(1, close - 1);
        const std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
            hasPort = true;
        }
        // inet_pton refuses zone identifiers, which have no meaning beyond this machine.
        const std::string text(host);
        if (host.empty() || host.size() >= INET6_ADDRSTRLEN || ::inet_pton(AF_INET6, text.c_str(), a.ip.data()) != 1)
            return std::nullopt;
        a.type = socks5::AddressType::IPv6;
    } else {
        const size_t colon = s.find(':');
        host = s.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = s.substr(colon + 1);
            hasPort = true;
        }
        if (!isHostName(host))
            return std::nullopt;
        const std::string text(host);
        if (::inet_pton(AF_INET, text.c_str(), a.ip.data()) == 1) {
            a.type = socks5::AddressType::IPv4;
        } else {
            a.type = socks5::AddressType::Domain;
            a.domain = text;
        }
    }
    if (hasPort) {
        const auto p = parsePort(port);
        if (!p)
            return std::nullopt;
        a.port = *p;
    } else {
        if (!defaultPort)
            return std::nullopt;
        a.port = *defaultPort;
    }
    return a;
}

struct Header {
    std::string_view name, value, line;
};

// Headers that describe this hop only, besides those the Connection header names. The
// credentials meant for a proxy must never reach the target.
constexpr std::string_view kHopByHop[] = {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                                          "proxy-authenticate", "te", "upgrade", "host"};

// Framing stays whatever Connection says: the body is relayed as it comes, so the target
// must read it by the same length the client meant.
constexpr std::string_view kNeverDropped[] = {"content-length", "transfer-encoding"};

Request bad(int status)
{
    Request r;
    r.status = Parse::Bad;
    r.refusal = status;
    return r;
}

struct RequestLine {
    std::string_view method, target, version;
    int refusal = 0; // 0: well formed
};

// method SP request-target SP HTTP-version
RequestLine parseRequestLine(std::string_view line)
{
    RequestLine l;
    l.refusal = 400;
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return l;
    l.method = line.substr(0, sp1);
    l.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    l.version = line.substr(sp2 + 1);
    if (!isToken(l.method) || l.target.empty())
        return l;
    for (const char c : l.target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#')
            return l;
    const std::string_view v = l.version;
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9')
        return l;
    l.refusal = v[5] == '1' ? 0 : 505;
    return l;
}

} // namespace

Request parseRequest(const uint8_t *data, size_t length)
{
    const std::string_view all(reinterpret_cast<const char *>(data), std::min(length, kMaxHead));
    RequestLine requestLine;
    std::vector<Header> headers;
    size_t pos = 0;
    size_t end = 0; // just past the blank line, once seen
    // Each line is judged as soon as it is complete, so a client that is no HTTP client
    // is refused at once rather than at the deadline.
    for (bool first = true; end == 0; first = false) {
        const size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos)
            return length >= kMaxHead ? bad(431) : Request{};
        std::string_view line = all.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (first) {
            requestLine = parseRequestLine(line);
            if (requestLine.refusal != 0)
                return bad(requestLine.refusal);
            continue;
        }
        if (line.empty()) {
            end = pos;
            break;
        }
        if (headers.size() == kMaxHeaderLines)
            return bad(431);
        // A line folded onto the one before, or a space before the colon, is read one way
        // here and another way by the target: refused, as HTTP/1.1 allows.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
            return bad(400);
        const std::string_view value = trim(line.substr(colon + 1));
        for (const char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                return bad(400);
        headers.push_back({line.substr(0, colon), value, line});
    }
    const std::string_view method = requestLine.method;
    const std::string_view target = requestLine.target;
    const std::string_view version = requestLine.version;

    Request r;
    r.consumed = end;
    if (method == "CONNECT") {
        const auto a = parseAuthority(target, std::nullopt);
        if (!a)
            return bad(400);
        r.connect = true;
        r.target = *a;
        r.status = Parse::Ok;
        return r;
    }

    // Absolute form only: a request in origin form was meant for a server, not a proxy.
    constexpr std::string_view scheme = "http://";
    if (target.size() <= scheme.size() || !equalsNoCase(target.substr(0, scheme.size()), scheme))
        return bad(400);
    const std::string_view rest = target.substr(scheme.size());
    const size_t pathAt = std::min(rest.find('/'), rest.find('?'));
    const std::string_view authority = rest.substr(0, pathAt);
    const std::string_view path = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
    const auto a = parseAuthority(authority, uint16_t(80));
    if (!a)
        return bad(400);
    r.target = *a;

    // The body's framing. Two lengths that differ, or a length beside a transfer coding,
    // are read one way here and another way by the target (request smuggling): refused.
    std::optional<uint64_t> bodyLength;
    bool chunked = false, coded = false;
    for (const auto &h : headers) {
        if (equalsNoCase(h.name, "content-length")) {
            std::string_view v = h.value;
            while (true) { // "5, 5" is one length said twice
                const size_t comma = v.find(',');
                const std::string_view item = trim(v.substr(0, comma));
                if (item.empty() || item.size() > 18 || item.find_first_not_of("0123456789") != std::string_view::npos)
                    return bad(400);
                const uint64_t n = std::stoull(std::string(item));
                if (bodyLength && *bodyLength != n)
                    return bad(400);
                bodyLength = n;
                if (comma == std::string_view::npos)
                    break;
                v = v.substr(comma + 1);
            }
        } else if (equalsNoCase(h.name, "transfer-encoding")) {
            coded = true;
            // Only a final "chunked" tells where a request's body ends.
            const size_t comma = h.value.rfind(',');
            const std::string_view last = trim(comma == std::string_view::npos ? h.value : h.value.substr(comma + 1));
            chunked = equalsNoCase(last, "chunked");
        }
    }
    if (coded && (bodyLength || !chunked))
        return bad(400);
    if (chunked) {
        r.body = Request::Body::Chunked;
    } else if (bodyLength && *bodyLength > 0) {
        r.body = Request::Body::Length;
        r.contentLength = *bodyLength;
    }

    std::vector<std::string> listed; // names the Connection header marks as this hop's
    for (const auto &h : headers) {
        if (!equalsNoCase(h.name, "connection") && !equalsNoCase(h.name, "proxy-connection"))
            continue;
        std::string_view v = h.value;
        while (!v.empty()) {
            const size_t comma = v.find(',');
            const std::string_view item = trim(v.substr(0, comma));
            if (!item.empty())
                listed.emplace_back(item);
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
    }
    auto dropped = [&](std::string_view name) {
        for (const auto n : kNeverDropped)
            if (equalsNoCase(name, n))
                return false;
        for (const auto n : kHopByHop)
            if (equalsNoCase(name, n))
                return true;
        return std::any_of(listed.begin(), listed.end(), [&](const std::string &l) { return equalsNoCase(name, l); });
    };

    std::string &out = r.forward;
    out.reserve(end + 64);
    out.append(method).append(" ");
    if (path.empty() || path.front() == '?')
        out.append("/");
    out.append(path).append(" ").append(version).append("\r\n");
    out.append("Host: ").append(authority).append("\r\n");
    for (const auto &h : headers)
        if (!dropped(h.name))
            out.append(h.line).append("\r\n");
    out.append("Connection: close\r\n\r\n");
    r.status = Parse::Ok;
    return r;
}

std::string response(int status)
{
    if (status == 200)
        return "HTTP/1.1 200 Connection established\r\n\r\n";
    const char *reason = "Internal Server Error";
    switch (status) {
    case 400:
        reason = "Bad Request";
        break;
    case 403:
        reason = "Forbidden";
        break;
    case 431:
        reason = "Request Header Fields Too Large";
        break;
    case 502:
        reason = "Bad Gateway";
        break;
    case 505:
        reason = "HTTP Version Not Supported";
        break;
    default:
        status = 500;
        break;
    }
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace tarnfly::tunnel::http
