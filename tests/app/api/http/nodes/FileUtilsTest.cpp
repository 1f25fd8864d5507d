/*
 * Checks FileUtils::crc32 against known sums, against zlib's own sum over a file too large for a
 * single read, and against files whose reads fail. The expected text is lowercase hex without
 * leading zeros, and "0" stands for an empty file, a missing path or a directory. Also checks that
 * childPath joins a plain name onto a directory and refuses any name that could point elsewhere.
 */
#include "utils/FileUtils.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

namespace {

// Truncates, so reusing a name replaces the old content. A failed open is only recorded by EXPECT,
// and the path is still returned.
QString writeFile(const QDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    return path;
}

} // namespace

TEST(FileUtilsCrc32, KnownValues)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QDir dir(tmp.path());
    struct Row {
        const char *name;
        QByteArray content;
        const char *crc;
    };
    const Row rows[] = {
        {"check", "123456789", "cbf43926"},           // the standard check value
        {"empty", QByteArray(), "0"},                  // same text as a missing file
        {"leading-zero", "rule320", "ca2067"},         // 0x00ca2067: no leading zeros
        {"one-byte", "a", "e8b7be43"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(FileUtils::crc32(writeFile(dir, QLatin1String(row.name), row.content)).value(),
                  QLatin1String(row.crc))
            << row.name;

    // A missing file is a success reading "0", not a failure, unlike an existing file that cannot
    // be read.
    EXPECT_EQ(FileUtils::crc32(dir.filePath(QStringLiteral("missing"))).value(), QStringLiteral("0"));
    // A directory is no rule file: the same as a missing one.
    EXPECT_EQ(FileUtils::crc32(tmp.path()).value(), QStringLiteral("0"));
    EXPECT_EQ(FileUtils::crc32(tmp.path() + QLatin1Char('/')).value(), QStringLiteral("0"));
}

TEST(FileUtilsCrc32, StreamedChunksGiveTheWholeFilesCrc)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // Several chunks and a ragged end.
    QByteArray content;
    // Appends decimal numbers until the text passes 196,731 bytes (3 × 65,536 + 123). Any read
    // size dividing 64 KiB therefore ends on a partial read.
    for (int i = 0; content.size() < 3 * 64 * 1024 + 123; ++i)
        content += QByteArray::number(i * 2654435761u) + '\n';
    // zlib's one-shot sum, seeded with crc32(0, Z_NULL, 0). The content is far below uInt's range,
    // so the cast cannot cut it short.
    const uLong expected = ::crc32(::crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef *>(content.constData()),
                                   static_cast<uInt>(content.size()));
    const auto crc = FileUtils::crc32(writeFile(QDir(tmp.path()), QStringLiteral("big.acl"), content));
    ASSERT_TRUE(crc.ok());
    // Narrowed to quint32 before formatting because uLong may be 64 bits wide. Base 16 gives
    // lowercase digits without leading zeros, matching crc32's text.
    EXPECT_EQ(crc.value(), QString::number(static_cast<quint32>(expected), 16));
}

TEST(FileUtilsCrc32, UnreadableFileIsAFailure)
{
    QTemporaryDir tmp;
    // A file whose reads fail for every user, root included: this process's memory
    // file, read from address 0, which is never mapped (EIO).
    const QString failing = QDir(tmp.path()).filePath(QStringLiteral("failing.acl"));
    // A symbolic link, so the .acl name leads to the memory file.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), failing));
    EXPECT_FALSE(FileUtils::crc32(failing).ok());
    // And a file without read permission, which only root could still read.
    if (::geteuid() != 0) {
        const QString path = writeFile(QDir(tmp.path()), QStringLiteral("locked.acl"), "x");
        // An empty permission set removes read access for the owner too.
        QFile::setPermissions(path, QFileDevice::Permissions());
        EXPECT_FALSE(FileUtils::crc32(path).ok());
    }
}

// The accepted names show that a leading dot is allowed. Each refused name is empty, is a dot
// entry, contains '/' or '\\', or holds a NUL character, which is the eighth UTF-16 unit there.
TEST(FileUtilsChildPath, RefusesNamesThatLeaveTheDirectory)
{
    EXPECT_EQ(FileUtils::childPath(QStringLiteral("/s"), QStringLiteral("china-list.acl")).value(),
              QStringLiteral("/s/china-list.acl"));
    EXPECT_EQ(FileUtils::childPath(QStringLiteral("/s"), QStringLiteral(".hidden-ok")).value(),
              QStringLiteral("/s/.hidden-ok"));
    const QString refused[] = {
        QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../all.acl"),
        QStringLiteral("/etc/passwd"), QStringLiteral("sub/all.acl"), QStringLiteral("a\\..\\b"),
        QStringLiteral("all.acl/.."), QString::fromUtf16(u"all\0.acl", 8),
    };
    for (const QString &name : refused) {
        const auto path = FileUtils::childPath(QStringLiteral("/s"), name);
        EXPECT_FALSE(path.ok()) << name.toStdString();
    }
}
