/*
 * Installs a Qt message handler that writes each accepted message as one formatted line to
 * standard error. Whether "app." categories pass is held in an atomic flag, read on each message
 * from any thread and set by install() or setApplicationLogEnabled().
 */
#include "tarnfly/Log.h"

#include <QMutex>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tarnfly::log {
namespace {

#ifdef TARNFLY_DEV_BUILD
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

std::atomic<bool> g_applicationLog{kDevBuild};

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "DEBUG";
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    case QtCriticalMsg: return "ERROR";
    case QtFatalMsg: return "FATAL";
    }
    return "DEBUG";
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!isWritten(context.category))
        return;
    const QByteArray line = formatLine(type, message, QDateTime::currentDateTime()).toUtf8();
    // One write per line so that lines from several threads do not interleave.
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

void install() { install(kDevBuild); }

void install(bool applicationLog)
{
    setApplicationLogEnabled(applicationLog);
    qInstallMessageHandler(handler);
}

bool applicationLogEnabled() { return g_applicationLog.load(); }

void setApplicationLogEnabled(bool enabled) { g_applicationLog.store(enabled); }

bool isWritten(const char *category)
{
    // Only the "app." prefix is checked; a null category and every other category are always
    // written.
    if (category && std::strncmp(category, "app.", 4) == 0)
        return g_applicationLog.load();
    return true;
}

QString formatLine(QtMsgType type, const QString &message, const QDateTime &when)
{
    // The width 7 right-aligns the level: "INFO" gets three leading blanks, "WARNING" fills it.
    // Time and message go in one call, so a "%1" inside the message stays as written.
    return QStringLiteral("%1 %2 %3")
        .arg(QLatin1String(levelName(type)), 7)
        .arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), message);
}

} // namespace tarnfly::log
