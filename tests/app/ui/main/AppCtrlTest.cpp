#include "api/http/HttpUtils.h"
#include "api/vpn/VpnApi.h"
#include "config/PlatformConfig.h"
#include "tarnfly/Settings.h"
#include "ui/main/AppCtrl.h"
#include "utils/EncryptUtils.h"

#include "LogCapture.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The start check's own steps are not the controller's public face.
class TestAppCtrl : public AppCtrl {
public:
    using AppCtrl::AppCtrl;
    using AppCtrl::_guestLogin;
};

// The mode bits of a file or folder, as stat gives them.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

class AppCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing listens here: any request fails at once with "error".
        tarnfly::Settings s = tarnfly::Settings::defaults();
        s.apiBase = QStringLiteral("https://127.0.0.1:1");
        tarnfly::Settings::setCurrent(s);
        testsupport::run(PlatformConfig::instance().init());
    }

    std::unique_ptr<TestAppCtrl> start()
    {
        auto ctrl = std::make_unique<TestAppCtrl>(dir_.filePath("store"), dir_.filePath("support"));
        EXPECT_TRUE(testsupport::run(ctrl->init()));
        return ctrl;
    }
    QSettings store() { return QSettings(dir_.filePath("store/preferences.ini"), QSettings::IniFormat); }

    QString log() const { return logs_.messages().join('\n'); }

    QTemporaryDir dir_;
    LogCapture logs_; // every log line written while the fixture lives
};

} // namespace

TEST_F(AppCtrlTest, FirstStartWithEmptyStore)
{
    auto app = start();
    EXPECT_EQ(app->session().userType, 0);
    EXPECT_FALSE(app->session().key.has_value());
    EXPECT_FALSE(app->hasLogin());
    EXPECT_EQ(app->language(), "fr"); // the system's code, unchanged
    EXPECT_EQ(app->getLocale(), QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(QFileInfo(app->supportPath()).isDir());

    const QString id = store().value("uuid").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch()) << id.toStdString();
    EXPECT_TRUE(log().contains("new " + id));

    const HttpData p = HttpUtils::parameters();
    EXPECT_EQ(p.value("_key"), "");
    EXPECT_EQ(p.value("UUID"), id);
    EXPECT_EQ(p.value("platform"), "4");
    EXPECT_EQ(p.value("lang"), "fr");
    EXPECT_EQ(p.value("version"), testsupport::projectVersion().name);
    EXPECT_EQ(p.value("code"), testsupport::projectVersion().code);
    EXPECT_TRUE(app->firstRun());
}

TEST_F(AppCtrlTest, SecondStartRestoresIdentifierAndSession)
{
    QString id;
    {
        auto app = start();
        id = store().value("uuid").toString();
        Session member;
        member.key = "k-member-123";
        member.email = "li@example.com";
        member.emailBind = 1;
        member.userType = 1;
        app->loginSuccess(member);
        app->setFirstRun();
    }
    logs_.clear();
    auto again = start();
    EXPECT_EQ(store().value("uuid").toString(), id);
    EXPECT_TRUE(log().contains("old " + id));
    EXPECT_FALSE(log().contains("new "));
    EXPECT_EQ(again->session().key, "k-member-123");
    EXPECT_EQ(again->session().userType, 1);
    EXPECT_TRUE(again->hasLogin());
    EXPECT_EQ(HttpUtils::parameters().value("_key"), "k-member-123");
    EXPECT_FALSE(again->firstRun());
    // The key was logged on the way ("get session "), but only masked.
    EXPECT_TRUE(log().contains("get session "));
    EXPECT_FALSE(log().contains("k-member-123"));
}

