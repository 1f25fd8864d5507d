/*
 * Tests GlobalConfig on the in-memory platform, where each test gets a fresh config over a
 * temporary container folder. Each test feeds it proxy text or rule-file sources, then reads back
 * the written files and the platform's log lines. Writing always runs as setProxyConfig followed
 * by GenerateConfig. Parameterized tables cover how generation rewrites the JSON, which texts are
 * refused, which write faults occur and which rule sources are refused. Failure cases check that
 * the last log line starts with "Error: ", and several also check that no log line holds the
 * password.
 */
#include "BridgeFixture.h"

#include "tarnfly/base/GlobalConfig.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <sys/stat.h>

using namespace tarnfly::base;
using Json = nlohmann::ordered_json;

namespace {

// The marker searched for in every log line; the same literal appears inside the BadText and
// WriteFaults texts, so any log that quotes the parsed input would contain it.
const char kPassword[] = "s3cret-Pa55word";

class GlobalConfigTest : public MemoryBridgeTest {
protected:
    void SetUp() override
    {
        // Must run first: the base SetUp creates the platform that the config is built on.
        MemoryBridgeTest::SetUp();
        config = std::make_unique<GlobalConfig>(platform);
        // The container is taken as the folder of ssr.json, so tests that remove or list it follow
        // wherever GlobalConfig places its files.
        container = QFileInfo(config->ssrConfigUrl().toLocalFile()).absolutePath();
    }

