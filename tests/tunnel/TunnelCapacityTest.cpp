// How much the tunnel takes on: its event loops and the connections it holds at once.
#include "Capacity.h"
#include "Config.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tarnfly::tunnel;

// Checks sessionCap against worked rows, then checks that the cap never falls as descriptors rise.
TEST(Capacity, ConnectionCapFollowsTheDescriptorsAndTheMemory)
{
    // kPer is the memory taken by one connection, so a memory cap is memory / kPer.
    constexpr uint64_t kGiB = 1ull << 30, kPer = 70000;
    struct Case {
        uint64_t descriptors, memory;
        unsigned loops;
        size_t cap;
    } cases[] = {
        // Two descriptors a connection, less 64 + 4 a loop + a 128th of the limit.
        {1024, 4 * kGiB, 1, (1024 - 64 - 4 - 8) / 2},
        {20000, 4 * kGiB, 8, (20000 - 64 - 32 - 156) / 2},
        {1048576, 4 * kGiB, 8, size_t(4 * kGiB / kPer)}, // memory decides
        {65536, 100 * kPer, 4, 100},
        {10, 4 * kGiB, 1, 1}, // never none
        {1048576, 0, 1, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sessionCap(c.descriptors, c.memory, c.loops, kPer), c.cap) << c.descriptors << " " << c.memory;
    // More descriptors never mean fewer connections.
    size_t last = 0;
    // Steps of 97 from 64 up to 100000 with ample memory, so only the descriptor term changes.
    for (uint64_t d = 64; d < 100000; d += 97) {
        const size_t cap = sessionCap(d, 64 * kGiB, 8, kPer);
        EXPECT_GE(cap, last) << d;
        last = cap;
    }
}

// A nonzero setting is used as given; 0 means the core count, at least 1 and at most 64.
TEST(Capacity, LoopsAreTheSettingOrTheCores)
{
    EXPECT_EQ(loopCount(3), 3u);
    EXPECT_EQ(loopCount(1), 1u);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(loopCount(0), std::min(cores, 64u));
}

TEST(Capacity, ThreadsSettingIsReadAndBounded)
{
    const std::string base = R"({"password":"p","method":"aes-256-cfb","client_settings":{"server":"1.2.3.4","server_port":8388}})";
    // Drops base's closing brace and adds "threads" to the top-level object.
    const auto with = [&](const std::string &threads) {
        return base.substr(0, base.size() - 1) + R"(,"threads":)" + threads + "}";
    };
    const auto plain = parseConfig(base, "/c");
    ASSERT_TRUE(plain.config) << plain.error;
    EXPECT_EQ(plain.config->threads, 0);
    struct Case {
        std::string value;
        int threads; // -1: refused
    } cases[] = {{"0", 0}, {"1", 1}, {"8", 8}, {"256", 256}, {"257", -1}, {"-1", -1}, {"\"many\"", -1}};
    for (const auto &c : cases) {
        const auto r = parseConfig(with(c.value), "/c");
        if (c.threads < 0) {
            EXPECT_FALSE(r.config) << c.value;
            EXPECT_NE(r.error.find("threads"), std::string::npos) << r.error;
        } else {
            ASSERT_TRUE(r.config) << c.value << ": " << r.error;
            EXPECT_EQ(r.config->threads, c.threads);
        }
    }
}
