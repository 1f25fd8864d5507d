// The trust store: the system's certificate authorities and those of the configured CA
// file, read on a worker thread and put in force on the event loop's thread before the
// next request goes out.

#include "api/http/HttpTransfer.h"
#include "api/http/HttpUtils.h"

#include "tarnfly/Settings.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <vector>

namespace {

// The extra certificates of every installTrust so far, and the load in progress.
struct TrustLoad {
    QString path;
    QList<QSslCertificate> extra;   // from the CA file
    QList<QSslCertificate> system;  // the system's, without repeats
};

struct TrustState {
    QFuture<TrustLoad> pending;
    quint64 generation = 0;  // of the load in `pending`
    bool waiting = false;
    QList<QSslCertificate> extra;  // everything added so far
    bool held = false;
    std::vector<std::function<void()>> heldLoads;  // started in order on release
};

TrustState &trustState()
{
    static TrustState state;
    return state;
}

TrustLoad loadTrust(const QString &path)
{
    TrustLoad load;
    load.path = path;
    load.extra = QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (load.extra.isEmpty())
        return load;
    // Setting a list ends Qt's on-demand loading of the system store, so the system list
    // goes in explicitly; reading it costs a good tenth of a second, hence once per
    // process (the static is initialised once even when loads overlap).
    static const QList<QSslCertificate> system = [] {
        QList<QSslCertificate> unique;
        for (const QSslCertificate &c : QSslConfiguration::systemCaCertificates()) {
            if (!unique.contains(c))
                unique.append(c);
        }
        return unique;
    }();
    load.system = system;
    return load;
}

void applyTrust(const TrustLoad &load)
{
    if (load.extra.isEmpty()) {
        qCCritical(lcHttpUtils).noquote() << "no certificate read from the trusted CA file" << load.path;
        return;
    }
    auto &extra = trustState().extra;
    for (const QSslCertificate &c : load.extra) {
        if (!extra.contains(c))
            extra.append(c);
    }
    // The system's authorities stay; ours are added beside them.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(load.system + extra);
    QSslConfiguration::setDefaultConfiguration(conf);
    qCInfo(lcHttpUtils).noquote() << "trusting" << load.extra.size() << "extra CA certificate(s) from" << load.path;
}

} // namespace

void HttpUtils::installTrust()
{
    const QString path = tarnfly::Settings::current().caFile;
    if (path.isEmpty())
        return;
    TrustState &state = trustState();
    auto promise = std::make_shared<QPromise<TrustLoad>>();
    state.pending = promise->future();
    ++state.generation;
    state.waiting = true;
    promise->start();
    auto load = [promise, path] {
        QThreadPool::globalInstance()->start([promise, path] {
            promise->addResult(loadTrust(path));
            promise->finish();
        });
    };
    if (state.held)
        state.heldLoads.push_back(std::move(load));
    else
        load();
}

namespace {

void startHeldTrustLoads()
{
    std::vector<std::function<void()>> loads;
    loads.swap(trustState().heldLoads);
    for (const auto &load : loads)
        load();
}

} // namespace

void HttpUtils::holdTrustLoads(bool hold)
{
    trustState().held = hold;
    if (!hold)
        startHeldTrustLoads();
}

QCoro::Task<void> HttpUtils::trustReady()
{
    TrustState &state = trustState();
    // A newer installTrust while this one waits replaces what is awaited.
    while (state.waiting) {
        // Someone waits for it: nothing is held any longer.
        startHeldTrustLoads();
        const quint64 generation = state.generation;
        QFuture<TrustLoad> pending = state.pending;
        const TrustLoad load = co_await pending;
        if (state.waiting && state.generation == generation) {
            state.waiting = false;
            applyTrust(load);
        }
    }
}
