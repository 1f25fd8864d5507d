#pragma once

#include "config/Sentence.h"

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>

// The preferences file holds the session key and the remembered account, so it is
// private to the user: 0600 in folders of 0700, tightened when found looser. A store
// that cannot be read as a whole or cannot be written is never a reason not to start;
// what is wrong is said instead, once, in a line every build writes.
namespace preferences {

struct Opened {
    // Always present. When the file cannot be written, changes live in this object
    // until the app quits.
    std::unique_ptr<QSettings> settings;
    // For the user, one sentence each; empty when all is well.
    QStringList warnings;
};

inline const QString kFileName = QStringLiteral("preferences.ini");
inline const QString kBrokenSuffix = QStringLiteral(".broken");

// Opens `dir`/preferences.ini, making the folder (and the folders above it that do not
// exist yet) 0700 and the file 0600. A malformed file is copied aside as
// "preferences.ini.broken" and rewritten with the values that could be read.
Opened open(const QString &dir);

// Makes `path` a folder only its owner can enter: missing folders on the way are made
// 0700, and the folder itself is tightened to 0700 when it exists. False when it cannot
// be had as a folder.
bool makePrivateDir(const QString &path);

// Writes pending changes to the file now and keeps its mode at 0600. False when they
// did not reach the disk.
bool writeThrough(QSettings &settings);

// Empty when the store's key text is usable (32 bytes of UTF-8); otherwise why not, for
// the user (the key itself is never part of it), and logged.
Sentence checkStoreKey(const QString &keyText);

// The sentence for a store whose changes cannot be saved.
QString unwritableWarning(const QString &file);

} // namespace preferences
