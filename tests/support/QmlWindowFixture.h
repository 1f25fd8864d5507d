#pragma once

// QML of the app's module in a window of this process, prepared as the app's entry
// prepares it: the module's types, the Basic style, Chinese in a CJK family, and the one
// translation table installed so that a language switch changes every text at once.
// Screen tests of single parts (widgets, rows, dialogs, pages) derive from it and load a
// snippet into a window of the design size.

#include "config/LocaleString.h"

#include <QByteArray>
#include <QQmlApplicationEngine>
#include <QSize>

#include <gtest/gtest.h>

#include <memory>

class QQuickWindow;

namespace testsupport {

class QmlWindowFixture : public ::testing::Test {
public:
    static constexpr QSize kDesignSize{720, 500};

    // Once per process, before the first engine: registration and style cannot change later.
    static void prepareModule();

protected:
    // The translator is installed in English; the engine comes with the first load() or
    // newEngine(), so a test can register its controllers first.
    QmlWindowFixture();
    ~QmlWindowFixture() override;

    static void SetUpTestSuite() { prepareModule(); }

    // A fresh engine that finds the module in the resources, in the current language.
    void newEngine();

    // An ApplicationWindow of `size` in the app's background colour holding `body`, its
    // design units following the window's size; null when the snippet does not load or
    // the window is never exposed.
    QQuickWindow *load(const QByteArray &body, QSize size = kDesignSize);

    // As the app's entry does on a language change: the table, then the engine's texts.
    void setLanguage(const char *localeName);

    LocaleString translator_{QStringLiteral("https://web.tarnfly.test"), nullptr};
    std::unique_ptr<QQmlApplicationEngine> engine_;

private:
    QString language_ = QStringLiteral("en_US");
};

} // namespace testsupport
