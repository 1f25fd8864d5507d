// The node list's converters at the edges of their ranges, in both languages.

#include "config/LocaleString.h"
#include "config/NoteConvert.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// One row of the speed table: a latency in milliseconds, the text expected in English and in
// Chinese, and the ARGB colour expected for it.
struct SpeedCase {
    int speed;
    const char *en;
    const char *zh;
    QRgb colour;
};
// Lets gtest name a failing row by its speed alone instead of dumping the struct's bytes.
void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.speed; }

// Rows sit on each side of every threshold (-1/0/1, 100/101, 200/201), so a shifted comparison in
// the converter fails a row. Only negative speeds give the timeout text.
const SpeedCase kSpeeds[] = {
    {-100, "TimeOut", "超时", 0xFFC62828},
    {-1, "TimeOut", "超时", 0xFFC62828},
    {0, "-", "-", 0xFF7A7A7A}, // not measured, or a round trip too short to tell
    {1, "1 ms", "1 ms", 0xFF2E7D32},
    {100, "100 ms", "100 ms", 0xFF2E7D32},
    {101, "101 ms", "101 ms", 0xFFFB8C00},
    {200, "200 ms", "200 ms", 0xFFFB8C00},
    {201, "201 ms", "201 ms", 0xFFE65100},
    {333, "333 ms", "333 ms", 0xFFE65100},
};

class NoteConvertSpeed : public ::testing::TestWithParam<SpeedCase> {
protected:
    // The translator is installed for each test and removed again in TearDown, so no other test
    // runs under it.
    void SetUp() override { QCoreApplication::installTranslator(&translator); }
    void TearDown() override { QCoreApplication::removeTranslator(&translator); }
    LocaleString translator{QStringLiteral("https://web.tarnfly.test"), nullptr};
};

} // namespace

TEST_P(NoteConvertSpeed, TextAndColour)
{
    const SpeedCase &c = GetParam();
    NodeLink node;
    node.speed = c.speed;
    // The locale is switched on the same installed translator between the two checks, so
    // speedToString has to pick up the current translation on every call.
    translator.setLocaleName(QStringLiteral("en_US"));
    EXPECT_EQ(NoteConvert::speedToString(node), QString::fromUtf8(c.en));
    translator.setLocaleName(QStringLiteral("zh_CN"));
    EXPECT_EQ(NoteConvert::speedToString(node), QString::fromUtf8(c.zh));
    // The colour is checked only once because it does not depend on the language.
    EXPECT_EQ(NoteConvert::speedColor(node), c.colour);
    // QML's colour is the same ARGB value.
    EXPECT_EQ(NoteConvertQml().speedColor(c.speed).rgba(), c.colour);
}

INSTANTIATE_TEST_SUITE_P(Edges, NoteConvertSpeed, ::testing::ValuesIn(kSpeeds));

TEST(NoteConvert, NodeType)
{
    struct Case {
        std::optional<int> type;
        int qmlType; // how QML passes it: absent as a negative number
        const char *text;
    };
    // Types 0, 1 and 5 and an absent type all read "Free"; of these rows, only 4 reads "VIP".
    const Case cases[] = {
        {4, 4, "VIP"}, {1, 1, "Free"}, {0, 0, "Free"}, {5, 5, "Free"}, {std::nullopt, -1, "Free"},
    };
    for (const Case &c : cases) {
        NodeLink node;
        node.nodeType = c.type;
        EXPECT_EQ(NoteConvert::nodeTypeToString(node), c.text) << c.qmlType;
        EXPECT_EQ(NoteConvertQml().nodeTypeToString(c.qmlType), c.text) << c.qmlType;
    }
}
