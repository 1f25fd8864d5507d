// The peer of the start-up benchmark: the least a Qt Quick Controls window can be —
// one window with one label, the same style, printing when its first frame is out.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        ApplicationWindow {
            width: 720; height: 526; visible: true; title: "bare"
            Label { anchors.centerIn: parent; text: "Tarnfly Speed" }
        })");
    for (QObject *root : engine.rootObjects())
        if (auto *w = qobject_cast<QQuickWindow *>(root))
            QObject::connect(w, &QQuickWindow::frameSwapped, w, [] {
                static bool once = false;
                if (!once) {
                    once = true;
                    std::printf("first-frame\n");
                    std::fflush(stdout);
                }
            });
    return app.exec();
}
