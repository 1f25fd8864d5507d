#include "tarnfly/LinkState.h"

#include <QMetaEnum>

#include <gtest/gtest.h>

namespace {

using tarnfly::Link;

// The words of the host channel, each with its state: both directions.
TEST(LinkState, EachChannelWordNamesOneState)
{
    const struct {
        const char *word;
        Link::State state;
    } rows[] = {{"closed", Link::State::Closed},
                {"opening", Link::State::Opening},
                {"opened", Link::State::Opened},
                {"closing", Link::State::Closing}};
    for (const auto &row : rows) {
        EXPECT_EQ(Link::fromText(QString::fromLatin1(row.word)), row.state) << row.word;
        EXPECT_EQ(Link::toText(row.state), QLatin1String(row.word)) << row.word;
    }
}

TEST(LinkState, AnyOtherTextIsUnknown)
{
    for (const char *word : {"", "Opened", "CLOSED", " opened", "opened ", "error", "error:gone", "connecting", "0"})
        EXPECT_EQ(Link::fromText(QString::fromLatin1(word)), Link::State::Unknown) << '"' << word << '"';
    EXPECT_EQ(Link::toText(Link::State::Unknown), QString()) << "Unknown is never sent";
}

// Every state but Unknown has its word, and reading the word gives the state back: a state
// added to the enum without a word fails here.
TEST(LinkState, EveryStateButUnknownRoundTrips)
{
    const QMetaEnum meta = QMetaEnum::fromType<Link::State>();
    ASSERT_GE(meta.keyCount(), 5);
    for (int i = 0; i < meta.keyCount(); ++i) {
        const auto state = static_cast<Link::State>(meta.value(i));
        if (state == Link::State::Unknown)
            continue;
        const QString word = Link::toText(state);
        EXPECT_FALSE(word.isEmpty()) << meta.key(i);
        EXPECT_EQ(Link::fromText(word), state) << meta.key(i);
    }
    EXPECT_STREQ(meta.valueToKey(int(Link::State::Opened)), "Opened") << "the names QML reads";
}

} // namespace
