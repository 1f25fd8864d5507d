// Qt Test executables bring their own main (QTEST_MAIN); this object, linked into each of
// them, isolates the process from the user's settings and folders before that main runs.
#include "Hermetic.h"

#include <QtGlobal>

namespace {
void isolate() { testsupport::isolateFromUser(); }
} // namespace
Q_CONSTRUCTOR_FUNCTION(isolate)
