/*
 * Checks how platform settings and scale factors are derived. The numeric platform code and top
 * band height come from the detected system, and init fills the version from the build tree.
 * DesignUnits turns a window size into width, height and font factors. It emits changed when the
 * size changes and keeps its last factors when the size is zero.
 */
#include "config/DesignUnits.h"
#include "config/PlatformConfig.h"

#include "TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

TEST(PlatformConfig, CodesAndBandBySystem)
{
    using S = PlatformConfig::System;
    struct Case {
        S system;
        int code;
        double band;
    };
    // Windows alone gets code 3 and a 10.0 band; every other system gets code 4 and 26.0.
    for (const Case &c : {Case{S::Windows, 3, 10.0}, Case{S::MacOS, 4, 26.0}, Case{S::Linux, 4, 26.0},
                          Case{S::Other, 4, 26.0}}) {
        EXPECT_EQ(PlatformConfig::platformCodeFor(c.system), c.code);
        EXPECT_EQ(PlatformConfig::topHeightFor(c.system), c.band);
    }
    EXPECT_EQ(PlatformConfig::instance().platformCode(), 4); // built and run on Linux
}

TEST(PlatformConfig, InitFillsVersionFromTheBuild)
{
    PlatformConfig &p = PlatformConfig::instance();
    // testsupport::run waits for what init returns, so the version is read only after it has been
    // filled.
    testsupport::run(p.init());
    EXPECT_TRUE(p.hasVersion());
    const testsupport::ProjectVersion project = testsupport::projectVersion();
    ASSERT_FALSE(project.name.isEmpty()) << "the build tree's CMake cache names the version";
    EXPECT_EQ(p.versionName(), project.name);
    EXPECT_EQ(p.versionCode(), project.code);
    bool isNumber = false;
    // Parsing as a long long catches a code that cannot be compared numerically.
    p.versionCode().toLongLong(&isNumber);
    EXPECT_TRUE(isNumber) << "the version code is compared as a decimal integer";
}

TEST(DesignUnits, FactorsFromWindowSize)
{
    struct Case {
        double w, h, fw, fh, ff;
    };
    // The expected values fit width/720 and height/max(h,700)/500, with the font factor the
    // smaller of the two: 1440x200 gives 2.0, 700/500=1.4 and 1.4.
    const Case cases[] = {
        {720, 500, 1.0, 1.4, 1.0},   // lower than 700 counts as 700
        {1440, 1000, 2.0, 2.0, 2.0},
        {720, 700, 1.0, 1.4, 1.0},
        {360, 1400, 0.5, 2.8, 0.5},
        {1440, 200, 2.0, 1.4, 1.4},
    };
    for (const Case &c : cases) {
        const auto f = DesignUnits::factorsFor(c.w, c.h);
        EXPECT_DOUBLE_EQ(f.width, c.fw) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(f.height, c.fh) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(f.font, c.ff) << c.w << "x" << c.h;
    }
    DesignUnits units;
    QSignalSpy changed(&units, &DesignUnits::changed);
    units.setWindowSize(1440, 1000);
    // A single setWindowSize call emits changed exactly once.
    EXPECT_EQ(changed.count(), 1);
    // w and sp multiply by the width and font factors, both 2.0 at 1440x1000.
    EXPECT_DOUBLE_EQ(units.w(10), 20);
    EXPECT_DOUBLE_EQ(units.sp(12), 24);
    units.setWindowSize(0, 0); // a window being torn down keeps the last scale
    EXPECT_DOUBLE_EQ(units.h(10), 20);
}
