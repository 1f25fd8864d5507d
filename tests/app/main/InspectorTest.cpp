#include "main/Inspector.h"

#include "InspectorClient.h"
#include "LogCapture.h"
#include "ProviderProcess.h"
#include "TestSupport.h"
#include "tarnfly/Log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using testsupport::InspectedApp;
using testsupport::InspectorClient;

namespace {

const QString kCategory = QStringLiteral("console.inspector");

// A screen with what the inspector has to tell apart: items hidden in different ways, a
// button that counts real clicks, a field, a check box, and a modal pop-up that opens
// over the button.
const char *const kScene = R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    objectName: "sceneWindow"
    width: 400; height: 300; visible: true
    property int clicks: 0
    Column {
        Button { objectName: "countButton"; text: "Count"; onClicked: clicks++ }
        Button { objectName: "openPopup"; text: "Open"; onClicked: popup.open() }
        TextField { objectName: "field"; width: 200 }
        TextField { objectName: "password"; width: 200; echoMode: TextInput.Password }
        CheckBox { objectName: "check"; text: "Check me"; checked: true }
        Label { objectName: "hiddenLabel"; text: "Hidden"; visible: false }
        Label { objectName: "transparentLabel"; text: "Transparent"; opacity: 0 }
        Item {
            width: 10; height: 10; opacity: 0
            Label { objectName: "underTransparent"; text: "Under transparent" }
        }
        Label { objectName: "lateLabel"; text: "Late"; visible: false }
    }
    Label { objectName: "outsideLabel"; text: "Outside"; x: 450; y: 10 }
    Item {
        x: 300; y: 250; width: 60; height: 20; clip: true
        Label { objectName: "clippedLabel"; text: "Scrolled away"; y: 40 }
    }
    Item { objectName: "namedOnly"; x: 300; y: 100; width: 20; height: 20 }
    Popup {
        id: popup
        objectName: "popup"
        modal: true
        x: 150; y: 120; width: 200; height: 100
        Label { objectName: "popupLabel"; text: "In the popup" }
    }
}
)";

// The inspector of this test process, on a socket in a private folder, over a scene
// loaded here: the client and the inspector share the event loop, as the client's
// waiting runs it.
class InspectorScene : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        socketPath = dir.filePath(QStringLiteral("inspector.sock"));
        engine.loadData(kScene);
        ASSERT_FALSE(engine.rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        inspector = start(socketPath);
        ASSERT_NE(inspector, nullptr);
        ASSERT_TRUE(client.connectTo(socketPath));
    }

    static std::unique_ptr<Inspector> start(const QString &path)
    {
        qputenv("TARNFLY_INSPECTOR", path.toLocal8Bit());
        auto started = Inspector::startFromEnvironment();
        qunsetenv("TARNFLY_INSPECTOR");
        return started;
    }

    // Items hang off their visual parents, not always their QObject parents.
    QQuickItem *item(const QString &name) const
    {
        QList<QQuickItem *> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem *next = pending.takeFirst();
            if (next->objectName() == name)
                return next;
            pending += next->childItems();
        }
        ADD_FAILURE() << "no item " << name.toStdString();
        return nullptr;
    }

    QStringList listedNames()
    {
        QStringList names;
        for (const QJsonValue &v : client.items())
            names << v.toObject().value("name").toString();
        return names;
    }

    QTemporaryDir dir;
    QString socketPath;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    std::unique_ptr<Inspector> inspector;
    InspectorClient client;
};

std::optional<QJsonObject> entry(const QJsonArray &items, const QString &key, const QString &value)
{
    for (const QJsonValue &v : items)
        if (v.toObject().value(key).toString() == value)
            return v.toObject();
    return std::nullopt;
}

mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

} // namespace

