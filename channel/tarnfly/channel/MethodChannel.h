#pragma once

#include "tarnfly/channel/BinaryMessenger.h"

#include <QCoro/QCoroTask>
#include <QVariant>

#include <coroutine>
#include <functional>

namespace tarnfly::channel {

// The outcome of one method call, as the caller sees it.
struct MethodResult {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    QVariant value;      // Success: the answer (may be null)
    QString errorCode;   // Error
    QString errorMessage;
    QVariant errorDetails;

    bool isSuccess() const { return kind == Kind::Success; }
    bool isError() const { return kind == Kind::Error; }
    bool isNotImplemented() const { return kind == Kind::NotImplemented; }

    static MethodResult success(QVariant value = {});
    static MethodResult error(QString code, QString message = {}, QVariant details = {});
    static MethodResult notImplemented();
};

// How a handler answers one call; copies share the one answer, which is sent once.
class MethodReply {
public:
    explicit MethodReply(Reply reply) : reply_(std::move(reply)) {}
    void success(const QVariant &value = {}) const;
    void error(const QString &code, const QString &message = {}, const QVariant &details = {}) const;
    void notImplemented() const;

private:
    Reply reply_;
};

struct MethodCall {
    QString method;
    QVariant arguments;
    // The text argument `key` of a map argument; nullopt when absent or not text.
    std::optional<QString> argument(const QString &key) const;
};

class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall &call, MethodReply reply)>;
    using Callback = std::function<void(MethodResult)>;

    MethodChannel(BinaryMessenger *messenger, QString name);

    const QString &name() const { return name_; }

    // Sends the call; `done` runs later on the event loop with the outcome. An answer
    // that cannot be decoded is an Error with code "decode_error".
    void invokeMethod(const QString &method, const QVariant &arguments, Callback done) const;

    struct Awaiter;
    // co_await channel.invoke("status");
    Awaiter invoke(const QString &method, const QVariant &arguments = {}) const;

    // Answers calls arriving on this channel. A message that is not a method call is
    // answered with the error "bad_call".
    void setMethodCallHandler(Handler handler) const;

private:
    QPointer<BinaryMessenger> messenger_;
    QString name_;
};

struct MethodChannel::Awaiter {
    const MethodChannel *channel;
    QString method;
    QVariant arguments;
    MethodResult result;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        channel->invokeMethod(method, arguments, [this, handle](MethodResult r) {
            result = std::move(r);
            handle.resume();
        });
    }
    MethodResult await_resume() { return std::move(result); }
};

// Decodes an answer message as the caller sees it.
MethodResult decodeEnvelope(const std::optional<QByteArray> &answer);

} // namespace tarnfly::channel
