#include "main/AppEntry.h"
#include "tarnfly/Settings.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/EncryptUtils.h"
#include "utils/Registry.h"

#include "InspectorClient.h"
#include "ProviderProcess.h"
#include "TestSupport.h"

#include "tarnfly/channel/BinaryMessenger.h"

#include "QuickFind.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include <dlfcn.h>
#include <elf.h>

namespace {

using testsupport::findItem;
using testsupport::findWindow;

// Controllers that need each other take them in their constructor: one made without
// them does not compile, rather than failing at its first connect. The steps behind the
// screens' actions are not callable from outside either.
template <typename T>
constexpr bool canUpdateStatus = requires(T &t) { t._updateStatus(QVariant()); };
template <typename T>
constexpr bool canOpen = requires(T &t) { t._openVpn(); };
template <typename T>
constexpr bool canSetSupportPath = requires(T &t) { t.setSupportPath(QString()); };
template <typename T>
constexpr bool canGuestLogin = requires(T &t) { t._guestLogin(); };

static_assert(!std::is_default_constructible_v<LinkCtrl>);
static_assert(!std::is_constructible_v<LinkCtrl, QObject *>);
static_assert(std::is_constructible_v<LinkCtrl, AppCtrl &, UpdateCtrl &>);
static_assert(!std::is_default_constructible_v<UpdateCtrl>);
static_assert(std::is_constructible_v<UpdateCtrl, AppCtrl &>);
static_assert(!canUpdateStatus<LinkCtrl> && !canOpen<LinkCtrl>);
static_assert(!canSetSupportPath<UpdateCtrl>);
static_assert(!canGuestLogin<AppCtrl>);

// What the first frame of the root showed, taken while it goes out.
struct FirstFrame {
    bool seen = false;
    QString message;                // the welcome screen's progress text
    QStringList made;               // of the names asked about, those that exist
};

// Notes, at the moment the root window is first shown, whether the application
// controller had finished its init by then, and what its first frame holds. Checking
// after both have happened could not tell the order apart.
class RootShownWatch : public QObject {
public:
    bool shown = false;
    bool controllerReadyWhenShown = false;
    FirstFrame firstFrame;
    QStringList names;  // objects to look for at the first frame

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!shown && event->type() == QEvent::Show && watched->objectName() == QLatin1String("rootWindow")) {
            shown = true;
            const AppCtrl *app = Registry::find<AppCtrl>();
            controllerReadyWhenShown = app && app->hasPreferences();
            if (auto *window = qobject_cast<QQuickWindow *>(watched))
                QObject::connect(window, &QQuickWindow::frameSwapped, this, [this, window] { noteFirstFrame(window); },
                                 Qt::DirectConnection);
        }
        return false;
    }

private:
    void noteFirstFrame(QQuickWindow *window)
    {
        if (firstFrame.seen)
            return;
        firstFrame.seen = true;
        if (QQuickItem *message = findItem(window->contentItem(), "welcomeMessage"))
            firstFrame.message = message->property("text").toString();
        for (const QString &name : std::as_const(names)) {
            // Popups are QObjects, not items: the whole object tree of the window.
            if (window->findChild<QObject *>(name) || findItem(window->contentItem(), name))
                firstFrame.made << name;
        }
    }
};

} // namespace