TEST_F(AppCtrlTest, SystemProxyIsOnUnlessStoredOffAndTheNextOpenCarriesIt)
{
    // What the preferences file holds at start -> the setting. Only a clear "off" counts:
    // a damaged value must not silently take the desktop's proxy away from the user.
    const struct {
        const char *stored; // nullptr: no key
        bool expected;
    } rows[] = {{nullptr, true}, {"false", false}, {"0", false}, {"true", true}, {"banana", true}, {"", true}};
    for (const auto &row : rows) {
        {
            QSettings s = store();
            if (row.stored)
                s.setValue("systemProxy", row.stored);
            else
                s.remove("systemProxy");
        }
        VpnApi::setSystemProxy(!row.expected);
        auto app = start();
        EXPECT_EQ(app->systemProxy(), row.expected) << (row.stored ? row.stored : "(none)");
        EXPECT_EQ(VpnApi::systemProxy(), row.expected) << (row.stored ? row.stored : "(none)");
    }

    // Switched from the settings page: stored at once, told to the next "open", kept for
    // the next start.
    auto app = start();
    QSignalSpy changed(app.get(), &AppCtrl::systemProxyChanged);
    app->setProperty("systemProxy", false);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(VpnApi::systemProxy());
    EXPECT_EQ(store().value("systemProxy").toString(), "false");
    app->setSystemProxy(false);
    EXPECT_EQ(changed.count(), 1);
    app.reset();
    VpnApi::setSystemProxy(true);
    EXPECT_FALSE(start()->systemProxy());
    app = start();
    app->setSystemProxy(true);
    EXPECT_TRUE(start()->systemProxy());
    EXPECT_TRUE(VpnApi::systemProxy());
}

