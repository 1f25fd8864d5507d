/*
 * Wraps the Qt-free writer and reader of fileio for Qt types. Paths go in through the file-name
 * encoding and byte arrays as string views, and each error text comes back converted, so an empty
 * QString still means success. AtomicFileWriter keeps the last step's error in error_ for error().
 */
#include "tarnfly/AtomicFile.h"

#include <QFile>

namespace tarnfly {

namespace {

std::string localPath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

QString fromLocal(const std::string &text)
{
    return QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
}

} // namespace

QString writeFileAtomically(const QString &path, const QByteArray &data, WriteOptions options)
{
    return fromLocal(fileio::writeAtomically(localPath(path), std::string_view(data.constData(), size_t(data.size())), options));
}

AtomicFileWriter::AtomicFileWriter(const QString &path, WriteOptions options) : writer_(localPath(path), options) {}

QString AtomicFileWriter::open()
{
    return error_ = fromLocal(writer_.open());
}

bool AtomicFileWriter::write(const QByteArray &data)
{
    error_ = fromLocal(writer_.write(std::string_view(data.constData(), size_t(data.size()))));
    return error_.isEmpty();
}

QString AtomicFileWriter::commit()
{
    return error_ = fromLocal(writer_.commit());
}

std::optional<QByteArray> readSmallFile(const QString &path, qint64 limit, QString *error)
{
    std::string out, why;
    // A negative limit is refused before the cast, where it would wrap to an enormous size_t and
    // lift the limit altogether.
    if (limit < 0 || !fileio::readSmallFile(localPath(path), size_t(limit), out, &why)) {
        if (error)
            *error = limit < 0 ? QStringLiteral("no size limit") : fromLocal(why);
        return std::nullopt;
    }
    return QByteArray(out.data(), qsizetype(out.size()));
}

} // namespace tarnfly
