/*
 * Captures Qt log messages by installing a static handler that appends each message to the active
 * capture under that capture's mutex. Captures stack: each one saves the previous capture and
 * handler and restores them when destroyed, so they must be destroyed in reverse order of
 * creation. Every query works on a copy taken from `lines()`.
 */
#include "LogCapture.h"

#include <QMutexLocker>

#include <atomic>

namespace testsupport {
namespace {

std::atomic<LogCapture *> g_active{nullptr};

} // namespace

LogCapture::LogCapture()
{
    // Swapped in before the handler is installed, so the first message handled already reaches
    // this capture.
    previousCapture_ = g_active.exchange(this);
    previousHandler_ = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler_);
    g_active.store(previousCapture_);
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (LogCapture *c = g_active.load()) {
        QMutexLocker lock(&c->mutex_);
        // A missing category is stored as an empty string.
        c->lines_.append({QString::fromLatin1(context.category ? context.category : ""), type, message});
    }
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&mutex_);
    return lines_;
}

qsizetype LogCapture::size() const
{
    QMutexLocker lock(&mutex_);
    return lines_.size();
}

QStringList LogCapture::messages(const QString &category, std::optional<QtMsgType> type) const
{
    QStringList out;
    // `lines()` copies under the lock, so the filter runs without holding the mutex while other
    // threads log.
    for (const Line &l : lines())
        if (l.category == category && (!type || l.type == *type))
            out << l.message;
    return out;
}

QStringList LogCapture::messages() const
{
    QStringList out;
    for (const Line &l : lines())
        out << l.message;
    return out;
}

int LogCapture::count(const QString &category, const QString &message) const
{
    // Counts exact matches only; `has` is the substring check.
    return int(messages(category).count(message));
}

bool LogCapture::has(QtMsgType type, const QString &category, const QString &part) const
{
    for (const Line &l : lines())
        if (l.type == type && l.category == category && l.message.contains(part))
            return true;
    return false;
}

QString LogCapture::text() const
{
    QStringList out;
    for (const Line &l : lines())
        out << l.category + QLatin1Char(' ') + l.message;
    return out.join(QLatin1Char('\n'));
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex_);
    lines_.clear();
}

} // namespace testsupport