// Only what a user could see is listed: hidden, transparent (itself or an ancestor),
// outside the window or clipped away all stay out; named items without text are in.
TEST_F(InspectorScene, ItemsListsWhatIsReallyOnScreen)
{
    const QJsonArray items = client.items();
    const auto count = entry(items, "name", "countButton");
    ASSERT_TRUE(count) << QJsonDocument(items).toJson().toStdString();
    EXPECT_EQ(count->value("text").toString(), "Count");
    EXPECT_EQ(count->value("type").toString(), "Button");
    EXPECT_TRUE(count->value("enabled").toBool());
    EXPECT_TRUE(count->value("visible").toBool());
    // Coordinates in the window: the button is the column's first row.
    const QQuickItem *button = item("countButton");
    EXPECT_EQ(count->value("x").toInt(), qRound(button->mapToScene({0, 0}).x()));
    EXPECT_EQ(count->value("y").toInt(), qRound(button->mapToScene({0, 0}).y()));
    EXPECT_EQ(count->value("w").toInt(), qRound(button->width()));
    EXPECT_EQ(count->value("h").toInt(), qRound(button->height()));
    EXPECT_TRUE(entry(items, "name", "check").value_or(QJsonObject()).value("checked").toBool());
    EXPECT_TRUE(entry(items, "name", "namedOnly"));

    for (const char *name : {"hiddenLabel", "transparentLabel", "underTransparent", "lateLabel", "outsideLabel",
                             "clippedLabel", "popupLabel"})
        EXPECT_FALSE(entry(items, "name", name)) << name << " is not on screen";
    for (const char *text : {"Hidden", "Transparent", "Under transparent", "Outside", "Scrolled away"})
        EXPECT_FALSE(entry(items, "text", text)) << text;

    // A pop-up lives under the window's overlay: listed once open.
    ASSERT_TRUE(client.click({{"text", "Open"}}).value("ok").toBool());
    const auto popupLabel = client.waitFor({{"name", "popupLabel"}});
    EXPECT_TRUE(popupLabel.value("ok").toBool()) << QJsonDocument(popupLabel).toJson().toStdString();
    EXPECT_EQ(popupLabel.value("item").toObject().value("text").toString(), "In the popup");
    EXPECT_TRUE(entry(client.items(), "text", "In the popup"));
}

// A click is a real press and release through the window: it reaches the button by name
// or by exact text, but not when a modal pop-up covers it.
TEST_F(InspectorScene, ClickGoesThroughTheWindowAsAUsersClick)
{
    ASSERT_TRUE(client.click({{"name", "countButton"}}).value("ok").toBool());
    EXPECT_EQ(window->property("clicks").toInt(), 1);
    ASSERT_TRUE(client.click({{"text", "Count"}}).value("ok").toBool());
    EXPECT_EQ(window->property("clicks").toInt(), 2);
    // Exact text only.
    EXPECT_FALSE(client.click({{"text", "Coun"}}).value("ok").toBool());
    EXPECT_EQ(window->property("clicks").toInt(), 2);

    ASSERT_TRUE(client.click({{"name", "openPopup"}}).value("ok").toBool());
    ASSERT_TRUE(client.waitFor({{"name", "popupLabel"}}).value("ok").toBool());
    // The button is still drawn (under the dimmed overlay), so the press is sent, and the
    // modal pop-up takes it as it takes a mouse's.
    ASSERT_TRUE(client.click({{"name", "countButton"}}).value("ok").toBool());
    EXPECT_EQ(window->property("clicks").toInt(), 2) << "a modal pop-up must block the click";
}

TEST_F(InspectorScene, TypeSendsKeysToTheFocusedField)
{
    const QString text = QStringLiteral("abc 12 中文 😀");
    const QJsonObject typed = client.type("field", text);
    ASSERT_TRUE(typed.value("ok").toBool()) << QJsonDocument(typed).toJson().toStdString();
    EXPECT_EQ(item("field")->property("text").toString(), text);
    // The field's content is its displayed text; a password field's is its mask.
    EXPECT_TRUE(entry(client.items(), "text", text));
    ASSERT_TRUE(client.type("password", "secret").value("ok").toBool());
    EXPECT_EQ(item("password")->property("text").toString(), "secret");
    const auto password = entry(client.items(), "name", "password");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->value("text").toString().size(), 6);
    EXPECT_FALSE(password->value("text").toString().contains("secret"));
}

