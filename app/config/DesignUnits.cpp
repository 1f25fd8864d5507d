/*
 * Turns window sizes into the three design-unit factors and notifies bound QML only when the width
 * or height factor really changes.
 */
#include "config/DesignUnits.h"

#include <algorithm>

DesignUnits::Factors DesignUnits::factorsFor(double windowWidth, double windowHeight)
{
    const double w = windowWidth / kDesignWidth;
    // A 1440 x 600 window gives width 2.0 and height max(600, 700)/500 = 1.4, so fonts take 1.4.
    const double h = std::max(windowHeight, kMinWindowHeight) / kDesignHeight;
    return {w, h, std::min(w, h)};
}

void DesignUnits::setWindowSize(double width, double height)
{
    if (width <= 0 || height <= 0)
        return;
    const Factors f = factorsFor(width, height);
    if (f.width == factors_.width && f.height == factors_.height)
        return;
    factors_ = f;
    Q_EMIT changed();
}
