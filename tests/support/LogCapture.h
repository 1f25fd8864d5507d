#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace testsupport {

// Records every log message of the process while it lives (from any thread), so a test
// can check which lines were written, in which category, at which level and in which
// order. One at a time: a second capture replaces the first until it goes.
class LogCapture {
public:
    struct Line {
        QString category;
        QtMsgType type;
        QString message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const;
    // How many lines were captured so far; cheap enough to ask on every event.
    qsizetype size() const;
    // Messages of one category (and level, if given), in order.
    QStringList messages(const QString &category, std::optional<QtMsgType> type = std::nullopt) const;
    // Every message, in order, whatever its category.
    QStringList messages() const;
    // How often exactly `message` was written in `category`.
    int count(const QString &category, const QString &message) const;
    // Whether a line of that level and category contains `part`.
    bool has(QtMsgType type, const QString &category, const QString &part) const;
    // All lines as "<category> <message>", one a line: for contains() checks and for
    // printing on failure.
    QString text() const;
    void clear();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QtMessageHandler previousHandler_ = nullptr;
    LogCapture *previousCapture_ = nullptr;
    mutable QMutex mutex_;
    QList<Line> lines_;
};

} // namespace testsupport

using testsupport::LogCapture;
