#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tarnfly::channel {

// The answer to one message. Call it once; later calls are ignored. An answer of
// std::nullopt means "nobody here handles that" (not implemented). If the last copy
// is dropped without an answer, the sender gets "not implemented", so no caller
// waits forever on a handler that forgot to reply.
class Reply {
public:
    using Sink = std::function<void(std::optional<QByteArray>)>;
    Reply() = default;
    explicit Reply(Sink sink);

    void operator()(std::optional<QByteArray> answer) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using MessageHandler = std::function<void(const QByteArray &message, Reply reply)>;
using ReplyHandler = std::function<void(std::optional<QByteArray> answer)>;

// Delivers encoded messages by channel name between the user interface and the host.
// Every message and every answer arrives asynchronously through the receiver's event
// loop, never inside the send() call.
class BinaryMessenger : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~BinaryMessenger() override = default;

    virtual void send(const QString &channel, const QByteArray &message, ReplyHandler onReply = {}) = 0;
    // Replaces the handler of a channel; an empty handler removes it.
    virtual void setMessageHandler(const QString &channel, MessageHandler handler) = 0;
};

// One end of an in-process pair. What one end sends reaches the handler that the
// other end registered for the channel; with no handler there, the answer is
// "not implemented".
class LocalMessenger final : public BinaryMessenger {
    Q_OBJECT
public:
    // Two joined ends: conventionally first the user interface's, then the host's.
    static std::pair<std::unique_ptr<LocalMessenger>, std::unique_ptr<LocalMessenger>> createPair();

    ~LocalMessenger() override;

    void send(const QString &channel, const QByteArray &message, ReplyHandler onReply = {}) override;
    void setMessageHandler(const QString &channel, MessageHandler handler) override;

private:
    LocalMessenger() = default;
    void deliver(const QString &channel, const QByteArray &message, ReplyHandler onReply);

    QPointer<LocalMessenger> peer_;
    std::map<QString, MessageHandler> handlers_;
};

} // namespace tarnfly::channel