TEST_F(InspectorScene, GetGivesPropertiesAsJson)
{
    struct Row {
        const char *name;
        const char *property;
        QJsonValue value;
    };
    const Row rows[] = {
        {"countButton", "text", "Count"},
        {"check", "checked", true},
        {"countButton", "enabled", true},
        {"sceneWindow", "width", 400},
        {"sceneWindow", "clicks", 0},
        // Hidden items can be asked about too.
        {"hiddenLabel", "visible", false},
        {"namedOnly", "width", 20},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + "." + row.property);
        const QJsonObject got = client.get(row.name, row.property);
        ASSERT_TRUE(got.value("ok").toBool()) << QJsonDocument(got).toJson().toStdString();
        EXPECT_EQ(got.value("value"), row.value);
    }
    const QJsonObject color = client.get("hiddenLabel", "color");
    EXPECT_TRUE(color.value("value").toString().startsWith('#'));
}

// A wait answers when the item appears, or says no at its deadline; requests behind it on
// the same connection are answered after it, in order.
TEST_F(InspectorScene, WaitAnswersWhenTheItemAppears)
{
    QTimer::singleShot(100, window, [this] { item("lateLabel")->setVisible(true); });
    const QJsonObject appeared = client.waitFor({{"text", "Late"}}, 20000);
    ASSERT_TRUE(appeared.value("ok").toBool()) << QJsonDocument(appeared).toJson().toStdString();
    EXPECT_EQ(appeared.value("item").toObject().value("name").toString(), "lateLabel");

    const QJsonObject never = client.waitFor({{"name", "hiddenLabel"}}, 50);
    EXPECT_FALSE(never.value("ok").toBool());
    EXPECT_TRUE(never.value("error").toString().contains("hiddenLabel"));

    QLocalSocket raw;
    raw.connectToServer(socketPath);
    ASSERT_TRUE(raw.waitForConnected(5000));
    raw.write("{\"cmd\":\"wait\",\"name\":\"hiddenLabel\",\"timeout_ms\":100}\n{\"cmd\":\"get\",\"name\":\"check\",\"property\":\"checked\"}\n");
    QByteArray answers;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        answers += raw.readAll();
        return answers.count('\n') >= 2;
    }));
    const QList<QByteArray> lines = answers.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_FALSE(QJsonDocument::fromJson(lines[0]).object().value("ok").toBool());
    EXPECT_EQ(QJsonDocument::fromJson(lines[1]).object().value("value"), QJsonValue(true));
}

// Many requests in one write: each answered once, in order, across event-loop turns.
TEST_F(InspectorScene, ManyRequestsAtOnceAreAnsweredInOrder)
{
    QLocalSocket raw;
    raw.connectToServer(socketPath);
    ASSERT_TRUE(raw.waitForConnected(5000));
    constexpr int kRequests = 200;
    QByteArray requests;
    for (int i = 0; i < kRequests; ++i)
        requests += i % 2 ? QByteArray("{\"cmd\":\"get\",\"name\":\"countButton\",\"property\":\"text\"}\n")
                          : QByteArray("{\"cmd\":\"zap\"}\n");
    raw.write(requests);
    QByteArray answers;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        answers += raw.readAll();
        return answers.count('\n') >= kRequests;
    }));
    const QList<QByteArray> lines = answers.trimmed().split('\n');
    ASSERT_EQ(lines.size(), kRequests);
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(QJsonDocument::fromJson(lines[i]).object().value("ok").toBool(), i % 2 == 1) << i;
}

