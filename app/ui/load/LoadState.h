#pragma once

#include "utils/Result.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include <optional>

// Where the data of a page stands: nothing asked for yet, a request under way, an empty
// answer, a failure, or data to show. One enum for every controller that loads; QML
// reads it as Load.None, Load.Loading, Load.Empty, Load.Error and Load.Success.
class Load {
    Q_GADGET

public:
    enum class State { None, Loading, Empty, Error, Success };
    Q_ENUM(State)
};

namespace LoadForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(Load)
QML_NAMED_ELEMENT(Load)
} // namespace LoadForeign

// One kind of data a controller loads: its load state, the failure text of the Error
// state, and the requests that fill it. The last request started wins: the answer to an
// earlier one that arrives later is handed to nobody. The data itself stays with the
// controller, which announces each change as it sees fit.
class LoadRequest {
public:
    explicit LoadRequest(Load::State initial) : state_(initial) {}

    Load::State state() const { return state_; }
    const QString &message() const { return message_; }

    void set(Load::State state, QString message = {})
    {
        state_ = state;
        message_ = std::move(message);
    }

    // Starts a request: every earlier one is out of date from now on. Gives `request`'s
    // answer once it comes, or nothing when a newer request has started meanwhile or
    // `owner` (the object that holds this) has gone; then the caller must touch nothing
    // of its owner.
    template <typename T>
    QCoro::Task<std::optional<Result<T>>> latest(QObject *owner, QCoro::Task<Result<T>> request)
    {
        return awaitLatest<T>(QPointer<QObject>(owner), this, ++generation_, std::move(request));
    }

private:
    template <typename T>
    static QCoro::Task<std::optional<Result<T>>> awaitLatest(QPointer<QObject> owner, const LoadRequest *self,
                                                            quint64 generation, QCoro::Task<Result<T>> request)
    {
        Result<T> answer = co_await std::move(request);
        // `self` lives inside the owner: it is read only once the owner is known alive.
        if (!owner || self->generation_ != generation)
            co_return std::nullopt;
        co_return std::optional<Result<T>>(std::move(answer));
    }

    Load::State state_;
    QString message_;
    quint64 generation_ = 0;
};
