/*
 * Two file helpers. crc32 feeds a file through zlib's CRC-32 in 64 KiB chunks and returns
 * lowercase hex. childPath joins a directory and a name only after refusing names that could point
 * outside it. Problems are returned as Result failures that name the path or file.
 */
#include "utils/FileUtils.h"

#include <QFile>
#include <QFileInfo>

#include <zlib.h>

Result<QString> FileUtils::crc32(const QString &path)
{
    const QFileInfo info(path);
    // A missing path gives the same "0" as an empty file.
    if (!info.exists() || !info.isFile())
        return Result<QString>::success(QStringLiteral("0"));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Result<QString>::failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));

    constexpr qint64 kChunk = 64 * 1024;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    // The starting value is 0, so a file with no bytes stays "0".
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (;;) {
        const qint64 n = file.read(buffer.data(), kChunk);
        if (n < 0)
            return Result<QString>::failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (n == 0)
            break;
        crc = ::crc32(crc, reinterpret_cast<const Bytef *>(buffer.constData()), static_cast<uInt>(n));
    }
    // Base 16 with no zero padding, so 0x0000abcd becomes "abcd".
    return Result<QString>::success(QString::number(static_cast<quint32>(crc), 16));
}

Result<QString> FileUtils::childPath(const QString &dir, const QString &name)
{
    const bool unsafe = name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(QStringLiteral("..")) || name.contains(QChar(u'\0')) || name == QStringLiteral(".")
        || QFileInfo(name).isAbsolute();
    if (unsafe)
        return Result<QString>::failure(QStringLiteral("refusing unsafe file name \"%1\"").arg(name));
    return Result<QString>::success(dir + QLatin1Char('/') + name);
}
