/*
 * Implements the one-shot Reply and the in-process LocalMessenger pair. A send queues the message
 * onto the peer's event loop, where deliver() looks up the channel's handler and wraps the return
 * path in a Reply. The handler's answer is then queued back onto the sender's loop. Reply's shared
 * State lets only one answer through: either the first call, or the destruction of the last copy
 * if nobody answered.
 */
#include "tarnfly/channel/BinaryMessenger.h"

#include <QMetaObject>

#include <atomic>

namespace tarnfly::channel {

struct Reply::State {
    Sink sink;
    std::atomic<bool> done{false};
    ~State()
    {
        // The exchange means the destructor and operator() cannot both reach the sink: whichever
        // sets done first is the only one that does, so an unanswered reply yields a single
        // not-implemented.
        if (!done.exchange(true) && sink)
            sink(std::nullopt);
    }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>())
{
    state_->sink = std::move(sink);
}

void Reply::operator()(std::optional<QByteArray> answer) const
{
    // A default-built Reply has no state and ignores every answer.
    if (!state_ || state_->done.exchange(true))
        return;
    if (state_->sink)
        state_->sink(std::move(answer));
}

bool Reply::answered() const { return state_ && state_->done.load(); }

std::pair<std::unique_ptr<LocalMessenger>, std::unique_ptr<LocalMessenger>> LocalMessenger::createPair()
{
    std::unique_ptr<LocalMessenger> a(new LocalMessenger);
    std::unique_ptr<LocalMessenger> b(new LocalMessenger);
    // peer_ is a QPointer, so destroying either end nulls the other's link, and later sends from
    // the survivor answer not-implemented.
    a->peer_ = b.get();
    b->peer_ = a.get();
    return {std::move(a), std::move(b)};
}

LocalMessenger::~LocalMessenger() = default;

void LocalMessenger::send(const QString &channel, const QByteArray &message, ReplyHandler onReply)
{
    QPointer<LocalMessenger> self(this);
    // The answer travels back through this end's event loop; if this end is gone by
    // then, nobody is left to hear it.
    ReplyHandler back = [self, onReply = std::move(onReply)](std::optional<QByteArray> answer) {
        if (!onReply || !self)
            return;
        QMetaObject::invokeMethod(
            self.data(), [self, onReply, answer = std::move(answer)]() {
                if (self)
                    onReply(answer);
            },
            Qt::QueuedConnection);
    };
    if (!peer_) {
        back(std::nullopt);
        return;
    }
    QPointer<LocalMessenger> peer = peer_;
    QMetaObject::invokeMethod(
        peer.data(), [peer, channel, message, back]() {
            if (peer)
                peer->deliver(channel, message, back);
            else
                back(std::nullopt);
        },
        Qt::QueuedConnection);
}

void LocalMessenger::deliver(const QString &channel, const QByteArray &message, ReplyHandler onReply)
{
    const auto it = handlers_.find(channel);
    if (it == handlers_.end() || !it->second) {
        onReply(std::nullopt);
        return;
    }
    // Copy: the handler may replace itself while it runs.
    MessageHandler handler = it->second;
    handler(message, Reply(std::move(onReply)));
}

void LocalMessenger::setMessageHandler(const QString &channel, MessageHandler handler)
{
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

} // namespace tarnfly::channel
