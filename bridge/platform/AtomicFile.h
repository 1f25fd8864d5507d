#pragma once

#include "tarnfly/base/Export.h"

#include <QByteArray>
#include <QString>

namespace tarnfly::base::platform {

// Writes `data` to `path` through a temporary file in the same folder that is created
// with `permissions` (never wider for a moment), flushed to disk and renamed over the
// old file. A reader sees the old content or the new one, never a part; on any error
// the old file is untouched. Returns an empty text on success, else the reason.
TARNFLY_BASE_EXPORT QString writeFileAtomically(const QString &path, const QByteArray &data,
                                                unsigned permissions = 0600);

} // namespace tarnfly::base::platform