TEST_F(AppCtrlTest, LanguageChoiceAndRequestParameter)
{
    struct Case {
        const char *stored;  // nullptr: nothing stored
        const char *language, *locale, *langParam;
    };
    const Case cases[] = {
        {nullptr, "fr", "en_US", "fr"},
        {"zh", "zh", "zh_CN", "zh"},
        {"en", "en", "en_US", "en"},
        {"de", "de", "en_US", "de"},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        if (c.stored) {
            QSettings s(dir.filePath("store/preferences.ini"), QSettings::IniFormat);
            s.setValue("languageCode", c.stored);
        }
        AppCtrl app(dir.filePath("store"), dir.filePath("support"));
        ASSERT_TRUE(testsupport::run(app.init()));
        EXPECT_EQ(app.language(), c.language);
        EXPECT_EQ(app.getLocale().name(), c.locale);
        EXPECT_EQ(HttpUtils::parameters().value("lang"), c.langParam);
    }

    auto app = start();
    QSignalSpy changed(app.get(), &AppCtrl::languageChanged);
    for (const auto &[code, param] : {std::pair{"zh", "zh"}, std::pair{"en", "en"}, std::pair{"fr", "en"}}) {
        app->updateLanguage(code);
        EXPECT_EQ(store().value("languageCode").toString(), code);
        EXPECT_EQ(HttpUtils::parameters().value("lang"), param) << "after updateLanguage(" << code << ")";
    }
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(AppCtrlTest, AccountAndDefaultNodeStore)
{
    auto app = start();
    EXPECT_EQ(app->readAccount(), (QVariantMap{{"email", ""}, {"password", ""}}));
    EXPECT_EQ(app->readDefaultNode(), NodeLink{});
    EXPECT_EQ(app->readDefaultNode().speed, 0);

    app->saveAccountInfo("Li@Example.com", "Pa55 word");
    const QString first = store().value("account").toString();
    app->saveAccountInfo("Li@Example.com", "Pa55 word");
    EXPECT_EQ(store().value("account").toString(), first) << "same account, same stored text";
    EXPECT_EQ(app->readAccount(), (QVariantMap{{"email", "Li@Example.com"}, {"password", "Pa55 word"}}));
    EXPECT_EQ(EncryptUtils::decrypt(first).value_or(""), R"({"email":"Li@Example.com","password":"Pa55 word"})");

    NodeLink node;
    node.nodeId = "7";
    node.nodeName = "Tokyo";
    node.hostname = "127.0.2.7";
    node.nodeType = 4;
    node.speed = 42; // measured, never stored
    app->saveDefaultNode(node);
    NodeLink back = app->readDefaultNode();
    EXPECT_EQ(back.speed, 0);
    back.speed = 42;
    EXPECT_EQ(back, node);

    // Neither the password nor the stored account text ever reaches the log.
    EXPECT_TRUE(log().contains("set account "));
    EXPECT_TRUE(log().contains("get account "));
    EXPECT_FALSE(log().contains("Pa55 word"));
    EXPECT_FALSE(log().contains(first));
}

TEST_F(AppCtrlTest, UnreadableStoredValuesDoNotStopStartUp)
{
    {
        QSettings s(dir_.filePath("store/preferences.ini"), QSettings::IniFormat);
        s.setValue("session", "{\"_key\": \"abc\", broken");
        s.setValue("defaultNode", "[1, 2");
        s.setValue("account", EncryptUtils::encrypt("[\"not an object\"]"));
    }
    auto app = start();
    EXPECT_EQ(app->session().userType, 0);
    EXPECT_FALSE(app->session().key.has_value());
    EXPECT_EQ(app->readDefaultNode(), NodeLink{});
    EXPECT_EQ(app->readAccount().value("email").toString(), "");

    // A session of the wrong shape, and an account that is not even Base64.
    {
        QSettings s(dir_.filePath("store/preferences.ini"), QSettings::IniFormat);
        s.setValue("session", "{\"_key\": 42, \"user_type\": \"member\"}");
        s.setValue("account", "%%% not base64 %%%");
        s.setValue("defaultNode", R"({"node_id": 7, "hostname": "127.0.2.7"})"); // wrong type
    }
    auto again = start();
    EXPECT_EQ(again->session().userType, 0);
    EXPECT_EQ(again->readAccount().value("password").toString(), "");
    EXPECT_EQ(again->readDefaultNode(), NodeLink{});
}

TEST_F(AppCtrlTest, LogoutShowsGuestAtOnceAndKeepsTheAccount)
{
    auto app = start();
    Session member;
    member.key = "k-old";
    member.userType = 2;
    app->loginSuccess(member);
    app->saveAccountInfo("li@example.com", "pw");
    const QString file = dir_.filePath("store/preferences.ini");
    ASSERT_TRUE(fileBytes(file).contains("k-old"));

    QSignalSpy changed(app.get(), &AppCtrl::sessionChanged);
    auto task = app->logout();
    // Before the guest sign-in answers, the screens already show a guest...
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(app->session().userType, 0);
    EXPECT_FALSE(app->hasLogin());
    // ...and the member is gone from the file itself, before the event loop could have
    // saved it (another QSettings of this process would only show the pending change).
    EXPECT_FALSE(fileBytes(file).contains("session=")) << fileBytes(file).toStdString();
    testsupport::run(std::move(task));
    // ...and with the service unreachable the old key stays the request parameter.
    EXPECT_EQ(HttpUtils::parameters().value("_key"), "k-old");
    EXPECT_EQ(app->readAccount().value("email").toString(), "li@example.com");
}

// Whether a line that every build writes (not the development-only application log)
// contains all of `parts`.
static bool consoleSaid(const LogCapture &logs, const QStringList &parts)
{
    for (const LogCapture::Line &line : logs.lines()) {
        if (!line.category.startsWith(QStringLiteral("console.")))
            continue;
        if (std::all_of(parts.begin(), parts.end(), [&](const QString &p) { return line.message.contains(p); }))
            return true;
    }
    return false;
}

// The store holds the session key and the remembered account: only its owner reads it,
// from the first start on and after every later write (which replaces the file), and
// looser modes found on disk are tightened.
TEST_F(AppCtrlTest, StoreAndDataFoldersArePrivateToTheUser)
{
    // The common default, whatever this runner has, and back afterwards however the
    // test ends.
    struct UmaskGuard {
        mode_t old = ::umask(022);
        ~UmaskGuard() { ::umask(old); }
    } umaskGuard;
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "folders and file already there, 0755 and 0644" : "first start");
        QTemporaryDir root;
        const QString config = root.filePath("config/Tarnfly/Tarnfly Speed");
        const QString data = root.filePath("data/Tarnfly/Tarnfly Speed");
        const QString file = config + "/preferences.ini";
        if (existing) {
            writeBytes(file, "[General]\nlanguageCode=zh\n");
            QDir().mkpath(data);
            for (const QString &d : {config, data, root.filePath("config/Tarnfly"), root.filePath("data/Tarnfly")})
                ASSERT_EQ(::chmod(QFile::encodeName(d).constData(), 0755), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
        }
        AppCtrl app(config, data);
        ASSERT_TRUE(testsupport::run(app.init()));
        EXPECT_EQ(modeOf(config), 0700u);
        EXPECT_EQ(modeOf(data), 0700u);
        EXPECT_EQ(modeOf(file), 0600u);
        // Folders the app makes on the way are its own too; folders it found are left.
        EXPECT_EQ(modeOf(root.filePath("config/Tarnfly")), existing ? 0755u : 0700u);
        EXPECT_EQ(modeOf(root.filePath("data/Tarnfly")), existing ? 0755u : 0700u);
        if (existing) {
            EXPECT_EQ(app.language(), "zh") << "tightening keeps what was stored";
        }

        app.saveAccountInfo("li@example.com", "pw");
        EXPECT_TRUE(fileBytes(file).contains("account=")) << "the write reached the file";
        EXPECT_EQ(modeOf(file), 0600u) << "a rewrite keeps the mode";
        EXPECT_TRUE(app.storeWarning().isEmpty()) << app.storeWarning().toStdString();
    }
}

