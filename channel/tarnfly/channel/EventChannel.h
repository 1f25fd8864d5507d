#pragma once

#include "tarnfly/channel/BinaryMessenger.h"

#include <QVariant>

#include <functional>
#include <memory>

namespace tarnfly::channel {

// A stream of events from the host to the user interface.
//
// The listening side calls the method "listen" (then "cancel") on the channel's
// name; the producing side then sends each event on the same name as a success
// envelope, an error as an error envelope, and the end of the stream as an empty
// message.
class EventSink {
public:
    EventSink(QPointer<BinaryMessenger> messenger, QString name);
    void success(const QVariant &event) const;
    void error(const QString &code, const QString &message = {}, const QVariant &details = {}) const;
    void endOfStream() const;

private:
    QPointer<BinaryMessenger> messenger_;
    QString name_;
};

class EventChannel {
public:
    using OnEvent = std::function<void(const QVariant &event)>;
    using OnError = std::function<void(const QString &code, const QString &message)>;
    using OnDone = std::function<void()>;

    // Producer: `onListen` gets a sink that stays valid after it returns; it answers
    // with an error text to refuse the subscription (empty text: accepted).
    using OnListen = std::function<QString(const QVariant &arguments, const EventSink &sink)>;
    using OnCancel = std::function<void(const QVariant &arguments)>;

    EventChannel(BinaryMessenger *messenger, QString name);

    const QString &name() const { return name_; }

    // Listener side. Events that cannot be decoded are dropped.
    void listen(OnEvent onEvent, OnError onError = {}, OnDone onDone = {},
                const QVariant &arguments = {}) const;
    void cancel(const QVariant &arguments = {}) const;

    // Producer side.
    void setStreamHandler(OnListen onListen, OnCancel onCancel = {}) const;

private:
    QPointer<BinaryMessenger> messenger_;
    QString name_;
};

} // namespace tarnfly::channel
