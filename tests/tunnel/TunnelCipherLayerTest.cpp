// The cipher layer between the relay and the node: it never lets bytes out unenciphered.
#include "CipherStream.h"

#include <gtest/gtest.h>

using namespace tarnfly::tunnel;

TEST(CipherLayer, ACipherThatCannotBeSetUpSendsNothing)
{
    // A method the library cannot make (a provider missing at run time looks the same):
    // nothing may go out, least of all the plaintext.
    const CipherInfo missing{"no-such-cipher-128-cfb", 16, 16};
    const std::vector<uint8_t> key(16, 7);
    CipherStream stream(missing, key);
    EXPECT_FALSE(stream.start());
    std::vector<uint8_t> data(32, 'p');
    uint8_t *wire = data.data();
    size_t wireLength = data.size();
    EXPECT_FALSE(stream.seal(wire, wireLength));
    std::vector<uint8_t> out(16 + data.size());
    EXPECT_EQ(sealDatagram(missing, key, data.data(), data.size(), out.data()), 0u);
    EXPECT_FALSE(openDatagram(missing, key, out.data(), out.size()));
    uint8_t *p = data.data();
    size_t n = data.size();
    EXPECT_EQ(stream.open(p, n), CipherStream::Opened::Failed);
}