// A store that cannot be saved no longer stops start-up, and no longer goes unnoticed:
// it is said at start, in a line every build writes and in storeWarning. Both ways
// below fail for root too.
TEST_F(AppCtrlTest, AStoreThatCannotBeSavedIsSaidAtStart)
{
    struct Case {
        const char *name;
        const char *storeDir; // under the temporary root
        const char *blocker;  // a file here
        const char *folder;   // a folder here
    };
    const Case cases[] = {
        {"the config folder is a file", "cfg/Tarnfly", "cfg", nullptr},
        {"preferences.ini is a folder", "cfg", nullptr, "cfg/preferences.ini"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        if (c.blocker)
            writeBytes(root.filePath(c.blocker), "x");
        if (c.folder)
            QDir().mkpath(root.filePath(c.folder));
        const QString storeDir = root.filePath(c.storeDir);
        const QString file = QDir(storeDir).filePath("preferences.ini");
        logs_.clear();
        AppCtrl app(storeDir, root.filePath("support"));
        QSignalSpy warned(&app, &AppCtrl::storeWarningChanged);
        ASSERT_TRUE(testsupport::run(app.init())) << "start-up goes on";
        EXPECT_TRUE(app.hasPreferences());
        EXPECT_EQ(warned.count(), 1);
        EXPECT_TRUE(app.storeWarning().contains(file)) << app.storeWarning().toStdString();
        EXPECT_TRUE(consoleSaid(logs_, {file, "new device identifier"})) << log().toStdString();

        // What is chosen now still holds for this run, and it is not said again at
        // every write.
        app.updateLanguage("zh");
        app.saveAccountInfo("li@example.com", "pw");
        EXPECT_EQ(app.language(), "zh");
        EXPECT_EQ(app.readAccount().value("email").toString(), "li@example.com");
        EXPECT_EQ(warned.count(), 1);
    }

    // Savable at start, not later: said at the first write that does not reach the disk.
    auto app = start();
    EXPECT_TRUE(app->storeWarning().isEmpty());
    const QString file = dir_.filePath("store/preferences.ini");
    ASSERT_TRUE(QFile::remove(file) && QDir().mkdir(file));
    logs_.clear();
    app->updateLanguage("zh");
    EXPECT_TRUE(app->storeWarning().contains(file)) << app->storeWarning().toStdString();
    EXPECT_TRUE(consoleSaid(logs_, {file, "not saved"})) << log().toStdString();
}

// A malformed file (one line "[" is enough) is said for what it is, with its path, kept
// aside, and start-up goes on with the values that could be read.
TEST_F(AppCtrlTest, AMalformedStoreIsKeptAsideAndWhatCanBeReadIsUsed)
{
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    struct Case {
        const char *name;
        QByteArray text;
        bool idSurvives;
    };
    const Case cases[] = {
        {"one line \"[\"", "[\n", false},
        {"the identifier's own line intact", "[General]\nuuid=" + id.toLatin1() + "\n[\nfirstRun=false\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QString file = root.filePath("store/preferences.ini");
        writeBytes(file, c.text);
        logs_.clear();
        QString sent;
        {
            AppCtrl app(root.filePath("store"), root.filePath("support"));
            ASSERT_TRUE(testsupport::run(app.init()));
            sent = HttpUtils::parameters().value("UUID");
            EXPECT_TRUE(app.storeWarning().contains(file + ".broken")) << app.storeWarning().toStdString();
        }
        EXPECT_EQ(fileBytes(file + ".broken"), c.text);
        EXPECT_EQ(modeOf(file + ".broken"), 0600u) << "the copy holds the same secrets";
        EXPECT_TRUE(consoleSaid(logs_, {file, "malformed", "line "})) << log().toStdString();
        EXPECT_FALSE(log().contains("permission", Qt::CaseInsensitive));
        if (c.idSurvives) {
            EXPECT_EQ(sent, id);
        } else {
            EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(sent).hasMatch()) << sent.toStdString();
        }

        // The file is whole again: the next start meets no fault and keeps the identifier.
        logs_.clear();
        AppCtrl again(root.filePath("store"), root.filePath("support"));
        ASSERT_TRUE(testsupport::run(again.init()));
        EXPECT_TRUE(again.storeWarning().isEmpty()) << again.storeWarning().toStdString();
        EXPECT_EQ(HttpUtils::parameters().value("UUID"), sent);
    }
}

// Only what _uuid itself writes is a device identifier; anything else is made anew.
TEST_F(AppCtrlTest, AStoredIdentifierIsKeptOnlyWhenItIs32HexDigits)
{
    struct Case {
        const char *stored;
        bool kept;
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", true},
        {"0123456789abcdef0123456789abcde", false},   // 31 digits
        {"0123456789abcdef0123456789abcdef0", false}, // 33
        {"0123456789abcdef0123456789abcdeg", false},  // not hexadecimal
        {"0123456789ABCDEF0123456789ABCDEF", false},  // never written in capitals
        {"0000", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        QTemporaryDir root;
        writeBytes(root.filePath("store/preferences.ini"), QByteArray("[General]\nuuid=") + c.stored + "\n");
        logs_.clear();
        AppCtrl app(root.filePath("store"), root.filePath("support"));
        ASSERT_TRUE(testsupport::run(app.init()));
        const QString sent = HttpUtils::parameters().value("UUID");
        if (c.kept) {
            EXPECT_EQ(sent, c.stored);
            EXPECT_TRUE(log().contains(QStringLiteral("old ") + c.stored));
            continue;
        }
        EXPECT_NE(sent, c.stored);
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(sent).hasMatch()) << sent.toStdString();
        EXPECT_TRUE(fileBytes(root.filePath("store/preferences.ini")).contains("uuid=" + sent.toLatin1()));
    }
}

// A store key of another length is refused before anything is read or written.
TEST_F(AppCtrlTest, AStoreKeyOfTheWrongLengthStopsStartUpWithAClearMessage)
{
    const QString key31 = QStringLiteral("0123456789abcdef0123456789abcde");
    for (const QString &key : {key31, key31 + "fa", QString(), key31 + QChar(0xe9) /* 32 characters, 33 bytes */}) {
        SCOPED_TRACE(key.toStdString());
        tarnfly::Settings s = tarnfly::Settings::current();
        s.storeKey = key;
        tarnfly::Settings::setCurrent(s);
        QTemporaryDir root;
        logs_.clear();
        AppCtrl app(root.filePath("store"), root.filePath("support"));
        EXPECT_FALSE(testsupport::run(app.init()));
        EXPECT_TRUE(app.startError().contains("store_key")) << app.startError().toStdString();
        EXPECT_TRUE(app.startError().contains("32 bytes"));
        EXPECT_TRUE(consoleSaid(logs_, {"store_key", "32 bytes"})) << log().toStdString();
        EXPECT_FALSE(QFileInfo::exists(root.filePath("store"))) << "nothing touched";
        if (!key.isEmpty()) {
            EXPECT_FALSE(log().contains(key)) << "the key itself is never printed";
        }
    }
}

// An API or web base that would carry the sign-in in the clear stops start-up before
// anything is stored; the error window shows the reason.
TEST_F(AppCtrlTest, APlainBaseStopsStartUpBeforeTheStore)
{
    struct Case {
        QString api, web;
        bool starts;
    };
    for (const Case &c : {Case{"http://api.example.org", "https://www.example.org", false},
                          Case{"https://api.example.org", "http://www.example.org", false},
                          Case{"ftp://api.example.org", "https://www.example.org", false},
                          Case{"http://127.0.0.1:8443", "http://[::1]:8080", true}}) {
        SCOPED_TRACE((c.api + " " + c.web).toStdString());
        tarnfly::Settings s = tarnfly::Settings::current();
        s.apiBase = c.api;
        s.webBase = c.web;
        tarnfly::Settings::setCurrent(s);
        QTemporaryDir root;
        AppCtrl app(root.filePath("store"), root.filePath("support"));
        EXPECT_EQ(testsupport::run(app.init()), c.starts) << app.startError().toStdString();
        if (!c.starts) {
            EXPECT_TRUE(app.startError().contains(c.api.startsWith("https") ? c.web : c.api))
                << app.startError().toStdString();
            EXPECT_FALSE(QFileInfo::exists(root.filePath("store"))) << "nothing stored";
        }
    }
}

// The stored session has its four keys always, absent ones as null, as the stored
// default node has its five.
TEST_F(AppCtrlTest, StoredRecordsWriteAbsentKeysAsNull)
{
    auto app = start();
    Session guest;
    guest.key = "k-guest";
    guest.userType = 0;
    app->loginSuccess(guest);
    NodeLink node;
    node.nodeId = "7";
    app->saveDefaultNode(node);

    EXPECT_EQ(Json::parse(store().value("session").toString().toStdString()),
              Json::parse(R"({"_key":"k-guest","email":null,"email_bind":null,"user_type":0})"));
    EXPECT_EQ(Json::parse(store().value("defaultNode").toString().toStdString()),
              Json::parse(R"({"node_id":"7","node_name":null,"hostname":null,"node_type":null,"icon":null})"));
    auto again = start();
    EXPECT_EQ(again->session(), guest);
    EXPECT_EQ(again->readDefaultNode(), node);
}

// Against the provider stand-in over TLS.
class AppCtrlOnline : public AppCtrlTest {
protected:
    void SetUp() override
    {
        AppCtrlTest::SetUp();
        ASSERT_TRUE(provider_.ready()) << provider_.output().toStdString();
        provider_.useAsApi();
    }
    testsupport::ProviderProcess provider_;
};

TEST_F(AppCtrlOnline, StartCheckKeepsAValidMemberAndReplacesTheRest)
{
    struct Case {
        const char *name;
        std::optional<Session> stored;
        bool expectGuestSignIn;
    };
    Session member;
    member.key = "mkey-member-7f3a9c";
    member.email = "member@example.com";
    member.userType = 1;
    Session expired = member;
    expired.key = "mkey-revoked";
    const Case cases[] = {
        {"fresh install", std::nullopt, true},
        {"member with a good key", member, false},
        {"member whose key was revoked", expired, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        if (c.stored) {
            QSettings s(dir.filePath("store/preferences.ini"), QSettings::IniFormat);
            s.setValue("session", QString::fromStdString(c.stored->toJson().dump()));
        }
        provider_.clearFaults();
        const int signinsBefore = provider_.requests("signin").size();
        AppCtrl app(dir.filePath("store"), dir.filePath("support"));
        ASSERT_TRUE(testsupport::run(app.init()));
        app.saveAccountInfo("member@example.com", "Secret-Pass1");
        EXPECT_TRUE(testsupport::run(app.checkLoginKey()));

        const int signins = provider_.requests("signin").size() - signinsBefore;
        EXPECT_EQ(signins, c.expectGuestSignIn ? 1 : 0);
        if (c.expectGuestSignIn) {
            EXPECT_EQ(app.session().userType, 0);
            ASSERT_TRUE(app.session().key.has_value());
            EXPECT_EQ(HttpUtils::parameters().value("_key"), *app.session().key);
            const QSettings s(dir.filePath("store/preferences.ini"), QSettings::IniFormat);
            EXPECT_TRUE(s.value("session").toString().contains(*app.session().key));
        } else {
            EXPECT_EQ(app.session(), *c.stored);
        }
        // The remembered account survives whatever the check decided.
        EXPECT_EQ(app.readAccount().value("email").toString(), "member@example.com");
    }
}

TEST_F(AppCtrlOnline, AFailedGuestSignInKeepsTheCurrentSession)
{
    auto app = start();
    for (const auto &[kind, params] :
         {std::pair{QString("refuse"), QMap<QString, QString>{{"message", "busy"}}},
          std::pair{QString("body"), QMap<QString, QString>{{"body", R"({"status":"success"})"}}}}) {
        provider_.clearFaults();
        ASSERT_TRUE(provider_.setFault("signin", kind, params));
        EXPECT_TRUE(testsupport::run(app->checkLoginKey())) << "the start check goes on either way";
        EXPECT_FALSE(app->session().key.has_value());
        EXPECT_FALSE(store().contains("session"));
    }
    provider_.clearFaults();
    EXPECT_TRUE(testsupport::run(app->_guestLogin()));
    EXPECT_TRUE(app->session().key.has_value());
}

TEST_F(AppCtrlOnline, LogoutSignsInAsGuest)
{
    auto app = start();
    Session member;
    member.key = "mkey-vip-41d2e8";
    member.userType = 2;
    app->loginSuccess(member);
    testsupport::run(app->logout());
    EXPECT_EQ(app->session().userType, 0);
    ASSERT_TRUE(app->session().key.has_value());
    EXPECT_NE(*app->session().key, "mkey-vip-41d2e8");
    EXPECT_EQ(HttpUtils::parameters().value("_key"), *app->session().key);
    // No key ever reaches the log in the clear.
    EXPECT_FALSE(log().contains("mkey-vip-41d2e8"));
    EXPECT_FALSE(log().contains(*app->session().key));
}

// What screens read of the session: never the key, and a member exactly when hasLogin
// says so, whatever integer the service sent as the user type.
TEST(SessionView, ScreensSeeAMemberExactlyWhenTheControllerDoes)
{
    struct Row {
        const char *name;
        std::optional<QString> key, email;
        std::optional<qint64> userType;
        QString shownEmail;
        bool member;
        bool hasKey;
    };
    const Row rows[] = {
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt, "", false, false},
        {"guest", QString("gkey"), std::nullopt, 0, "", false, true},
        {"empty key", QString(""), QString("a@example.com"), 1, "a@example.com", true, false},
        {"VIP", QString("mkey"), QString("v@example.com"), 2, "v@example.com", true, true},
        // Beyond int either way: cut to int's ends, not wrapped into another type.
        {"huge", QString("k"), std::nullopt, (qint64(1) << 32) + 1, "", true, true},
        {"huge negative", QString("k"), std::nullopt, -(qint64(1) << 32) + 1, "", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        s.key = row.key;
        s.email = row.email;
        s.userType = row.userType;
        const SessionView view = SessionView::of(s);
        EXPECT_EQ(view.email, row.shownEmail);
        EXPECT_EQ(view.user_type > 0, row.member);
        EXPECT_EQ(view.has_key, row.hasKey);
        // The gadget carries no key of any name.
        for (int i = 0; i < SessionView::staticMetaObject.propertyCount(); ++i)
            EXPECT_FALSE(QByteArray(SessionView::staticMetaObject.property(i).name()).contains("key") &&
                         SessionView::staticMetaObject.property(i).metaType() == QMetaType::fromType<QString>());
    }
}
