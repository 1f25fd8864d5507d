#pragma once

// The SOCKS5 wire format (RFC 1928) as plain functions over bytes: no sockets here, so
// the parsers can be fuzzed on their own. The address part (type, address, port) is the
// same bytes the Shadowsocks header carries in front of a connection or a datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnfly::tunnel::socks5 {

enum class AddressType : uint8_t { IPv4 = 1, Domain = 3, IPv6 = 4 };
enum class Command : uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };

enum Reply : uint8_t {
    Succeeded = 0,
    GeneralFailure = 1,
    NotAllowed = 2,
    NetworkUnreachable = 3,
    HostUnreachable = 4,
    ConnectionRefused = 5,
    TtlExpired = 6,
    CommandNotSupported = 7,
    AddressTypeNotSupported = 8,
};

struct Address {
    AddressType type = AddressType::IPv4;
    std::array<uint8_t, 16> ip{}; // 4 bytes used for IPv4
    std::string domain;           // 1..255 bytes for a name
    uint16_t port = 0;

    // The printable host: dotted IPv4, IPv6 text, or the name as sent.
    std::string host() const;
};

enum class Parse { NeedMore, Bad, Ok };

// Client greeting: VER NMETHODS METHODS. ok with noAuth telling whether method 0 is offered.
struct Greeting {
    Parse status = Parse::NeedMore;
    size_t consumed = 0;
    bool noAuth = false;
};
Greeting parseGreeting(const uint8_t *data, size_t length);

// Address part: ATYP ADDR PORT. A name of length 0 is refused.
struct AddressParse {
    Parse status = Parse::NeedMore;
    size_t consumed = 0;
    Address address;
};
AddressParse parseAddress(const uint8_t *data, size_t length);

// Request: VER CMD RSV ATYP ADDR PORT. `badCommand`/`badAddressType` say which reply fits a
// refusal.
struct Request {
    Parse status = Parse::NeedMore;
    size_t consumed = 0;
    Command command = Command::Connect;
    Address address;
    Reply refusal = GeneralFailure;
};
Request parseRequest(const uint8_t *data, size_t length);

// UDP relay header: RSV RSV FRAG ATYP ADDR PORT DATA. Fragments (FRAG != 0) are refused.
struct UdpHeader {
    Parse status = Parse::Bad;
    size_t consumed = 0; // where the payload starts
    Address address;
};
UdpHeader parseUdpHeader(const uint8_t *data, size_t length);

// The target as the route decision and the connector take it: a name that the system's
// resolver would read as an address (any IPv6 text; IPv4 in every form inet_aton takes,
// such as "10.1", "0x0a.1.2.3", "012.1.2.3" or "167838211") becomes that address, so
// address rules hold for it and the node is given the address, not a text it reads its
// own way; a name loses its trailing dots.
Address canonical(const Address &address);

// Writes the address part into out (at most 262 bytes); returns its length.
size_t writeAddress(const Address &address, uint8_t *out);
constexpr size_t kMaxAddressLength = 1 + 1 + 255 + 2;

} // namespace tarnfly::tunnel::socks5
