/*
 * Reads DNS responses within the message's own bounds. readName follows labels and compression
 * pointers, and parseAnswer uses it for the single question's name and to skip each answer
 * record's owner name. Class IN records of type A (4 bytes) or AAAA (16 bytes) are kept, along
 * with the smallest TTL among them.
 */
#include "DnsMessage.h"

#include <algorithm>
#include <cstring>

namespace tarnfly::tunnel::dns {

namespace {

// Big-endian reads, as DNS fields are in network order.
uint16_t u16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t u32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads the name at `at`; `next` is where the record goes on (after the name's first
// pointer or its end). False on anything malformed.
bool readName(const uint8_t *d, size_t n, size_t at, std::string *out, size_t &next)
{
    // `jumped` keeps `next` at the end of the first pointer, where the record itself goes on.
    bool jumped = false;
    int jumps = 0;
    size_t total = 0;
    for (;;) {
        if (at >= n)
            return false;
        const uint8_t len = d[at];
        // A pointer has its top two bits set and a 14-bit offset: bytes c0 0c jump to 12. The
        // 64-jump cap ends pointer loops.
        if ((len & 0xc0) == 0xc0) {
            if (at + 1 >= n || ++jumps > 64)
                return false;
            if (!jumped)
                next = at + 2;
            jumped = true;
            at = size_t(len & 0x3f) << 8 | d[at + 1];
            continue;
        }
        // Label types 0x40 and 0x80 are refused.
        if (len & 0xc0)
            return false;
        if (len == 0) {
            if (!jumped)
                next = at + 1;
            return true;
        }
        if (at + 1 + len > n)
            return false;
        total += len + 1;
        if (total > 255)
            return false;
        if (out) {
            if (!out->empty())
                out->push_back('.');
            for (size_t i = 0; i < len; ++i) {
                // Only ASCII upper case is lowered; other bytes are copied as they are.
                char c = char(d[at + 1 + i]);
                if (c >= 'A' && c <= 'Z')
                    c = char(c - 'A' + 'a');
                out->push_back(c);
            }
        }
        at += 1 + len;
    }
}

} // namespace

bool isQuery(const uint8_t *data, size_t length) { return length >= 12 && (data[2] & 0x80) == 0; }

std::optional<Answer> parseAnswer(const uint8_t *d, size_t n)
{
    // The QR bit (0x80 of byte 2) must be set: only responses are read.
    if (n < 12 || (d[2] & 0x80) == 0)
        return std::nullopt;
    Answer a;
    a.id = u16(d);
    const uint16_t questions = u16(d + 4), answers = u16(d + 6);
    if (questions != 1)
        return std::nullopt;
    size_t at = 12;
    // `at` moves past the name, and then 4 more bytes skip QTYPE and QCLASS.
    if (!readName(d, n, at, &a.name, at) || at + 4 > n)
        return std::nullopt;
    at += 4;
    bool first = true;
    for (uint16_t i = 0; i < answers; ++i) {
        if (!readName(d, n, at, nullptr, at) || at + 10 > n)
            return std::nullopt;
        const uint16_t type = u16(d + at), cls = u16(d + at + 2);
        const uint32_t ttl = u32(d + at + 4);
        const uint16_t rdlength = u16(d + at + 8);
        at += 10;
        if (at + rdlength > n)
            return std::nullopt;
        // Records of other types or sizes are skipped and do not affect the TTL; with no address
        // records the TTL stays 0.
        if (cls == 1 && type == 1 && rdlength == 4) {
            std::array<uint8_t, 4> v{};
            std::memcpy(v.data(), d + at, 4);
            a.v4.push_back(v);
        } else if (cls == 1 && type == 28 && rdlength == 16) {
            std::array<uint8_t, 16> v{};
            std::memcpy(v.data(), d + at, 16);
            a.v6.push_back(v);
        } else {
            at += rdlength;
            continue;
        }
        a.ttl = first ? ttl : std::min(a.ttl, ttl);
        first = false;
        at += rdlength;
    }
    return a;
}

} // namespace tarnfly::tunnel::dns