    QByteArray readFile(const QString &path) const
    {
        QFile f(path);
        // An absent file reads as "<missing>" rather than empty bytes, so a before/after
        // comparison can tell a deleted file from an emptied one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QByteArray ssrJson() const { return readFile(config->ssrConfigUrl().toLocalFile()); }
    QByteArray ssrAcl() const { return readFile(config->aclUrl().toLocalFile()); }

    QString writeSource(const QString &name, const QByteArray &content)
    {
        // Sources live in their own temporary folder, outside the container that updateACL copies
        // into.
        const QString path = QDir(sources.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    bool generate(const QString &text)
    {
        // The text must be set before GenerateConfig, which builds the file from it; the result is
        // GenerateConfig's success flag.
        config->setProxyConfig(text);
        return config->GenerateConfig();
    }

    void expectNoLogShowsPassword() const
    {
        // Scans all lines logged so far, not only the newest, since a leak may come before the
        // final error line.
        for (const QString &line : platform->logLines())
            EXPECT_FALSE(line.contains(QLatin1String(kPassword))) << line.toStdString();
    }

    // Kept apart from the fixture's dir so sources never sit in the container.
    QTemporaryDir sources;
    std::unique_ptr<GlobalConfig> config;
    QString container;
};

TEST_F(GlobalConfigTest, LocationsAreInTheGroupContainer)
{
    EXPECT_EQ(GlobalConfig::sharedGroupIdentifier(), QStringLiteral("group.io.tarnfly.speed"));
    EXPECT_EQ(config->ssrConfigUrl().toLocalFile(),
              QDir(dir.path()).filePath(QStringLiteral("group.io.tarnfly.speed/ssr.json")));
    EXPECT_EQ(config->aclUrl().toLocalFile(),
              QDir(dir.path()).filePath(QStringLiteral("group.io.tarnfly.speed/ssr.acl")));
    EXPECT_FALSE(config->isGlobalModel());
    EXPECT_TRUE(config->proxyConfig().isEmpty());
    EXPECT_TRUE(config->rootPath().isEmpty());
}

struct GenerateCase {
    const char *name;
    const char *text;
};
class Generate : public GlobalConfigTest, public ::testing::WithParamInterface<GenerateCase> {};

// The four keys are set (replaced where the text had them, "local_port" always the text
// "0"), and everything else, nested "acl_file" included, is written as it came.
TEST_P(Generate, SetsTheFourKeysAndKeepsTheRest)
{
    const QString text = QString::fromUtf8(GetParam().text);
    ASSERT_TRUE(generate(text));
    const Json in = Json::parse(GetParam().text);
    const QByteArray bytes = ssrJson();
    // The output must be one line, so the bytes are compared unformatted.
    EXPECT_FALSE(bytes.contains('\n')) << "written compactly";
    const Json out = Json::parse(bytes.toStdString());
    EXPECT_EQ(out["mode"], "tcp_and_udp");
    EXPECT_EQ(out["local_addr"], "127.0.0.1");
    EXPECT_EQ(out["local_port"], "0");
    // Only the top-level key is redirected to the container copy; a nested
    // client_settings.acl_file falls through to the loop below and must come out unchanged.
    EXPECT_EQ(out["acl_file"], config->aclUrl().toLocalFile().toStdString());
    for (const auto &[key, value] : in.items()) {
        if (key != "mode" && key != "local_addr" && key != "local_port" && key != "acl_file") {
            EXPECT_EQ(out[key], value) << key;
        }
    }
    // Each contains() counts as 0 or 1. "plain" has 4 keys, none of them set keys, so 4+4-0 = 8;
    // "replaces" has 5 keys, four of them set keys, so 5+4-4 = 5; "empty" gives 0+4 = 4.
    EXPECT_EQ(out.size(), in.size() + 4 - (in.contains("mode") + in.contains("local_addr")
                                            + in.contains("local_port") + in.contains("acl_file")));

    // The routing-mode flag changes nothing in the file.
    const QByteArray first = bytes;
    // Flipping the flag and regenerating must give byte-identical output.
    config->setIsGlobalModel(!config->isGlobalModel());
    ASSERT_TRUE(config->GenerateConfig());
    EXPECT_EQ(ssrJson(), first);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Generate,
    ::testing::Values(
        GenerateCase{"plain", R"({"server":"10.1.2.3","server_port":443,"password":"p","method":"aes-256-cfb"})"},
        GenerateCase{"replaces",
                     R"({"mode":"tcp_only","local_addr":"0.0.0.0","local_port":1080,"acl_file":"/x.acl","timeout":60})"},
        GenerateCase{"nested",
                     R"({"client_settings":{"acl_file":"/home/u/.local/share/china-list.acl","mode":"smart"},"stat_address":"127.0.0.1:1090"})"},
        GenerateCase{"unicode", R"({"remarks":"\u8282\u70b9 \ud83d\ude80","n":null,"list":[1,2,3]})"},
        GenerateCase{"empty", "{}"}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadTextCase {
    const char *name;
    const char *text;
};
class BadText : public GlobalConfigTest, public ::testing::WithParamInterface<BadTextCase> {};

// A text that is not a JSON object is refused, the earlier file stays, and the log
// names the fault without quoting the text.
TEST_P(BadText, RefusedAndEarlierFileKept)
{
    // A good file is written first, so there is an earlier file that a refused text must leave in
    // place.
    ASSERT_TRUE(generate(QStringLiteral(R"({"server":"a"})")));
    const QByteArray before = ssrJson();
    // The count before the call lets the next assertions prove that a new line was logged.
    const int lines = platform->logLines().size();
    EXPECT_FALSE(generate(QString::fromUtf8(GetParam().text)));
    EXPECT_EQ(ssrJson(), before);
    ASSERT_GT(platform->logLines().size(), lines);
    EXPECT_TRUE(platform->logLines().last().startsWith(QStringLiteral("Error: ")));
    expectNoLogShowsPassword();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadText,
    ::testing::Values(BadTextCase{"empty", ""}, BadTextCase{"notJson", "server=a"},
                      BadTextCase{"truncated", R"({"password":"s3cret-Pa55word","server":)"},
                      BadTextCase{"brokenAfterPassword", R"({"password":"s3cret-Pa55word" "x":1})"},
                      BadTextCase{"array", R"([{"password":"s3cret-Pa55word"}])"}, BadTextCase{"string", R"("x")"},
                      BadTextCase{"number", "42"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GlobalConfigTest, ShorterSecondTextLeavesNoTrace)
{
    // The second text is much shorter, so a file rewritten in place without truncation would keep
    // the first run's tail.
    ASSERT_TRUE(generate(QStringLiteral(R"({"server":"a-very-long-server-name.example","remarks":"first-run-marker"})")));
    ASSERT_TRUE(generate(QStringLiteral(R"({"s":1})")));
    const QByteArray bytes = ssrJson();
    EXPECT_FALSE(bytes.contains("first-run-marker"));
    // accept checks that the whole file still parses, with no leftover bytes after the object.
    EXPECT_TRUE(Json::accept(bytes.toStdString()));
}

// The file holds the node's password: only the user may read it, also when a wider file
// was there before.
TEST_F(GlobalConfigTest, ConfigurationFileIsPrivate)
{
    const QString path = config->ssrConfigUrl().toLocalFile();
    // A file with wider permissions is created beforehand to check that generation narrows an
    // existing file's mode, not only a new file's.
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    ::chmod(QFile::encodeName(path).constData(), 0644);
    ASSERT_TRUE(generate(QStringLiteral(R"({"password":"p"})")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(QFileInfo::exists(path));
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(container).entryList(QDir::Files).filter(QStringLiteral(".tmp")).size(), 0);
}

struct WriteFault {
    const char *name;
    std::function<void(const QString &container, const QString &file)> arrange;
};
class WriteFaults : public GlobalConfigTest, public ::testing::WithParamInterface<WriteFault> {};

// A configuration that cannot be written is a failure, not a success.
TEST_P(WriteFaults, GenerateReportsFalse)
{
    // Runs before generating. "targetIsFolder" turns the ssr.json path into a non-empty folder,
    // and "containerGone" deletes the container.
    GetParam().arrange(container, config->ssrConfigUrl().toLocalFile());
    EXPECT_FALSE(generate(QStringLiteral(R"({"server":"a","password":"s3cret-Pa55word"})")));
    ASSERT_FALSE(platform->logLines().isEmpty());
    EXPECT_TRUE(platform->logLines().last().startsWith(QStringLiteral("Error: ")));
    expectNoLogShowsPassword();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteFaults,
    ::testing::Values(WriteFault{"targetIsFolder",
                                 [](const QString &, const QString &file) {
                                     // The child entry keeps the folder non-empty, so it cannot
                                     // simply be removed and replaced.
                                     QDir().mkpath(file + QStringLiteral("/occupied"));
                                 }},
                      WriteFault{"containerGone",
                                 [](const QString &container, const QString &) {
                                     QDir(container).removeRecursively();
                                 }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GlobalConfigTest, PrintConfigFileMasksThePassword)
{
    // The nested acl_file is present so the printed JSON has more than the masked key in it.
    ASSERT_TRUE(generate(QStringLiteral(R"({"server":"10.0.0.1","password":"s3cret-Pa55word","client_settings":{"acl_file":"/a.acl"}})")));
    const int lines = platform->logLines().size();
    config->printConfigFile();
    // Printing adds exactly one log line, and that line is the file's JSON.
    ASSERT_EQ(platform->logLines().size(), lines + 1);
    const Json shown = Json::parse(platform->logLines().last().toStdString());
    // The password is replaced by six asterisks while the other values stay readable.
    EXPECT_EQ(shown["password"], "******");
    EXPECT_EQ(shown["server"], "10.0.0.1");
    expectNoLogShowsPassword();
}

TEST_F(GlobalConfigTest, PrintConfigFileWithoutFileLogsNoContent)
{
    // No generate has run, so there is no file and nothing is logged.
    config->printConfigFile();
    EXPECT_TRUE(platform->logLines().isEmpty());
}

TEST_F(GlobalConfigTest, UpdateAclCopiesAndReplacesEveryTime)
{
    const QString source = writeSource(QStringLiteral("china-list.acl"), "[proxy_all]\n1.2.3.0/24\n");
    ASSERT_TRUE(config->updateACL(QUrl::fromLocalFile(source)));
    EXPECT_EQ(ssrAcl(), QByteArray("[proxy_all]\n1.2.3.0/24\n"));
    const QString target = config->aclUrl().toLocalFile();
    // The inode is recorded so the next copy can be shown to be a new file, not the old one
    // rewritten.
    struct stat first {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &first), 0);

    // The same content again is still a new copy.
    ASSERT_TRUE(config->updateACL(QUrl::fromLocalFile(source)));
    struct stat second {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &second), 0);
    // A different inode means the target was replaced even though the content is identical.
    EXPECT_NE(first.st_ino, second.st_ino);

    const QString other = writeSource(QStringLiteral("all.acl"), "[bypass_all]\n");
    ASSERT_TRUE(config->updateACL(QUrl::fromLocalFile(other)));
    EXPECT_EQ(ssrAcl(), QByteArray("[bypass_all]\n"));
}

struct AclCase {
    const char *name;
    const char *source; // relative to the sources folder; "" = empty URL
};
class AclSources : public GlobalConfigTest, public ::testing::WithParamInterface<AclCase> {};

// A source that is not a readable rule file is refused, and the copy of the earlier
// choice does not stay behind to be read as this one's.
TEST_P(AclSources, AreRefusedAndTheEarlierCopyGoes)
{
    // A valid copy is made first; a refused source must delete it.
    ASSERT_TRUE(config->updateACL(QUrl::fromLocalFile(writeSource(QStringLiteral("first.acl"), "old\n"))));
    // Both decoys are prepared in every case: a plain text file for "notRuleFile" and a folder
    // named like a rule file for "folder".
    writeSource(QStringLiteral("secret.txt"), "not a rule file\n");
    QDir(sources.path()).mkdir(QStringLiteral("folder.acl"));
    const QString name = QString::fromUtf8(GetParam().source);
    // The "empty" case passes a default QUrl, which has no local path.
    const QUrl url = name.isEmpty() ? QUrl() : QUrl::fromLocalFile(QDir(sources.path()).filePath(name));
    EXPECT_FALSE(config->updateACL(url));
    // The target must be gone, not left holding "old".
    EXPECT_FALSE(QFileInfo::exists(config->aclUrl().toLocalFile()));
    ASSERT_FALSE(platform->logLines().isEmpty());
    EXPECT_TRUE(platform->logLines().last().startsWith(QStringLiteral("Error: ")));
}

INSTANTIATE_TEST_SUITE_P(Table, AclSources,
                         ::testing::Values(AclCase{"missing", "missing.acl"}, AclCase{"empty", ""},
                                           AclCase{"folder", "folder.acl"}, AclCase{"notRuleFile", "secret.txt"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GlobalConfigTest, UpdateAclFailureIsReported)
{
    // A non-empty folder at the target path blocks the copy even though the source is valid.
    QDir().mkpath(config->aclUrl().toLocalFile() + QStringLiteral("/occupied"));
    const QString source = writeSource(QStringLiteral("all.acl"), "[bypass_all]\n");
    EXPECT_FALSE(config->updateACL(QUrl::fromLocalFile(source)));
    ASSERT_FALSE(platform->logLines().isEmpty());
    EXPECT_TRUE(platform->logLines().last().startsWith(QStringLiteral("Error: ")));
}

TEST_F(GlobalConfigTest, WithoutContainerEverythingFails)
{
    // Set before the GlobalConfig is built, so the config is created without a container.
    platform->containerAvailable = false;
    GlobalConfig none(platform);
    // With no container the file location is empty, and both generating and copying fail.
    EXPECT_TRUE(none.ssrConfigUrl().isEmpty());
    none.setProxyConfig(QStringLiteral("{}"));
    EXPECT_FALSE(none.GenerateConfig());
    EXPECT_FALSE(none.updateACL(QUrl::fromLocalFile(writeSource(QStringLiteral("a.acl"), "x"))));
}

} // namespace
