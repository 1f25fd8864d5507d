#pragma once

// Whole small files in and out for the code that links Qt: the front of tarnfly/FileIo.h,
// so every program of the project writes and reads such files the one way.

#include "tarnfly/FileIo.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnfly {

using fileio::WriteOptions;

// Writes `data` to `path` through a temporary file in the same folder, created with the
// permissions asked (never wider for a moment), flushed to disk and renamed over the old
// file. A reader sees the old content or the new one, never a part; on any error the old
// file is untouched. Empty on success, else the reason.
QString writeFileAtomically(const QString &path, const QByteArray &data, WriteOptions options = {});

// The same for a file that arrives in pieces (a download): nothing shows at `path` until
// commit(); destroyed without one, the temporary file goes.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const QString &path, WriteOptions options = {});

    QString open();
    bool write(const QByteArray &data);
    QString commit();
    void cancel() { writer_.cancel(); }
    // Why the last step failed.
    QString error() const { return error_; }

private:
    fileio::AtomicWriter writer_;
    QString error_;
};

// A regular file of at most `limit` bytes, whole; nothing (with the reason in `error` when
// given) when it is missing, unreadable, not a regular file or larger.
std::optional<QByteArray> readSmallFile(const QString &path, qint64 limit, QString *error = nullptr);

} // namespace tarnfly
