#pragma once

// The exported symbols of TarnflyBase besides its two classes.

#include "tarnfly/base/Export.h"
#include "tarnfly/base/GlobalConfig.h"
#include "tarnfly/base/VPNManager.h"

extern "C" {
TARNFLY_BASE_EXPORT extern const double TarnflyBaseVersionNumber;
TARNFLY_BASE_EXPORT extern const unsigned char TarnflyBaseVersionString[];
}