TEST_F(InspectorScene, ScreenshotSavesThePictureOfTheWindow)
{
    const QString path = dir.filePath("scene.png");
    const QJsonObject shot = client.screenshot(path);
    ASSERT_TRUE(shot.value("ok").toBool()) << QJsonDocument(shot).toJson().toStdString();
    QImage image;
    ASSERT_TRUE(image.load(path, "PNG"));
    EXPECT_EQ(image.size(), window->size() * window->devicePixelRatio());
    EXPECT_FALSE(client.screenshot("relative.png").value("ok").toBool());
    EXPECT_FALSE(client.screenshot(dir.filePath("no/such/folder/x.png")).value("ok").toBool());
}

// Every bad request gets one answer that says no, and the connection goes on working.
TEST_F(InspectorScene, BadRequestsGetOneRefusalEach)
{
    const QByteArray rows[] = {
        "not json",
        "[1,2]",
        "{\"cmd\":\"zap\"}",
        "{}",
        "{\"cmd\":7}",
        "{\"cmd\":\"click\",\"name\":\"nothing\"}",
        "{\"cmd\":\"click\",\"text\":\"Hidden\"}",
        "{\"cmd\":\"click\",\"name\":\"countButton\",\"text\":\"Count\"}",
        "{\"cmd\":\"click\"}",
        "{\"cmd\":\"click\",\"name\":5}",
        "{\"cmd\":\"get\",\"name\":\"countButton\",\"property\":\"noSuchProperty\"}",
        "{\"cmd\":\"get\",\"name\":\"nothing\",\"property\":\"text\"}",
        "{\"cmd\":\"get\",\"name\":\"countButton\"}",
        "{\"cmd\":\"type\",\"name\":\"nothing\",\"text\":\"a\"}",
        "{\"cmd\":\"type\",\"name\":\"field\"}",
        "{\"cmd\":\"wait\",\"name\":\"x\",\"timeout_ms\":\"soon\"}",
        "{\"cmd\":\"screenshot\"}",
        "{\"cmd\":\"items\",\"x\":" + QByteArray(20, '[') + QByteArray(20, ']') + "}",
        QByteArray(Inspector::kMaxLine + 10, 'x'),
        "{\"cmd\":\"items\",\"pad\":\"" + QByteArray(Inspector::kMaxLine, 'a') + "\"}",
    };
    for (const QByteArray &row : rows) {
        SCOPED_TRACE(row.left(80).toStdString());
        const QJsonObject answer = client.requestLine(row);
        EXPECT_FALSE(answer.value("ok").toBool());
        EXPECT_FALSE(answer.value("error").toString().isEmpty());
        EXPECT_FALSE(answer.value("error").toString().startsWith("client:")) << "the inspector must answer";
        // The next request gets its own answer: no second answer for the bad one is left.
        const QJsonObject next = client.get("countButton", "text");
        EXPECT_EQ(next.value("value").toString(), "Count") << QJsonDocument(next).toJson().toStdString();
    }
    EXPECT_EQ(window->property("clicks").toInt(), 0);
}

