#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace testsupport {

// Cuts a test process off from the user it runs as: nothing of the user's own settings
// file, TARNFLY_* variables, preferences or caches can change a result, and nothing a
// test writes lands in the user's folders.
//
// Pins TARNFLY_CONFIG to an empty file of the process's own, drops every other TARNFLY_*
// variable except those the test's registration sets on purpose (named in
// TARNFLY_TEST_KEEP by tarnfly_add_gtest) and the build/source paths, points HOME and the
// XDG_* folders at a private temporary folder, and reloads the process settings. Call it
// first in main(), before any Qt application object exists. Children a test starts
// inherit the result.
void isolateFromUser();

// The folder isolateFromUser() made (empty before it ran).
QString privateRoot();

// A QTemporaryDir template below the private root (the system's temporary folder before
// isolateFromUser() ran), so a test's folders go with the process's own at exit even when
// the object holding them is never destroyed.
QString privateTemplate(const QString &name);

// An environment for a child process a test starts (the provider stand-in, a host or a
// tunnel program): the current, already isolated environment with HOME, the XDG_* folders
// and TARNFLY_CONFIG moved below `root`, so the child neither reads the user's files nor
// shares the test's own.
QProcessEnvironment childEnvironment(const QString &root);

} // namespace testsupport