// Start-up from the entry the host calls: the root appears only after the application
// controller has opened its store, with the welcome route as its first screen.
TEST(Startup, ShowsTheRootAfterTheControllerIsReady)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", QDir(home.path()).filePath("data").toUtf8());
    testsupport::ProviderProcess provider;
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    provider.useAsApi();

    // The family that the default font stands for draws Latin text; the CJK family
    // follows it for Chinese only.
    const QString latinFamily = QFontInfo(QGuiApplication::font()).family();

    RootShownWatch watch;
    // Shown by the first frame, and made only later: the main window, the error view and
    // the popups do not slow the first frame.
    const QStringList shownFirst = {"welcomeLogo", "welcomeProgress", "welcomeMessage", "welcomeVersion"};
    const QStringList madeLater = {"mainApp", "customErrorRetry", "loadingOverlay", "notificationToast"};
    watch.names = shownFirst + madeLater;
    qApp->installEventFilter(&watch);
    auto [ui, host] = tarnfly::channel::LocalMessenger::createPair();
    tarnflyAppMain(ui.get());
    EXPECT_EQ(QFontInfo(QGuiApplication::font()).family().toStdString(), latinFamily.toStdString());
    EXPECT_TRUE(QGuiApplication::font().families().contains("WenQuanYi Micro Hei"))
        << QGuiApplication::font().families().join(", ").toStdString();

    QQuickWindow *root = nullptr;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (root = findWindow("rootWindow")) != nullptr; }));
    AppCtrl *app = Registry::find<AppCtrl>();
    ASSERT_NE(app, nullptr);
    qApp->removeEventFilter(&watch);
    ASSERT_TRUE(watch.shown);
    EXPECT_TRUE(watch.controllerReadyWhenShown) << "the root must not show before init has finished";
    EXPECT_EQ(root->title(), "Tarnfly Speed");
    EXPECT_TRUE(QFileInfo(app->supportPath()).isDir());
    EXPECT_TRUE(app->supportPath().startsWith(home.path()));

    auto *welcome = findItem(root->contentItem(), "welcomePage");
    ASSERT_NE(welcome, nullptr);
    auto *message = findItem(root->contentItem(), "welcomeMessage");
    ASSERT_NE(message, nullptr);
    auto *logo = findItem(root->contentItem(), "welcomeLogo");
    ASSERT_NE(logo, nullptr);
    EXPECT_TRUE(testsupport::waitUntil([&] { return logo->property("status").toInt() == 1; }))
        << "the logo image must load from the module's resources";

    // The first frame is out before the checks begin (their message is still empty then),
    // and it made no more than it shows.
    ASSERT_TRUE(testsupport::waitUntil([&] { return watch.firstFrame.seen; }));
    EXPECT_EQ(watch.firstFrame.message.toStdString(), "") << "the checks began before the first frame";
    for (const QString &name : shownFirst)
        EXPECT_TRUE(watch.firstFrame.made.contains(name)) << name.toStdString();
    for (const QString &name : madeLater)
        EXPECT_FALSE(watch.firstFrame.made.contains(name)) << name.toStdString() << " made for the first frame";

    // The first start check signs in as a guest over TLS once the root is up; the
    // agreement of the first run then holds the checks on this screen.
    EXPECT_TRUE(testsupport::waitUntil([&] { return app->session().key.has_value(); }));
    EXPECT_EQ(message->property("text").toString(), "Check login status");
    EXPECT_EQ(provider.requests("signin").size(), 1);

    ASSERT_TRUE(QTest::qWaitForWindowExposed(root));
    const QString shots = QDir(testsupport::buildDir()).filePath("screenshots");
    QDir().mkpath(shots);
    const QImage image = root->grabWindow();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(QDir(shots).filePath("root-welcome-en.png")));

    // The theme's colours reach the screen.
    EXPECT_EQ(message->property("color").value<QColor>(), QColor("#7A7A7A"));
    EXPECT_EQ(root->property("color").value<QColor>(), QColor("#F9F9F9"));
}

