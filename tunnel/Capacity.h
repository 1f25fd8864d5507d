#pragma once

// How much the tunnel takes on: the event loops to run and the connections to hold at once.

#include <cstddef>
#include <cstdint>

namespace tarnfly::tunnel {

// The event loops to run: `configured` when set (1..256), else one per core (at most 64).
unsigned loopCount(int configured);

// How many connections fit: two descriptors each within `descriptors` (less a reserve for
// the loops' own descriptors and UDP associations), and `memoryBytes` at `perConnection`
// bytes each. Never less than one.
size_t sessionCap(uint64_t descriptors, uint64_t memoryBytes, unsigned loops, uint64_t perConnection);

} // namespace tarnfly::tunnel
