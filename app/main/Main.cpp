#include "main/AppEntry.h"
#include "main/Inspector.h"

#include "api/http/HttpUtils.h"
#include "api/vpn/VpnApi.h"
#include "config/LocaleString.h"
#include "config/PlatformConfig.h"
#include "desktop/DesktopCtrl.h"
#include "tarnfly/Log.h"
#include "ui/about/DialogRunner.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "ui/welcome/WelcomeCtrl.h"
#include "utils/Registry.h"

#include <QCoro/QCoroTask>
#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

void qml_register_types_Tarnfly();

Q_LOGGING_CATEGORY(lcMain, "app.main")

namespace {

struct Started {
    std::unique_ptr<Inspector> inspector;
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::optional<QCoro::Task<void>> startup;
};

Started &started()
{
    static Started s;
    return s;
}

// Latin text in the default sans family, Chinese in the CJK family the install script
// brings, so that Chinese never falls back to another language's glyph shapes. Families
// that are not installed are skipped by the font matcher. The default family is often a
// generic alias ("Sans Serif") that the matcher does not take as a family of a list: it
// is named by the family it stands for, or Latin text would be drawn in the CJK family
// (and the CJK font read before the first frame for nothing).
void chooseFonts()
{
    QFont font = QGuiApplication::font();
    font.setFamilies({QFontInfo(font).family(), QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    QGuiApplication::setFont(font);
}

// Benchmarks ask for one line when the first frame of the root is on screen; the demo
// and anyone checking a headless run can ask for a picture of the window.
void watchFirstFrame(QQmlApplicationEngine *engine)
{
    const bool report = !qEnvironmentVariableIsEmpty("TARNFLY_REPORT_FIRST_FRAME");
    const QString screenshot = qEnvironmentVariable("TARNFLY_SCREENSHOT");
    if (!report && screenshot.isEmpty())
        return;
    for (QObject *root : engine->rootObjects()) {
        auto *window = qobject_cast<QQuickWindow *>(root);
        if (!window)
            continue;
        auto once = std::make_shared<bool>(false);
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, once, report, screenshot] {
            if (*once)
                return;
            *once = true;
            if (report) {
                std::printf("first-frame\n");
                std::fflush(stdout);
            }
            if (!screenshot.isEmpty()) {
                // Give images and fonts a moment to settle before the picture.
                QTimer::singleShot(1500, window, [window, screenshot] {
                    if (!window->grabWindow().save(screenshot))
                        qCCritical(lcMain).noquote() << "screenshot not saved: " + screenshot;
                });
            }
        });
    }
}

// Runs `then` once the first frame of the engine's root window is out, on this thread;
// at once when there is no root window to wait for.
void afterFirstFrame(QQmlApplicationEngine *engine, std::function<void()> then)
{
    QQuickWindow *window = nullptr;
    for (QObject *root : engine->rootObjects())
        if ((window = qobject_cast<QQuickWindow *>(root)))
            break;
    if (!window) {
        then();
        return;
    }
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [pending] {
        if (*pending)
            std::exchange(*pending, nullptr)();
    });
}

QCoro::Task<bool> noDialogs()
{
    qCCritical(lcMain) << "the dialogs went with the window";
    co_return false;
}

void showRoot(const QString &file, const QString &uiLanguage = {})
{
    auto &s = started();
    s.engine = std::make_unique<QQmlApplicationEngine>();
    if (!uiLanguage.isEmpty())
        s.engine->setUiLanguage(uiLanguage);
    s.engine->addImportPath(QStringLiteral("qrc:/"));
    s.engine->load(QUrl(QStringLiteral("qrc:/Tarnfly/") + file));
    if (s.engine->rootObjects().isEmpty())
        qCCritical(lcMain).noquote() << "the root could not be shown: " + file;
    watchFirstFrame(s.engine.get());
}

QCoro::Task<void> startUp()
{
    co_await PlatformConfig::instance().init();

    // The extra trusted certificates are read once the first frame is out (or when a
    // request needs them first): reading them beside the start slows the first frame.
    HttpUtils::holdTrustLoads(true);
    AppCtrl *app = Registry::put(std::make_unique<AppCtrl>());
    // Every text on screen and every text a controller looks up goes through the one table.
    auto *translator = new LocaleString(qApp);
    QCoreApplication::installTranslator(translator);
    if (!co_await app->init()) {
        HttpUtils::holdTrustLoads(false);
        // A base address that is not https, an unusable store key or no support
        // directory: say which instead of an empty window, and on the terminal in every
        // build, whatever the application log's setting. A store that cannot be saved
        // does not stop here (AppCtrl::storeWarning).
        std::fprintf(stderr, "Tarnfly Speed cannot start: %s\n", qPrintable(app->startError()));
        // In the language the controller chose for the failure.
        translator->setLocaleName(app->localeName());
        showRoot(QStringLiteral("main/StartupError.qml"), app->localeName());
        co_return;
    }

    // Registered for the screens' singletons; controllers made later take these two
    // in their constructors.
    UpdateCtrl *update = Registry::put(std::make_unique<UpdateCtrl>(*app));
    // The tray, start on login and the desktop's notifications; it follows the link once
    // the main window has made its controller.
    Registry::put(std::make_unique<DesktopCtrl>(*app));

    translator->setLocaleName(app->localeName());

    // The welcome screen runs its checks through this controller; it is there before the
    // screen asks for it, and its hooks are set before its checks start (a zero delay).
    WelcomeCtrl *welcome = Registry::put(std::make_unique<WelcomeCtrl>(*app, *update));

    // The root starts in the language the controller chose.
    showRoot(QStringLiteral("main/Root.qml"), app->localeName());
    afterFirstFrame(started().engine.get(), [] { HttpUtils::holdTrustLoads(false); });
    // Dialogs open over the root; the version check and the agreement step wait until
    // theirs is closed. The runner goes with the engine.
    QQmlApplicationEngine *engine = started().engine.get();
    auto *dialogs = new DialogRunner(engine, engine);
    update->setUpdaterDialog(dialogs->updaterDialog());
    QPointer<DialogRunner> runner(dialogs);
    welcome->setAgreementDialog([runner] {
        return runner ? runner->show(QStringLiteral("ui/about/MustReadDialog.qml"), {}) : noDialogs();
    });
    welcome->setShowMain([engine = QPointer<QQmlApplicationEngine>(engine)] {
        QObject *root = engine && !engine->rootObjects().isEmpty() ? engine->rootObjects().first() : nullptr;
        QVariant shown;
        return root && QMetaObject::invokeMethod(root, "showMain", Q_RETURN_ARG(QVariant, shown)) && shown.toBool();
    });
    QObject::connect(app, &AppCtrl::languageChanged, started().engine.get(), [app, translator] {
        translator->setLocaleName(app->localeName());
        auto *engine = started().engine.get();
        engine->setUiLanguage(app->localeName());
        engine->retranslate();
    });
}

} // namespace

extern "C" void tarnflyAppMain(tarnfly::channel::BinaryMessenger *messenger)
{
    tarnfly::log::install();
    qml_register_types_Tarnfly();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    chooseFonts();
    VpnApi::setMessenger(messenger);

    // Screens go before the controllers they read, and the controllers before the
    // application object.
    const auto tearDown = [] {
        started().inspector.reset();
        started().engine.reset();
        Registry::clear();
    };
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, tearDown);
    // Also when the application object goes without an event loop having run (tests).
    qAddPostRoutine(tearDown);
    // Only when a test names its socket; no socket exists otherwise.
    started().inspector = Inspector::startFromEnvironment();
    started().startup = startUp();
}
