#pragma once

#include <QString>

namespace tarnfly {

// Masks a secret (session key, password, key text) for a log line. An empty value
// stays visibly empty so that "no key" and "a key" can still be told apart.
QString sensitive(QStringView value);

// Replaces the value of the query parameter `name` in a URL or query text with its mask.
QString maskQueryParameter(const QString &urlOrQuery, QStringView name);

} // namespace tarnfly
