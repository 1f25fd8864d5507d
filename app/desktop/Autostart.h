#pragma once

// Start on login: an entry in the user's XDG autostart folder
// ($XDG_CONFIG_HOME/autostart/tarnfly-speed.desktop) that the session starts at login.
#include <QString>

namespace autostart {

// The entry's path.
QString entryPath();

// Writes the entry starting `program` (an absolute path); empty on success, else why not.
QString enable(const QString &program);
// Removes the entry; empty on success (also when there was none), else why not.
QString disable();
// Whether the entry is there.
bool enabled();

// `program` quoted for a desktop entry's Exec key.
QString execQuoted(const QString &program);

} // namespace autostart