// The folder of the socket must be the user's alone; otherwise nothing listens and the
// log says why.
TEST(InspectorStart, RefusesAFolderOthersCouldChange)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Row {
        const char *label;
        QString path;
        mode_t folderMode;
        const char *logged;
    };
    const QString sub = dir.filePath("sub");
    const Row rows[] = {
        {"group-writable", sub + "/i.sock", 0770, "writable by group or others"},
        {"world-writable", sub + "/i.sock", 0707, "writable by group or others"},
        {"sticky world-writable", sub + "/i.sock", 01777, "writable by group or others"},
        {"no folder", dir.filePath("missing/i.sock"), 0700, "does not exist"},
        {"relative", "relative/i.sock", 0700, "must be absolute"},
        {"a file is there", sub + "/file", 0700, "something is already at"},
    };
    QDir().mkpath(sub);
    QFile file(sub + "/file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_EQ(::chmod(QFile::encodeName(sub).constData(), row.folderMode), 0);
        LogCapture log;
        qputenv("TARNFLY_INSPECTOR", row.path.toLocal8Bit());
        const auto inspector = Inspector::startFromEnvironment();
        qunsetenv("TARNFLY_INSPECTOR");
        EXPECT_FALSE(inspector);
        EXPECT_TRUE(log.has(QtCriticalMsg, kCategory, row.logged)) << log.text().toStdString();
        if (row.path.endsWith("i.sock")) {
            EXPECT_FALSE(QFileInfo::exists(row.path));
        }
    }
    EXPECT_TRUE(QFileInfo(sub + "/file").isFile()) << "a file in the way is left alone";
    // Said in release builds too, whose application log is silent.
    const bool applicationLog = tarnfly::log::applicationLogEnabled();
    tarnfly::log::setApplicationLogEnabled(false);
    EXPECT_TRUE(tarnfly::log::isWritten(kCategory.toLatin1().constData()));
    tarnfly::log::setApplicationLogEnabled(applicationLog);
}

// The socket is 0600 in its private folder, goes when the inspector goes, replaces a dead
// run's socket and never a live one's.
TEST(InspectorStart, SocketIsPrivateAndGoesWithTheInspector)
{
    {
        LogCapture log;
        qunsetenv("TARNFLY_INSPECTOR");
        EXPECT_FALSE(Inspector::startFromEnvironment());
        EXPECT_TRUE(log.messages(kCategory).isEmpty()) << "a default start says nothing about it";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString path = dir.filePath("i.sock");
    qputenv("TARNFLY_INSPECTOR", path.toLocal8Bit());
    auto first = Inspector::startFromEnvironment();
    ASSERT_NE(first, nullptr);
    const mode_t mode = modeOf(path);
    EXPECT_TRUE(S_ISSOCK(mode));
    EXPECT_EQ(mode & 07777, 0600u);

    {
        LogCapture log;
        EXPECT_FALSE(Inspector::startFromEnvironment()) << "a live inspector's socket is not taken over";
        EXPECT_TRUE(log.has(QtCriticalMsg, kCategory, "already")) << log.text().toStdString();
        InspectorClient client;
        ASSERT_TRUE(client.connectTo(path, 5000));
        EXPECT_TRUE(client.request({{"cmd", "items"}}).value("ok").toBool()) << "the first still answers";
    }

    first.reset();
    EXPECT_FALSE(QFileInfo::exists(path)) << "the socket file goes with the inspector";

    // The socket a killed run leaves behind: bound, closed, its file still there.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    ASSERT_LT(size_t(encoded.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(S_ISSOCK(modeOf(path)));
    auto second = Inspector::startFromEnvironment();
    qunsetenv("TARNFLY_INSPECTOR");
    ASSERT_NE(second, nullptr) << "a dead run's socket is replaced";
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(path, 5000));
    EXPECT_TRUE(client.request({{"cmd", "items"}}).value("ok").toBool());
}

