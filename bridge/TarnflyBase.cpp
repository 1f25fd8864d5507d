#include "tarnfly/base/TarnflyBase.h"

// The declarations in the header carry the export; the definitions only give the values.
extern "C" {
const double TarnflyBaseVersionNumber = 1.0;
// The "what" string the build stamps into the library: program, build project, "-1".
const unsigned char TarnflyBaseVersionString[] = "@(#)PROGRAM:TarnflyBase  PROJECT:" TARNFLY_BASE_PROJECT "-1\n";
}
