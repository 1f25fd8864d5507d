/*
 * Parses and writes the SOCKS5 byte layouts. Each parser returns NeedMore when the bytes so far
 * are a valid prefix, Bad when no further bytes could make them valid, or Ok together with the
 * number of bytes it used. parseRequest and parseUdpHeader both pass the part from ATYP onward to
 * parseAddress, so addresses and ports are checked in one place, and writeAddress emits that same
 * layout. canonical turns a name that the system resolver would read as a literal address into
 * that address.
 */
#include "Socks5.h"

#include <arpa/inet.h>

#include <cstring>

namespace tarnfly::tunnel::socks5 {

// A domain address leaves the switch and returns the stored name.
std::string Address::host() const
{
    char text[INET6_ADDRSTRLEN] = {};
    switch (type) {
    case AddressType::IPv4:
        ::inet_ntop(AF_INET, ip.data(), text, sizeof text);
        return text;
    case AddressType::IPv6:
        ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
        return text;
    case AddressType::Domain:
        break;
    }
    return domain;
}

Greeting parseGreeting(const uint8_t *data, size_t length)
{
    Greeting g;
    // With fewer than two bytes the status stays NeedMore, because the method count is not yet
    // known.
    if (length < 2)
        return g;
    // A version other than 5, or zero methods, is Bad at once, since no later byte can fix it.
    if (data[0] != 5 || data[1] == 0) {
        g.status = Parse::Bad;
        return g;
    }
    const size_t n = data[1];
    if (length < 2 + n)
        return g;
    // noAuth is true if any offered method is 0. The greeting is still Ok without it, and refusing
    // it is left to the caller.
    for (size_t i = 0; i < n; ++i)
        g.noAuth = g.noAuth || data[2 + i] == 0;
    g.consumed = 2 + n;
    g.status = Parse::Ok;
    return g;
}

AddressParse parseAddress(const uint8_t *data, size_t length)
{
    AddressParse a;
    if (length < 1)
        return a;
    size_t need = 0;
    switch (data[0]) {
    case 1:
        a.address.type = AddressType::IPv4;
        // One type byte, four address bytes and two port bytes make 7 bytes.
        need = 1 + 4 + 2;
        if (length < need)
            return a;
        std::memcpy(a.address.ip.data(), data + 1, 4);
        break;
    case 4:
        a.address.type = AddressType::IPv6;
        need = 1 + 16 + 2;
        if (length < need)
            return a;
        std::memcpy(a.address.ip.data(), data + 1, 16);
        break;
    case 3: {
        a.address.type = AddressType::Domain;
        // The name's length byte must be present before the total length can be worked out.
        if (length < 2)
            return a;
        const size_t n = data[1];
        if (n == 0) {
            a.status = Parse::Bad;
            return a;
        }
        // Type, length byte, name and port: a 10-byte name needs 14 bytes.
        need = 2 + n + 2;
        if (length < need)
            return a;
        a.address.domain.assign(reinterpret_cast<const char *>(data + 2), n);
        // A name with a NUL or a control byte is no host name; refusing it keeps such
        // bytes out of resolvers, logs and pattern matching.
        for (const char c : a.address.domain)
            if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
                a.status = Parse::Bad;
                return a;
            }
        break;
    }
    default:
        a.status = Parse::Bad;
        return a;
    }
    // The port is always the last two bytes of the part, big-endian: 0x1F 0x90 gives 8080.
    a.address.port = uint16_t((data[need - 2] << 8) | data[need - 1]);
    a.consumed = need;
    a.status = Parse::Ok;
    return a;
}

Request parseRequest(const uint8_t *data, size_t length)
{
    Request r;
    if (length < 4)
        return r;
    // Byte 2 is reserved and must be zero.
    if (data[0] != 5 || data[2] != 0) {
        r.status = Parse::Bad;
        return r;
    }
    // An unknown command sets refusal so the caller can answer with the fitting reply code instead
    // of a general failure.
    if (data[1] < 1 || data[1] > 3) {
        r.status = Parse::Bad;
        r.refusal = CommandNotSupported;
        return r;
    }
    r.command = Command(data[1]);
    // The type is checked here, before parseAddress, so refusal can name the address type;
    // parseAddress itself would only report Bad.
    if (data[3] != 1 && data[3] != 3 && data[3] != 4) {
        r.status = Parse::Bad;
        r.refusal = AddressTypeNotSupported;
        return r;
    }
    const AddressParse a = parseAddress(data + 3, length - 3);
    r.status = a.status;
    if (a.status != Parse::Ok)
        return r;
    r.address = a.address;
    // The address starts at the ATYP byte, so the three header bytes before it are added to the
    // count.
    r.consumed = 3 + a.consumed;
    return r;
}

UdpHeader parseUdpHeader(const uint8_t *data, size_t length)
{
    UdpHeader h;
    // A datagram arrives whole, so a short or fragmented one is never NeedMore; the default status
    // of Bad refuses it.
    if (length < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0)
        return h;
    const AddressParse a = parseAddress(data + 3, length - 3);
    if (a.status != Parse::Ok)
        return h;
    h.status = Parse::Ok;
    h.address = a.address;
    h.consumed = 3 + a.consumed;
    return h;
}

size_t writeAddress(const Address &address, uint8_t *out)
{
    size_t n = 0;
    out[n++] = uint8_t(address.type);
    switch (address.type) {
    case AddressType::IPv4:
        std::memcpy(out + n, address.ip.data(), 4);
        n += 4;
        break;
    case AddressType::IPv6:
        std::memcpy(out + n, address.ip.data(), 16);
        n += 16;
        break;
    case AddressType::Domain: {
        // out is not bounds-checked and needs room for kMaxAddressLength bytes. A name longer than
        // 255 is cut to 255 so that the length byte stays true.
        const size_t len = std::min<size_t>(address.domain.size(), 255);
        out[n++] = uint8_t(len);
        std::memcpy(out + n, address.domain.data(), len);
        n += len;
        break;
    }
    }
    out[n++] = uint8_t(address.port >> 8);
    out[n++] = uint8_t(address.port & 0xff);
    return n;
}

Address canonical(const Address &address)
{
    if (address.type != AddressType::Domain)
        return address;
    Address out = address;
    std::string name = address.domain;
    // Trailing dots are dropped, so "a.b." and "a.b" become the same name.
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    // inet_aton also takes what follows a space; only the characters of a number count.
    const bool numeric = !name.empty() && name.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos;
    in_addr v4{};
    // The in_addr from inet_aton is already in network order and is copied as it is.
    if (numeric && ::inet_aton(name.c_str(), &v4) == 1) {
        out.type = AddressType::IPv4;
        std::memcpy(out.ip.data(), &v4, 4);
        out.domain.clear();
        return out;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        out.type = AddressType::IPv6;
        std::memcpy(out.ip.data(), &v6, 16);
        out.domain.clear();
        return out;
    }
    // A name made only of dots strips to empty, and the original name is kept in that case.
    if (!name.empty())
        out.domain = name;
    return out;
}

} // namespace tarnfly::tunnel::socks5
