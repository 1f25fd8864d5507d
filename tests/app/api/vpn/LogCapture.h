#pragma once

#include <QList>
#include <QStringList>
#include <QString>
#include <QtGlobal>

#include <cstring>
#include <mutex>
#include <optional>

// Records every log message of the process while alive, so a test can check which
// lines were written, at which level and in which order.
class LogCapture {
public:
    struct Line {
        QString category;
        QtMsgType type;
        QString message;
    };

    LogCapture()
    {
        current() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Messages of one category (and level, if given), in order.
    QStringList messages(const QString &category, std::optional<QtMsgType> type = std::nullopt) const
    {
        QStringList out;
        for (const Line &l : lines())
            if (l.category == category && (!type || l.type == *type))
                out << l.message;
        return out;
    }
    int count(const QString &category, const QString &message) const { return int(messages(category).count(message)); }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static LogCapture *&current()
    {
        static LogCapture *c = nullptr;
        return c;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (LogCapture *c = current()) {
            std::lock_guard lock(c->mutex_);
            c->lines_.append({QString::fromLatin1(context.category ? context.category : ""), type, message});
        }
    }

    QtMessageHandler previous_ = nullptr;
    mutable std::mutex mutex_;
    QList<Line> lines_;
};
