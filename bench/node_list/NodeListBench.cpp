// The node list page with 10 and with 1,000 nodes, offscreen, against the provider
// stand-in's generated nodes (each echoing after a few milliseconds):
//
//   answer -> first frame   from the controller taking the decoded answer (the list
//                           model's reset) to the first frame that shows the rows;
//   longest frame           the longest frame (polish to swap) while the latency sweep
//                           fills the column row by row;
//   longest stall           the longest gap between the ticks of a 1 ms timer during the
//                           sweep, less the 1 ms: how long the GUI thread was kept busy
//                           at a stretch, which is what a user's input would wait at worst;
//   frames                  frames drawn during the sweep (one per measured node at most).
//
// "cold" is the first load (every node probed over UDP); "cached" is a reload within
// ten minutes, when every good latency comes from the probe's cache at once.
//
//   bench_node_list [delay-ms]   (default 6: each echo waits that long)
#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/http/HttpUtils.h"
#include "api/http/model/NodeLink.h"
#include "api/vpn/UdpPing.h"
#include "config/PlatformConfig.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"
#include "utils/Registry.h"
#include "tarnfly/Settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

void qml_register_types_Tarnfly();

namespace {

QQuickItem *findItem(QQuickItem *item, const QString &name)
{
    if (!item || item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findItem(child, name))
            return found;
    return nullptr;
}

struct Figures {
    double toFirstFrameMs = -1;
    double longestFrameMs = 0;
    double longestBusyMs = 0;
    int frames = 0;
    double sweepS = 0;
};

// Watches one load of the list: from the model's reset to the first frame with rows,
// then every frame and every busy turn until the last row is measured.
Figures measure(LinkCtrl &link, QQuickWindow *window, bool reload)
{
    Figures f;
    QElapsedTimer clock;
    clock.start();
    qint64 answerAt = -1, frameStart = -1, lastTick = -1;
    int measured = 0;
    NodeListModel *model = link.nodeListModel();
    bool sweeping = false;

    QList<QMetaObject::Connection> c;
    c << QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, [&] {
        if (link.nodeListStatus() == Load::State::Success && answerAt < 0) {
            answerAt = clock.nsecsElapsed();
            sweeping = true;
        }
    });
    c << QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++measured; });
    c << QObject::connect(window, &QQuickWindow::afterAnimating, [&] { frameStart = clock.nsecsElapsed(); });
    c << QObject::connect(window, &QQuickWindow::frameSwapped, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (answerAt >= 0 && f.toFirstFrameMs < 0) {
            QQuickItem *row = findItem(window->contentItem(), QStringLiteral("nodeRow_0"));
            if (row && row->isVisible())
                f.toFirstFrameMs = double(now - answerAt) / 1e6;
        }
        if (sweeping && frameStart >= 0) {
            f.longestFrameMs = std::max(f.longestFrameMs, double(now - frameStart) / 1e6);
            ++f.frames;
        }
    });
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    c << QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (sweeping && lastTick >= 0)
            f.longestBusyMs = std::max(f.longestBusyMs, double(now - lastTick) / 1e6 - 1.0);
        lastTick = now;
    });
    heartbeat.start();

    link.queryNodeList(reload);
    testsupport::waitUntil([&] { return answerAt >= 0 && measured >= model->rowCount() && model->rowCount() > 0; },
                           600000);
    // The frame that shows the last result.
    const int framesBefore = f.frames;
    testsupport::waitUntil([&] { return f.frames > framesBefore || f.toFirstFrameMs >= 0; }, 2000);
    testsupport::waitUntil([&] { return f.toFirstFrameMs >= 0; }, 5000);
    sweeping = false;
    f.sweepS = double(clock.nsecsElapsed() - answerAt) / 1e9;
    for (const auto &conn : c)
        QObject::disconnect(conn);
    return f;
}

