/*
 * Builds the QML windows for screen tests. prepareModule registers the module, style and fonts
 * once per process. The constructor installs the translator, and load wraps a snippet in an
 * ApplicationWindow, creating an engine on first use. setLanguage switches both the translator and
 * any live engine. The destructor drops the engine before it removes the translator.
 */
#include "QmlWindowFixture.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

void qml_register_types_Tarnfly();

namespace testsupport {

void QmlWindowFixture::prepareModule()
{
    // The function-local static runs the lambda only on the first call, so each later suite's
    // SetUpTestSuite registers nothing twice and leaves the style alone.
    static const bool once = [] {
        qml_register_types_Tarnfly();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        // As the app's entry does: Chinese in the CJK family, never another language's shapes.
        QFont font = QGuiApplication::font();
        // The current family stays first so Latin text keeps its look; the two CJK families are
        // fallbacks after it.
        font.setFamilies({font.family(), QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
        QGuiApplication::setFont(font);
        return true;
    }();
    (void)once;
}

QmlWindowFixture::QmlWindowFixture()
{
    QCoreApplication::installTranslator(&translator_);
    translator_.setLocaleName(language_);
}

QmlWindowFixture::~QmlWindowFixture()
{
    // The engine goes first, while the translator its texts were built with is still installed.
    engine_.reset();
    QCoreApplication::removeTranslator(&translator_);
}

void QmlWindowFixture::newEngine()
{
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/"));
    engine_->setUiLanguage(language_);
}

QQuickWindow *QmlWindowFixture::load(const QByteArray &body, QSize size)
{
    if (!engine_)
        newEngine();
    // With kDesignSize the window line reads "width: 720; height: 500". Units follows the size on
    // completion and on every resize.
    const QByteArray qml = "import QtQuick\nimport QtQuick.Controls\nimport Tarnfly\n"
                           "ApplicationWindow {\n width: " +
                           QByteArray::number(size.width()) + "; height: " + QByteArray::number(size.height()) +
                           "\n visible: true\n color: AppTheme.light.background\n"
                           " onWidthChanged: Units.setWindowSize(width, height)\n"
                           " onHeightChanged: Units.setWindowSize(width, height)\n"
                           " Component.onCompleted: Units.setWindowSize(width, height)\n" +
                           body + "\n}\n";
    engine_->loadData(qml);
    if (engine_->rootObjects().isEmpty())
        return nullptr;
    // Every load on the same engine adds a root object, so the last one is the window just loaded.
    auto *window = qobject_cast<QQuickWindow *>(engine_->rootObjects().constLast());
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

void QmlWindowFixture::setLanguage(const char *localeName)
{
    language_ = QString::fromUtf8(localeName);
    translator_.setLocaleName(language_);
    if (engine_) {
        engine_->setUiLanguage(language_);
        // retranslate re-evaluates the engine's translated bindings, so shown texts change without
        // a reload.
        engine_->retranslate();
    }
}

} // namespace testsupport
