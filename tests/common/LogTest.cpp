/*
 * Checks the text of one log line and how install() filters output: with true, both the
 * application's categories and the console categories reach stderr; with false, the application's
 * are dropped and the console's still pass. Output is caught by pointing the process's stderr
 * descriptor at a temporary file while a body runs, then reading that file back.
 */
#include "tarnfly/Log.h"

#include <QLoggingCategory>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

// One category under "app." and one under "console.", so the release test can tell which family
// install(false) silences and which it keeps.
Q_LOGGING_CATEGORY(lcAppTest, "app.logtest")
Q_LOGGING_CATEGORY(lcConsoleTest, "console.http")

namespace {

// Runs `body` with stderr sent to a file and gives what was written.
QString captureStderr(const std::function<void()> &body)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    // Flushing before the swap keeps earlier buffered output out of the file, and flushing again
    // after body() pushes its lines into the file before stderr is put back.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file.handle(), STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    file.seek(0);
    return QString::fromUtf8(file.readAll());
}

} // namespace

TEST(Log, LineIsLevelInSevenColumnsThenTimeThenMessage)
{
    // The 42 milliseconds check zero padding to three digits (".042"); the level words are
    // right-aligned to seven columns, so "INFO" gets three leading spaces, and QtCriticalMsg is
    // written as "ERROR".
    const QDateTime when(QDate(2026, 12, 16), QTime(21, 5, 9, 42));
    struct Case {
        QtMsgType type;
        const char *line;
    };
    const Case cases[] = {
        {QtDebugMsg, "  DEBUG 2026-12-16 21:05:09.042 hello"},
        {QtInfoMsg, "   INFO 2026-12-16 21:05:09.042 hello"},
        {QtWarningMsg, "WARNING 2026-12-16 21:05:09.042 hello"},
        {QtCriticalMsg, "  ERROR 2026-12-16 21:05:09.042 hello"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tarnfly::log::formatLine(c.type, "hello", when), c.line);
}

TEST(Log, ReleaseBuildSilencesOnlyTheApplicationLog)
{
    // Both families are switched on first, so whatever goes missing below was dropped by
    // install(), not by the category filter.
    QLoggingCategory::setFilterRules("app.*=true\nconsole.*=true");
    const QString dev = captureStderr([] {
        tarnfly::log::install(true);
        qCDebug(lcAppTest) << "app-line-dev";
        qCInfo(lcConsoleTest) << "request-line-dev";
    });
    EXPECT_TRUE(dev.contains("app-line-dev"));
    EXPECT_TRUE(dev.contains("request-line-dev"));
    EXPECT_FALSE(dev.contains("\x1b[")); // no colour codes

    const QString release = captureStderr([] {
        tarnfly::log::install(false);
        qCDebug(lcAppTest) << "app-line-release";
        qCCritical(lcAppTest) << "app-error-release";
        qCInfo(lcConsoleTest) << "request-line-release";
    });
    EXPECT_FALSE(release.contains("app-line-release"));
    EXPECT_FALSE(release.contains("app-error-release"));
    EXPECT_TRUE(release.contains("request-line-release"));
    // Puts development mode back so tests that run later in the same process still log.
    tarnfly::log::install(true);
}