namespace {

// The libraries a shared object names to be loaded with it (its DT_NEEDED entries),
// read from the file itself.
QStringList neededLibraries(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray elf = file.readAll();
    const auto at = [&elf](quint64 offset, quint64 size) {
        return offset <= quint64(elf.size()) && size <= quint64(elf.size()) - offset;
    };
    if (!at(0, sizeof(Elf64_Ehdr)) || elf.left(SELFMAG) != QByteArray(ELFMAG, SELFMAG)
        || elf[EI_CLASS] != ELFCLASS64)
        return {};
    Elf64_Ehdr header;
    std::memcpy(&header, elf.constData(), sizeof header);
    if (header.e_shentsize != sizeof(Elf64_Shdr) || !at(header.e_shoff, quint64(header.e_shnum) * sizeof(Elf64_Shdr)))
        return {};
    const auto section = [&](quint64 index) {
        Elf64_Shdr s;
        std::memcpy(&s, elf.constData() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof s);
        return s;
    };
    QStringList needed;
    for (quint64 i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= header.e_shnum || !at(dynamic.sh_offset, dynamic.sh_size))
            continue;
        const Elf64_Shdr strings = section(dynamic.sh_link);
        if (!at(strings.sh_offset, strings.sh_size))
            continue;
        for (quint64 e = 0; e + sizeof(Elf64_Dyn) <= dynamic.sh_size; e += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, elf.constData() + dynamic.sh_offset + e, sizeof entry);
            if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < strings.sh_size)
                needed << QString::fromLatin1(elf.constData() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

} // namespace

// Nothing the welcome screen shows ciphers anything or touches the desktop's proxy
// settings: libcrypto and GIO (with GObject and the libraries behind it) are looked up by
// their first use instead of loaded with the app, and the ciphers still work that way.
TEST(Startup, TheAppLoadsWithoutLibrariesItUsesLater)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&tarnflyAppMain), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    // The host's library sits beside the app's, in the build and installed.
    const QDir libraries = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).dir();
    struct Row {
        const char *library;
        QStringList notNeeded;
    };
    const Row rows[] = {
        {"libtarnfly-app.so", {"libcrypto"}},
        {"libTarnflyBase.so", {"libgio-", "libgobject-"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.library);
        const QStringList needed = neededLibraries(libraries.filePath(QLatin1String(row.library)));
        ASSERT_TRUE(needed.contains(QStringLiteral("libQt6Core.so.6"))) << "not read as ELF";
        for (const QString &library : needed)
            for (const QString &later : row.notNeeded)
                EXPECT_FALSE(library.startsWith(later)) << library.toStdString();
    }

    // Sealed and opened again through the library looked up on first use.
    const QString key = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString sealed = EncryptUtils::encrypt(QStringLiteral("guest session"), key);
    ASSERT_FALSE(sealed.isEmpty());
    EXPECT_EQ(EncryptUtils::decrypt(sealed, key), std::optional<QString>(QStringLiteral("guest session")));
}

// The app as its own process, tracing the QML files its engine resolves: up to the first
// frame only what that frame shows. A component made later and named there by its type
// would be compiled (with its imports) before the welcome screen could be drawn.
TEST(Startup, FirstFrameResolvesOnlyWhatItShows)
{
    testsupport::ProviderProcess provider;
    ASSERT_TRUE(provider.ready()) << provider.output().toStdString();
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("QML_IMPORT_TRACE"), QStringLiteral("1"));
    extra.insert(QStringLiteral("TARNFLY_REPORT_FIRST_FRAME"), QStringLiteral("1"));
    testsupport::InspectedApp app({provider.baseUrl(), provider.caFile(), {}, false, extra});
    ASSERT_TRUE(testsupport::waitUntil([&] { return app.output().contains(QLatin1String("first-frame")); }, 20000))
        << app.output().toStdString();
    const QString beforeFrame = app.output().left(app.output().indexOf(QLatin1String("first-frame")));
    // The trace is on: the welcome screen itself is resolved.
    ASSERT_TRUE(beforeFrame.contains(QLatin1String("/ui/welcome/WelcomePage.qml"))) << beforeFrame.toStdString();
    for (const char *later : {"/ui/main/MainApp.qml", "/widget/LoadingOverlay.qml", "/widget/NotificationToast.qml",
                              "/widget/CustomErrorWidget.qml", "/widget/Spinner.qml", "/Controls/Basic/Button.qml",
                              "/Controls/Basic/Popup.qml"})
        EXPECT_FALSE(beforeFrame.contains(QLatin1String(later))) << later << " resolved before the first frame";
}
