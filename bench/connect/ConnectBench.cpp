// touchVpn to the host receiving "open": rule files checked by CRC-32 (already
// current), node parameters fetched and decrypted over TLS, the internet adapter found
// with the host's help, the configuration sent. The provider stand-in runs as its own
// process on loopback; the host side is a minimal one on the real channels that
// answers like the real host and reports "opened" / "closed".
//
//   bench_connect [runs]
#include "ProviderProcess.h"
#include "TestSupport.h"

#include "api/http/HttpUtils.h"
#include "api/vpn/VpnApi.h"
#include "config/PlatformConfig.h"
#include "tarnfly/channel/EventChannel.h"
#include "tarnfly/channel/MethodChannel.h"
#include "ui/link/LinkCtrl.h"
#include "ui/main/AppCtrl.h"
#include "ui/welcome/UpdateCtrl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tarnfly::channel;

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication qapp(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    // The logs would measure the console, not the sequence.
    if (qEnvironmentVariableIsEmpty("TARNFLY_BENCH_LOG"))
        QLoggingCategory::setFilterRules(QStringLiteral("app.*=false\nconsole.*=false"));
    if (qEnvironmentVariableIsEmpty("TARNFLY_BUILD_DIR"))
        qputenv("TARNFLY_BUILD_DIR", QDir(QCoreApplication::applicationDirPath()).filePath("..").toUtf8());

    testsupport::ProviderProcess provider({QStringLiteral("--option"), QStringLiteral("node-block=127.0.9")});
    if (!provider.ready()) {
        std::fprintf(stderr, "provider stand-in did not start: %s\n", qPrintable(provider.output()));
        return 1;
    }
    provider.useAsApi();
    HttpUtils::installTrust();
    testsupport::run(PlatformConfig::instance().init());

    QTemporaryDir dir;
    AppCtrl app(dir.filePath("store"), dir.filePath("support"));
    testsupport::run(app.init());
    UpdateCtrl update(app);

    auto [ui, host] = LocalMessenger::createPair();
    std::optional<EventSink> sink;
    EventChannel(host.get(), QStringLiteral("speed.tarnfly.io/vpnstatus"))
        .setStreamHandler([&](const QVariant &, const EventSink &s) { sink = s; return QString(); });
    QElapsedTimer clock;
    std::optional<qint64> openedAt;
    MethodChannel(host.get(), QStringLiteral("speed.tarnfly.io/vpn"))
        .setMethodCallHandler([&](const MethodCall &call, MethodReply reply) {
            if (call.method == QLatin1String("open")) {
                openedAt = clock.nsecsElapsed();
                reply.success(QStringLiteral("starting"));
                sink->success(QStringLiteral("opened"));
            } else if (call.method == QLatin1String("close")) {
                reply.success(QStringLiteral("closing"));
                sink->success(QStringLiteral("closed"));
            } else if (call.method == QLatin1String("status")) {
                reply.success(QStringLiteral("closed"));
            } else if (call.method == QLatin1String("check_is_internet")) {
                reply.success(true);
            } else {
                reply.notImplemented();
            }
        });
    VpnApi::setMessenger(ui.get());
    auto linkCtrl = std::make_unique<LinkCtrl>(app, update);
    LinkCtrl *link = linkCtrl.get();
    testsupport::waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; });
    testsupport::run(link->queryNodeListTask());
    link->chooseNode(0);

    // One untimed connect fetches the rule files; every timed one finds them current.
    std::vector<double> ms;
    for (int i = 0; i <= runs; ++i) {
        openedAt.reset();
        clock.start();
        link->touchVpn();
        if (!testsupport::waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Opened; }, 20000) || !openedAt) {
            std::fprintf(stderr, "run %d: no open (status %s)\n", i, qPrintable(tarnfly::Link::toText(link->linkStatus())));
            return 1;
        }
        if (i > 0)
            ms.push_back(double(*openedAt) / 1e6);
        link->touchVpn();
        testsupport::waitUntil([&] { return link->linkStatus() == tarnfly::Link::State::Closed; });
    }
    std::sort(ms.begin(), ms.end());
    std::printf("connect sequence, touchVpn to \"open\" at the host (current rule files, TLS on loopback), %d runs:"
                " median %.2f ms, p90 %.2f ms, min %.2f ms\n",
                runs, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front());
    return 0;
}
