#pragma once

#include <tarnfly/LinkState.h>

#include <QObject>
#include <QQmlEngine>

// The link states reach QML as Link.Closed, Link.Opening, Link.Opened, Link.Closing and
// Link.Unknown: the same enum the controllers hold, registered here once.
namespace LinkStateForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(tarnfly::Link)
QML_NAMED_ELEMENT(Link)
} // namespace LinkStateForeign
