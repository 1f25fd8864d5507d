/*
 * Implements request/response calls over a BinaryMessenger. invokeMethod encodes [method,
 * arguments], sends it, and turns the raw answer into a MethodResult through decodeEnvelope.
 * setMethodCallHandler installs the receiving side: it decodes the call and gives the handler a
 * MethodReply that encodes success or error envelopes. A missing answer or an empty payload means
 * not implemented, a list tagged 0 is success and a list tagged 1 is an error; anything else
 * becomes decode_error.
 */
#include "tarnfly/channel/MethodChannel.h"

#include "tarnfly/channel/StandardCodec.h"

#include <QCoreApplication>

namespace tarnfly::channel {

MethodResult MethodResult::success(QVariant value)
{
    MethodResult r;
    r.kind = Kind::Success;
    r.value = std::move(value);
    return r;
}

MethodResult MethodResult::error(QString code, QString message, QVariant details)
{
    MethodResult r;
    r.kind = Kind::Error;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    r.errorDetails = std::move(details);
    return r;
}

MethodResult MethodResult::notImplemented() { return MethodResult{}; }

void MethodReply::success(const QVariant &value) const
{
    reply_(StandardCodec::encodeSuccessEnvelope(value));
}

void MethodReply::error(const QString &code, const QString &message, const QVariant &details) const
{
    reply_(StandardCodec::encodeErrorEnvelope(code, message, details));
}

// A nullopt answer reaches the caller as not-implemented, the same as a handler that drops its
// reply unanswered.
void MethodReply::notImplemented() const { reply_(std::nullopt); }

std::optional<QString> MethodCall::argument(const QString &key) const
{
    // Only a map argument with a text value under `key` yields a value; e.g. {"id": 5} gives none
    // for "id", since 5 is not text.
    if (arguments.metaType().id() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant v = arguments.toMap().value(key);
    if (v.metaType().id() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

MethodResult decodeEnvelope(const std::optional<QByteArray> &answer)
{
    if (!answer || answer->isEmpty())
        return MethodResult::notImplemented();
    const auto v = StandardCodec::decode(*answer);
    if (v && v->metaType().id() == QMetaType::QVariantList) {
        const QVariantList list = v->toList();
        // Tags are checked as LongLong because the codec decodes every integer as qint64; e.g. [0,
        // "ok"] gives success("ok"), and [1, "E", "msg", null] gives error E.
        const bool intTag = !list.isEmpty() && list[0].metaType().id() == QMetaType::LongLong;
        if (intTag && list[0].toLongLong() == 0 && list.size() == 2)
            return MethodResult::success(list[1]);
        if (intTag && list[0].toLongLong() == 1 && list.size() == 4
            && list[1].metaType().id() == QMetaType::QString)
            return MethodResult::error(list[1].toString(), list[2].toString(), list[3]);
    }
    return MethodResult::error(QStringLiteral("decode_error"), QStringLiteral("answer cannot be decoded"));
}

MethodChannel::MethodChannel(BinaryMessenger *messenger, QString name)
    : messenger_(messenger), name_(std::move(name))
{
}

void MethodChannel::invokeMethod(const QString &method, const QVariant &arguments, Callback done) const
{
    const auto message = StandardCodec::encodeMethodCall(method, arguments);
    // When the arguments cannot be encoded the error is encode_error; otherwise the messenger is
    // gone and it is no_messenger.
    if (!message || !messenger_) {
        // Still asynchronous, like every other outcome.
        MethodResult r = MethodResult::error(QString::fromLatin1(message ? "no_messenger" : "encode_error"),
                                             QStringLiteral("call cannot be sent"));
        // Queued on the application object, so done never runs inside invokeMethod itself.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done, r]() { if (done) done(r); }, Qt::QueuedConnection);
        return;
    }
    messenger_->send(name_, *message, [done](std::optional<QByteArray> answer) {
        if (done)
            done(decodeEnvelope(answer));
    });
}

MethodChannel::Awaiter MethodChannel::invoke(const QString &method, const QVariant &arguments) const
{
    return Awaiter{this, method, arguments, {}};
}

void MethodChannel::setMethodCallHandler(Handler handler) const
{
    if (!messenger_)
        return;
    if (!handler) {
        messenger_->setMessageHandler(name_, {});
        return;
    }
    messenger_->setMessageHandler(name_, [handler](const QByteArray &message, Reply reply) {
        const auto call = StandardCodec::decodeMethodCall(message);
        // The Reply moves into the MethodReply, so if the handler drops it without answering, the
        // caller still gets not-implemented.
        MethodReply methodReply(std::move(reply));
        if (!call) {
            methodReply.error(QStringLiteral("bad_call"), QStringLiteral("message is not a method call"));
            return;
        }
        handler(MethodCall{call->first, call->second}, methodReply);
    });
}

} // namespace tarnfly::channel