void print(const char *what, int nodes, const Figures &f)
{
    std::printf("%-7s %5d nodes  answer->first frame %7.1f ms  longest frame %6.1f ms  longest stall %6.1f ms  "
                "frames %4d  sweep %5.1f s\n",
                what, nodes, f.toFirstFrameMs, f.longestFrameMs, f.longestBusyMs, f.frames, f.sweepS);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication qapp(argc, argv);
    const int delayMs = argc > 1 ? std::max(0, atoi(argv[1])) : 6;
    if (qEnvironmentVariableIsEmpty("TARNFLY_BENCH_LOG"))
        QLoggingCategory::setFilterRules(QStringLiteral("app.*=false\nconsole.*=false"));
    if (qEnvironmentVariableIsEmpty("TARNFLY_BUILD_DIR"))
        qputenv("TARNFLY_BUILD_DIR", QDir(QCoreApplication::applicationDirPath()).filePath("..").toUtf8());
    qml_register_types_Tarnfly();
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    QTemporaryDir dir;
    tarnfly::Settings settings = tarnfly::Settings::current();
    settings.statPort = testsupport::freeUdpPort(QStringLiteral("127.0.0.1"));
    tarnfly::Settings::setCurrent(settings);
    testsupport::run(PlatformConfig::instance().init());
    AppCtrl *app = Registry::put(std::make_unique<AppCtrl>(dir.filePath("store"), dir.filePath("support")));
    testsupport::run(app->init());
    UpdateCtrl *update = Registry::put(std::make_unique<UpdateCtrl>(*app));
    LinkCtrl *link = Registry::put(std::make_unique<LinkCtrl>(*app, *update));

    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->loadData("import QtQuick\nimport QtQuick.Controls\nimport Tarnfly\n"
                    "ApplicationWindow { width: 720; height: 500; visible: true\n"
                    " Component.onCompleted: Units.setWindowSize(width, height)\n"
                    " NodeListPage { anchors.fill: parent } }\n");
    auto *window = engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine->rootObjects().first());
    if (!window) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    testsupport::waitUntil([&] { return window->isExposed(); });

    // Each size on blocks of its own, so that no result is in the cache before its load.
    struct Size {
        int nodes;
        const char *block;
    };
    for (const Size &s : {Size{10, "127.1.10"}, Size{1000, "127.1.20"}}) {
        const quint16 echoPort = testsupport::freeUdpPort(QString::fromLatin1(s.block) + QStringLiteral(".1"));
        testsupport::ProviderProcess provider({QStringLiteral("--option"), QStringLiteral("nodes=%1").arg(s.nodes),
                                               QStringLiteral("--option"), QStringLiteral("node-block=%1").arg(QString::fromLatin1(s.block)),
                                               QStringLiteral("--option"), QStringLiteral("nodes-echo=delay:%1").arg(delayMs),
                                               QStringLiteral("--option"), QStringLiteral("echo-port=%1").arg(echoPort)});
        if (!provider.ready()) {
            std::fprintf(stderr, "provider stand-in did not start: %s\n", qPrintable(provider.output()));
            return 1;
        }
        provider.useAsApi();
        HttpUtils::installTrust();
        tarnfly::Settings withEcho = tarnfly::Settings::current();
        withEcho.echoPort = echoPort;
        tarnfly::Settings::setCurrent(withEcho);
        // Every echo is up before the list is asked for.
        testsupport::waitUntil([&] { return provider.output().count(QStringLiteral("provider: echo ")) >= s.nodes; }, 20000);

        print("cold", s.nodes, measure(*link, window, true));
        print("cached", s.nodes, measure(*link, window, true));
    }

    // Decoding the answer comes before the figures above: shown apart.
    Json list = Json::array();
    for (int i = 0; i < 1000; ++i)
        list.push_back({{"node_id", QStringLiteral("g%1").arg(i).toStdString()}, {"node_name", "Node"}, {"hostname", "127.1.20.1"},
                        {"node_type", 4}, {"icon", "jp"}});
    QElapsedTimer t;
    t.start();
    const auto decoded = NodeLink::listFromJson(list);
    std::printf("decode  1000 nodes  %.2f ms (%s)\n", double(t.nsecsElapsed()) / 1e6, decoded.ok() ? "ok" : "failed");

    UdpPing::instance()->abandonAll();
    engine.reset();
    Registry::clear();
    return 0;
}
