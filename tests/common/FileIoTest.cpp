/*
 * Tests the atomic file writer and the bounded reader, in both their std::string form and their Qt
 * form. writeAtomically and AtomicWriter must leave either the old file or the complete new one,
 * never a partial file or a leftover temporary. They must set the mode exactly as asked or keep
 * the old file's mode, and treat symbolic links only as the options say. readSmallFile accepts
 * only a regular file no larger than the limit. Each test works in its own temporary folder, and
 * the names() helper counts entries to catch stray temporaries.
 */
#include "tarnfly/AtomicFile.h"
#include "tarnfly/FileIo.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarnfly::fileio::AtomicWriter;
using tarnfly::fileio::readSmallFile;
using tarnfly::fileio::writeAtomically;

// QTemporaryDir gives each test a fresh folder that is removed afterwards; path() builds names
// inside it.
class FileIo : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp.isValid()); }

    std::string path(const char *name) const { return temp.filePath(QString::fromLatin1(name)).toStdString(); }

    static std::string contentOf(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // chmod after writing makes the mode exact whatever the umask is.
    static void put(const std::string &p, const std::string &text, mode_t mode = 0644)
    {
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
    }
    // lstat reports a link itself, not its target. The mask keeps the permission and special bits,
    // and a missing file gives 0.
    static unsigned modeOf(const std::string &p)
    {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // The names in the folder: a temporary file left behind shows here.
    QStringList names() const { return QDir(temp.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot); }

    QTemporaryDir temp;
};

// New files default to 0600, and an explicit mode wins over a wider old 0666. keepMode keeps an
// old 0640 over the asked 0600, and when there is no old file it falls back to the asked 0644.
TEST_F(FileIo, PermissionsAreExactlyTheOnesAskedOrTheOldFilesOwn)
{
    const mode_t saved = ::umask(0077); // would narrow 0644 to 0600
    const struct {
        const char *name;
        int oldMode; // -1: no file before
        tarnfly::fileio::WriteOptions options;
        unsigned expected;
    } rows[] = {
        {"new-private", -1, {}, 0600},
        {"new-shared", -1, {.mode = 0644}, 0644},
        {"wider-before", 0666, {.mode = 0600}, 0600},
        {"kept", 0640, {.mode = 0600, .keepMode = true}, 0640},
        {"kept-new", -1, {.mode = 0644, .keepMode = true}, 0644},
    };
    for (const auto &row : rows) {
        const std::string p = path(row.name);
        if (row.oldMode >= 0)
            put(p, "old", mode_t(row.oldMode));
        EXPECT_EQ(writeAtomically(p, "new text\n", row.options), "") << row.name;
        EXPECT_EQ(contentOf(p), "new text\n") << row.name;
        EXPECT_EQ(modeOf(p), row.expected) << row.name;
    }
    ::umask(saved);
    // One entry per row proves no temporary file was left behind.
    EXPECT_EQ(names().size(), int(std::size(rows))) << names().join(u' ').toStdString();
}

// With followLink the target is written and the link stays. Without it the link is replaced by a
// regular file. A dangling link with followLink is refused and nothing is created at its target.
TEST_F(FileIo, ALinkIsReplacedOrItsTargetAsAsked)
{
    const std::string target = path("target"), link = path("link");
    put(target, "target before");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    EXPECT_EQ(writeAtomically(link, "through the link", {.followLink = true}), "");
    EXPECT_EQ(contentOf(target), "through the link");
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";

    EXPECT_EQ(writeAtomically(link, "over the link"), "");
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "without followLink the link itself is replaced";
    EXPECT_EQ(contentOf(target), "through the link") << "never written through";

    const std::string dangling = path("dangling");
    ASSERT_EQ(::symlink(path("nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_NE(writeAtomically(dangling, "x", {.followLink = true}).find("link to nothing"), std::string::npos);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path("nowhere"))));
}

TEST_F(FileIo, AFailedWriteLeavesTheOldFileAndNoTemporaryFile)
{
    const std::string folder = path("sub");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string p = folder + "/file";
    put(p, "old");
    // Root ignores permission bits, so the read-only folder check runs only for other users.
    if (::geteuid() != 0) {
        ::chmod(folder.c_str(), 0500); // no new file can be made beside it
        EXPECT_NE(writeAtomically(p, "new"), "");
        EXPECT_EQ(contentOf(p), "old");
        ::chmod(folder.c_str(), 0700);
    }
    EXPECT_NE(writeAtomically(path("missing/file"), "new"), "") << "no folder";
    EXPECT_NE(writeAtomically("", "new"), "");

    // Pieces written and then dropped: nothing shows, nothing is left.
    {
        // The writer is destroyed without a commit, which must discard the written pieces and
        // their temporary.
        AtomicWriter writer(p);
        ASSERT_EQ(writer.open(), "");
        ASSERT_EQ(writer.write("first piece "), "");
        ASSERT_EQ(writer.write("second piece"), "");
        EXPECT_EQ(contentOf(p), "old") << "nothing before the commit";
    }
    EXPECT_EQ(contentOf(p), "old");
    // Hidden files are counted too, so a count of 1 means only the file itself remains.
    EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden).size(), 1);

    AtomicWriter writer(p);
    ASSERT_EQ(writer.open(), "");
    ASSERT_EQ(writer.write("first piece "), "");
    ASSERT_EQ(writer.write("second piece"), "");
    ASSERT_EQ(writer.commit(), "");
    EXPECT_EQ(contentOf(p), "first piece second piece");
    // A commit consumes the writer, so a repeat commit reports an error.
    EXPECT_NE(writer.commit(), "") << "a second commit has nothing to commit";
    EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Whatever sits at a name the writer might pick is never written through: a link planted
// beside the file points at a file that stays as it was.
TEST_F(FileIo, APlantedLinkBesideTheFileIsNotFollowed)
{
    const std::string outside = path("outside"), p = path("file");
    put(outside, "keep");
    // Links sit at names a temporary might plausibly get. The write must succeed without following
    // any of them.
    for (const char *suffix : {".tmp", ".tmp-0", ".XXXXXX"})
        ASSERT_EQ(::symlink(outside.c_str(), (p + suffix).c_str()), 0);
    EXPECT_EQ(writeAtomically(p, "mine"), "");
    EXPECT_EQ(contentOf(p), "mine");
    EXPECT_EQ(contentOf(outside), "keep");
}

// The limit is inclusive: 5 bytes pass a limit of 5 and fail a limit of 4. A FIFO is refused
// instead of being opened and blocking.
TEST_F(FileIo, ReadsOnlyARegularFileWithinTheLimit)
{
    put(path("small"), "12345");
    put(path("empty"), "");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    const struct {
        const char *name;
        size_t limit;
        bool ok;
        const char *textOrWhy;
    } rows[] = {
        {"small", 5, true, "12345"},
        {"small", 4, false, "is larger than 4 bytes"},
        {"empty", 0, true, ""},
        {"missing", 100, false, "is missing or not a file"},
        {"fifo", 100, false, "is missing or not a file"}, // and does not block
        {"dir", 100, false, "is missing or not a file"},
    };
    for (const auto &row : rows) {
        // out starts non-empty so the test can check that it is cleared to "" on every failure.
        std::string out = "before", why;
        const bool ok = readSmallFile(path(row.name), row.limit, out, &why);
        EXPECT_EQ(ok, row.ok) << row.name;
        if (row.ok) {
            EXPECT_EQ(out, row.textOrWhy) << row.name;
        } else {
            EXPECT_NE(why.find(row.textOrWhy), std::string::npos) << row.name << ": " << why;
            EXPECT_EQ(out, "") << row.name;
        }
    }
}

// The Qt wrapper shares the defaults: a new file gets 0600. "qt text" is 7 bytes, so a limit of 7
// reads it and 6 fails with the reason.
TEST_F(FileIo, TheQtFrontWritesAndReadsTheSameWay)
{
    const QString p = temp.filePath(QStringLiteral("qt-file"));
    EXPECT_EQ(tarnfly::writeFileAtomically(p, QByteArrayLiteral("qt text")), QString());
    EXPECT_EQ(modeOf(p.toStdString()), 0600u);
    EXPECT_EQ(tarnfly::readSmallFile(p, 7).value_or("none"), QByteArrayLiteral("qt text"));
    QString why;
    EXPECT_FALSE(tarnfly::readSmallFile(p, 6, &why).has_value());
    EXPECT_TRUE(why.contains(QStringLiteral("larger than 6 bytes"))) << why.toStdString();

    tarnfly::AtomicFileWriter writer(p, {.mode = 0644, .keepMode = true});
    ASSERT_EQ(writer.open(), QString());
    ASSERT_TRUE(writer.write(QByteArrayLiteral("streamed")));
    // cancel drops the streamed text, so the file keeps its earlier content and the count of names
    // stays at one.
    writer.cancel();
    EXPECT_EQ(tarnfly::readSmallFile(p, 100).value_or("none"), QByteArrayLiteral("qt text")) << "cancelled";
    EXPECT_EQ(names().size(), 1) << names().join(u' ').toStdString();
}

} // namespace
