#include "config/LocaleString.h"
#include "utils/ConvertUtils.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace {

struct BytesCase {
    qint64 bytes;
    int decimals;
    const char *expected;
};
void PrintTo(const BytesCase &c, std::ostream *os) { *os << c.bytes << " with " << c.decimals; }

constexpr qint64 KiB = 1024;

class FormatBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(FormatBytes, ReadsAsOnScreen)
{
    const BytesCase &c = GetParam();
    EXPECT_EQ(ConvertUtils::formatBytes(c.bytes, c.decimals).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(AccountPage, FormatBytes,
                         testing::Values(BytesCase{0, 2, "0 B"}, BytesCase{-5, 2, "0 B"},
                                         BytesCase{std::numeric_limits<qint64>::min(), 2, "0 B"},
                                         BytesCase{1, 2, "1.00 B"}, BytesCase{1023, 2, "1023.00 B"},
                                         BytesCase{1024, 2, "1.00 KB"}, BytesCase{1536, 2, "1.50 KB"},
                                         BytesCase{1000000, 2, "976.56 KB"},
                                         // The unit is chosen before rounding.
                                         BytesCase{KiB * KiB - 1, 2, "1024.00 KB"},
                                         BytesCase{KiB * KiB, 2, "1.00 MB"},
                                         BytesCase{5 * KiB * KiB * KiB, 2, "5.00 GB"},
                                         // 1.005 is not exact in binary: it lies below the tie.
                                         BytesCase{1029, 2, "1.00 KB"},
                                         BytesCase{std::numeric_limits<qint64>::max(), 2, "8.00 EB"}));

INSTANTIATE_TEST_SUITE_P(TrafficPanel, FormatBytes,
                         testing::Values(BytesCase{1280, 1, "1.3 KB"}, // 1.25: an exact tie rounds up
                                         BytesCase{1000000, 1, "976.6 KB"}, BytesCase{0, 1, "0 B"},
                                         BytesCase{1126, 1, "1.1 KB"},
                                         BytesCase{2 * KiB - 1, 1, "2.0 KB"}, // carry through the point
                                         BytesCase{1023, 1, "1023.0 B"}));

INSTANTIATE_TEST_SUITE_P(OtherDecimals, FormatBytes,
                         testing::Values(BytesCase{1536, 0, "2 KB"}, // 1.5: tie, up
                                         BytesCase{1280, 0, "1 KB"}, BytesCase{KiB * KiB - 1, 0, "1024 KB"},
                                         BytesCase{1536, 4, "1.5000 KB"}, BytesCase{1536, -3, "2 KB"},
                                         BytesCase{0, 0, "0 B"},
                                         // a wild count is held at 20 digits
                                         BytesCase{1536, 2147483647, "1.50000000000000000000 KB"}));

// Exact powers land on their own unit although the unit comes from a floating logarithm,
// and the count one below stays on the unit under it as far as a double logarithm can
// tell the two apart: up to 1024^4. From 1024^5 on, ln(n - 1) and ln(n) are the same
// double, so one byte short of a PB reads "1.00 PB" (the logarithm rule, kept as it is).
TEST(FormatBytesPowers, EachPowerOf1024OnItsOwnUnit)
{
    const char *units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    for (int i = 1; i <= 6; ++i) {
        const qint64 power = qint64(1) << (10 * i);
        EXPECT_EQ(ConvertUtils::formatBytes(power, 2), QStringLiteral("1.00 ") + QLatin1String(units[i])) << i;
        if (i >= 5) {
            EXPECT_EQ(ConvertUtils::formatBytes(power - 1, 2), QStringLiteral("1.00 ") + QLatin1String(units[i])) << i;
            continue;
        }
        EXPECT_TRUE(ConvertUtils::formatBytes(power - 1, 2).endsWith(QLatin1Char(' ') + QLatin1String(units[i - 1])))
            << i << ": " << ConvertUtils::formatBytes(power - 1, 2).toStdString();
    }
}

TEST(AccountTypeConvert, NamesEachUserTypeInBothLanguages)
{
    LocaleString translator(QStringLiteral("https://web.test"), nullptr);
    QCoreApplication::installTranslator(&translator);
    const struct {
        int userType;
        const char *en, *zh;
    } cases[] = {
        {0, "Visitor", "游客"},  {1, "Member", "会员"},  {2, "VIP Member", "VIP会员"},
        {3, "Visitor", "游客"},  {-1, "Visitor", "游客"},
    };
    for (const auto &c : cases) {
        translator.setLocaleName(QStringLiteral("en_US"));
        EXPECT_EQ(AccountTypeConvert::userTypeToString(c.userType), QString::fromUtf8(c.en)) << c.userType;
        translator.setLocaleName(QStringLiteral("zh_CH"));
        EXPECT_EQ(AccountTypeConvert::userTypeToString(c.userType), QString::fromUtf8(c.zh)) << c.userType;
    }
    QCoreApplication::removeTranslator(&translator);
}

} // namespace
