/*
 * Builds event streams on top of method calls that share one channel name. The listening side
 * registers a raw handler for incoming events and then sends a "listen" method call. The producing
 * side answers that call through setStreamHandler and pushes events through an EventSink as
 * encoded success or error envelopes, with an empty message marking the end of the stream.
 * cancel() drops the raw handler before sending "cancel", so events still in flight are answered
 * not-implemented by the messenger.
 */
#include "tarnfly/channel/EventChannel.h"

#include "tarnfly/channel/MethodChannel.h"
#include "tarnfly/channel/StandardCodec.h"

namespace tarnfly::channel {

EventSink::EventSink(QPointer<BinaryMessenger> messenger, QString name)
    : messenger_(std::move(messenger)), name_(std::move(name))
{
}

void EventSink::success(const QVariant &event) const
{
    if (messenger_)
        messenger_->send(name_, StandardCodec::encodeSuccessEnvelope(event));
}

void EventSink::error(const QString &code, const QString &message, const QVariant &details) const
{
    if (messenger_)
        messenger_->send(name_, StandardCodec::encodeErrorEnvelope(code, message, details));
}

void EventSink::endOfStream() const
{
    if (messenger_)
        messenger_->send(name_, QByteArray());
}

EventChannel::EventChannel(BinaryMessenger *messenger, QString name)
    : messenger_(messenger), name_(std::move(name))
{
}

void EventChannel::listen(OnEvent onEvent, OnError onError, OnDone onDone, const QVariant &arguments) const
{
    if (!messenger_)
        return;
    messenger_->setMessageHandler(
        name_, [onEvent, onError, onDone](const QByteArray &message, Reply reply) {
            reply(QByteArray()); // events need no answer; say so at once
            // An empty payload is the end-of-stream marker sent by endOfStream(), never an encoded
            // value, since every encoding has at least a tag byte.
            if (message.isEmpty()) {
                if (onDone)
                    onDone();
                return;
            }
            // Undecodable messages produce a decode_error result, which is dropped here instead of
            // being passed to onError.
            const MethodResult r = decodeEnvelope(message);
            if (r.isSuccess()) {
                if (onEvent)
                    onEvent(r.value);
            } else if (r.isError() && r.errorCode != QLatin1String("decode_error")) {
                if (onError)
                    onError(r.errorCode, r.errorMessage);
            }
        });
    // The listen call's result is ignored, so a refusal reaches the listener only as the absence
    // of events.
    MethodChannel(messenger_, name_).invokeMethod(QStringLiteral("listen"), arguments, {});
}

void EventChannel::cancel(const QVariant &arguments) const
{
    if (!messenger_)
        return;
    messenger_->setMessageHandler(name_, {});
    MethodChannel(messenger_, name_).invokeMethod(QStringLiteral("cancel"), arguments, {});
}

void EventChannel::setStreamHandler(OnListen onListen, OnCancel onCancel) const
{
    QPointer<BinaryMessenger> messenger = messenger_;
    const QString name = name_;
    MethodChannel(messenger_, name_)
        .setMethodCallHandler([messenger, name, onListen, onCancel](const MethodCall &call, MethodReply reply) {
            if (call.method == QLatin1String("listen")) {
                // onListen returns a refusal text; an empty one, or no onListen at all, accepts
                // the subscription.
                const QString refusal = onListen ? onListen(call.arguments, EventSink(messenger, name)) : QString();
                if (refusal.isEmpty())
                    reply.success();
                else
                    reply.error(QStringLiteral("error"), refusal);
            } else if (call.method == QLatin1String("cancel")) {
                if (onCancel)
                    onCancel(call.arguments);
                reply.success();
            } else {
                reply.notImplemented();
            }
        });
}

} // namespace tarnfly::channel
