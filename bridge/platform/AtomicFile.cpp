/*
 * Writes a file in one step using POSIX calls. It creates a randomly named sibling file
 * exclusively, writes all the data, syncs, closes, and renames it over the target. Every failure
 * after creation unlinks the temporary file and returns the errno text; an empty result means
 * success.
 */
#include "platform/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnfly::base::platform {
namespace {

QString errnoText(const char *what, int err)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(err)));
}

} // namespace

QString writeFileAtomically(const QString &path, const QByteArray &data, unsigned permissions)
{
    if (path.isEmpty())
        return QStringLiteral("no file path");
    const QByteArray target = QFile::encodeName(path);
    // One generator per thread, seeded once, so concurrent writers share no state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};

    int fd = -1;
    QByteArray temp;
    // Up to eight names are tried; only a name collision (EEXIST) retries, and any other error
    // returns at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // The temporary file sits beside the target, so the rename never crosses filesystems.
        temp = target + ".tmp-" + QByteArray::number(quint64(rng()), 36);
        // O_EXCL: never write through a file or link someone else put there.
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(permissions));
        if (fd < 0 && errno != EEXIST)
            return errnoText("cannot create temporary file", errno);
    }
    if (fd < 0)
        return QStringLiteral("cannot create temporary file");
    // The umask may have narrowed the mode; make it exactly what was asked.
    ::fchmod(fd, mode_t(permissions));

    const char *p = data.constData();
    qsizetype left = data.size();
    // Handles partial writes: EINTR retries, and a zero return counts as EIO.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.constData());
            return errnoText("write failed", err);
        }
        p += n;
        left -= n;
    }
    // EINVAL means the file cannot be synced and is tolerated; any other error aborts.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.constData());
        return errnoText("flush failed", err);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return errnoText("close failed", err);
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return errnoText("rename failed", err);
    }
    return {};
}

} // namespace tarnfly::base::platform