// The app itself, as its own process against the provider stand-in, driven through its
// inspector from the welcome screen to quitting.
TEST(InspectorApp, DrivesTheRunningApp)
{
    testsupport::ProviderProcess provider;
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    InspectedApp app({provider.baseUrl(), provider.caFile(), {}, true, {}});
    InspectorClient client;
    ASSERT_TRUE(client.connectTo(app.socketPath())) << app.output().toStdString();
    const mode_t mode = modeOf(app.socketPath());
    EXPECT_TRUE(S_ISSOCK(mode));
    EXPECT_EQ(mode & 07777, 0600u);

    // The start check signs in as a guest; the agreement of the first run then waits.
    const QJsonObject agree = client.waitFor({{"text", "Agree"}});
    ASSERT_TRUE(agree.value("ok").toBool()) << QJsonDocument(agree).toJson().toStdString() << app.output().toStdString();
    const QJsonArray items = client.items();
    for (const char *name : {"welcomeMessage", "welcomeVersion", "welcomeLogo", "mustReadTitle"})
        EXPECT_TRUE(entry(items, "name", name)) << name << QJsonDocument(items).toJson().toStdString();
    EXPECT_EQ(entry(items, "name", "welcomeMessage").value_or(QJsonObject()).value("text").toString(),
              "Check login status");
    EXPECT_EQ(entry(items, "name", "welcomeMessage").value_or(QJsonObject()).value("window").toString(), "rootWindow");
    EXPECT_EQ(client.get("rootWindow", "title").value("value").toString(), "Tarnfly Speed");
    EXPECT_EQ(client.get("welcomeMessage", "color").value("value").toString(), "#ff7a7a7a");
    EXPECT_TRUE(client.click({{"text", "Agree"}}).value("ok").toBool());

    const QString shots = QDir(testsupport::buildDir()).filePath("screenshots");
    QDir().mkpath(shots);
    const QString path = QDir(shots).filePath("inspector-welcome-en.png");
    QFile::remove(path);
    const QJsonObject shot = client.screenshot(path);
    ASSERT_TRUE(shot.value("ok").toBool()) << QJsonDocument(shot).toJson().toStdString();
    QImage image;
    ASSERT_TRUE(image.load(path, "PNG"));
    EXPECT_EQ(image.width(), shot.value("width").toInt());
    EXPECT_GE(image.width(), 640);

    EXPECT_EQ(provider.requests("signin").size(), 1) << "driving the screen signs in no more than once";
    EXPECT_TRUE(client.quit().value("ok").toBool());
    ASSERT_TRUE(app.waitForExit()) << app.output().toStdString();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0) << app.output().toStdString();
    EXPECT_FALSE(QFileInfo::exists(app.socketPath())) << "the socket goes at exit";
}

// A default start opens nothing, and a socket path in a folder others may write to is
// refused: either way the app signs in and shows its screen with no socket anywhere.
TEST(InspectorApp, NoSocketWithoutTheVariableOrAPrivateFolder)
{
    testsupport::ProviderProcess provider;
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    QTemporaryDir shared;
    const QString open = shared.filePath("open");
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0770), 0);
    struct Row {
        const char *label;
        QString variable; // empty: not set
        const char *logged;
    };
    const Row rows[] = {
        {"no variable", {}, nullptr},
        {"group-writable folder", open + "/i.sock", "inspector not started: the folder is writable by group or others"},
    };
    int signins = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        QProcessEnvironment extra;
        if (!row.variable.isEmpty())
            extra.insert("TARNFLY_INSPECTOR", row.variable);
        InspectedApp app({provider.baseUrl(), provider.caFile(), {}, false, extra});
        ++signins;
        ASSERT_TRUE(testsupport::waitUntil([&] { return provider.requests("signin").size() >= signins; }, 20000))
            << app.output().toStdString();
        EXPECT_EQ(app.process().state(), QProcess::Running);
        for (const QString &folder : {app.root(), shared.path()}) {
            QDirIterator it(folder, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString entryPath = it.next();
                // The one-app socket of the runtime folder is every start's (it answers
                // only a second start's "show"); no other socket may be there.
                if (entryPath == QDir(app.root()).filePath("run/tarnfly/instance.sock"))
                    continue;
                EXPECT_FALSE(S_ISSOCK(modeOf(entryPath))) << entryPath.toStdString();
            }
        }
        EXPECT_FALSE(app.output().contains("inspector listening")) << app.output().toStdString();
        if (row.logged) {
            EXPECT_TRUE(app.output().contains(row.logged)) << app.output().toStdString();
        } else {
            EXPECT_FALSE(app.output().contains("inspector not started")) << app.output().toStdString();
        }
    }
}
