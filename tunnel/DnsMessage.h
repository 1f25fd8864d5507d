#pragma once

// Just enough of a DNS message to keep a name for every address an answer hands out:
// the question's name and the A and AAAA records of the answer section. Outside input,
// read within bounds (names of at most 255 bytes, 64 compression jumps, the message's
// own length).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnfly::tunnel::dns {

struct Answer {
    uint16_t id = 0;
    std::string name; // the question's name, lower case, no trailing dot
    std::vector<std::array<uint8_t, 4>> v4;
    std::vector<std::array<uint8_t, 16>> v6;
    uint32_t ttl = 0; // the smallest of the address records
};

// None when it is not a well-formed response with one question.
std::optional<Answer> parseAnswer(const uint8_t *data, size_t length);

// A query's id (first two bytes) and whether it looks like a query at all.
bool isQuery(const uint8_t *data, size_t length);

} // namespace tarnfly::tunnel::dns
