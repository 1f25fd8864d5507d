#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

// One logging category per file. Categories under "app." form the application log,
// which only development builds write; categories under "console." (the HTTP request
// log and the few plain console lines) are written in every build.
//
//   Q_LOGGING_CATEGORY(lcAppCtrl, "app.appctrl")        -> qCDebug / qCInfo / qCCritical
//   Q_LOGGING_CATEGORY(lcRequest, "console.http")       -> always written
//
// Levels: debug "DEBUG", info "INFO", warning "WARNING", error (qCCritical) "ERROR",
// fatal "FATAL"; each line is the level right-aligned in seven columns, a blank,
// a time stamp, a blank and the message. No colour codes.

namespace tarnfly::log {

// Installs the process-wide message handler. `applicationLog` says whether "app."
// categories are written; it defaults to whether this is a development build.
void install();
void install(bool applicationLog);

bool applicationLogEnabled();
void setApplicationLogEnabled(bool enabled);

// The line the handler writes for one message (without the trailing newline).
QString formatLine(QtMsgType type, const QString &message, const QDateTime &when);

// Whether a message of this category is written under the current setting.
bool isWritten(const char *category);

} // namespace tarnfly::log
