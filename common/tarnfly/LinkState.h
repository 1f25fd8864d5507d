#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringView>

namespace tarnfly {

// Where the link to a node stands, as the app, its screens and the host see it. On the
// host channel and in files it is a word ("closed", "opening", "opened", "closing");
// everywhere else it is this enum, and the words are made and read here alone.
// Unknown is the app's state before the host has said where the link stands, and the
// state any other word reads as: nothing can be opened or closed from it.
class Link {
    Q_GADGET

public:
    enum class State { Unknown, Closed, Opening, Opened, Closing };
    Q_ENUM(State)

    // The word the host channel carries for `state`; empty for Unknown.
    static QString toText(State state);
    // The state a channel word names; Unknown for any other text (case counts).
    static State fromText(QStringView text);
};

} // namespace tarnfly

Q_DECLARE_METATYPE(tarnfly::Link::State)
