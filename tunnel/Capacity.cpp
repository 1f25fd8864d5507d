#include "Capacity.h"

#include <algorithm>
#include <thread>

namespace tarnfly::tunnel {

unsigned loopCount(int configured)
{
    if (configured > 0)
        return unsigned(configured);
    return std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
}

size_t sessionCap(uint64_t descriptors, uint64_t memoryBytes, unsigned loops, uint64_t perConnection)
{
    // Each loop holds a listener, an epoll and an eventfd; the statistics, the standard
    // streams and the look-ups a few more; UDP associations hold up to four more each, for
    // which a 128th of the limit is kept.
    const uint64_t reserve = 64 + 4 * uint64_t(loops) + descriptors / 128;
    const uint64_t byDescriptors = descriptors > reserve ? (descriptors - reserve) / 2 : 1;
    const uint64_t byMemory = memoryBytes / std::max<uint64_t>(perConnection, 1);
    return size_t(std::max<uint64_t>(std::min(byDescriptors, byMemory), 1));
}

} // namespace tarnfly::tunnel
