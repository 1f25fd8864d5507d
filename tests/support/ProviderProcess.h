#pragma once

#include "Hermetic.h"

#include <QJsonArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

// The provider stand-in (tarnfly-provider) as a real process on loopback, with its own
// throw-away CA in a temporary folder. Killed when this object goes.
//
//   ProviderProcess provider;                 // starts and waits until it listens
//   ASSERT_TRUE(provider.ready());
//   provider.useAsApi();                      // Settings: apiBase + caFile (then call
//                                             // HttpUtils::installTrust() in the test)
//   provider.setFault("signin", "refuse", {{"message", "No"}});
class ProviderProcess {
public:
    // `args` go to the provider as they are (e.g. {"--cert", "expired"}).
    explicit ProviderProcess(const QStringList &args = {}, int startTimeoutMs = 20000);
    ~ProviderProcess();
    ProviderProcess(const ProviderProcess &) = delete;
    ProviderProcess &operator=(const ProviderProcess &) = delete;

    bool ready() const { return !baseUrl_.isEmpty(); }
    // Kills the server (the provider is down from then on; its address stays known).
    void stop();
    QString baseUrl() const { return baseUrl_; }  // "https://127.0.0.1:PORT"
    QString caFile() const;                       // PEM of the CA the server's chain starts from
    QString dir() const { return dir_.path(); }   // the provider's data folder
    QString output() const { return output_; }    // what it wrote so far (stderr)

    // Sets the process-wide tarnfly::Settings to this provider (apiBase, caFile), keeping
    // the other settings as they are.
    void useAsApi() const;

    // Fault for one operation (or served path): kind is refuse, status, html, body, stall,
    // drip or drop; params as in tools/provider/README.md (message, status, reason, body,
    // content_type, ms, chunks, times).
    bool setFault(const QString &op, const QString &kind, const QMap<QString, QString> &params = {});
    bool clearFaults();
    // The requests the provider saw for an operation: objects {method, path, query, form,
    // content_type}.
    QJsonArray requests(const QString &op);

    // A control request over TLS, trusting only this provider's CA. Empty on failure.
    QByteArray control(const QByteArray &verb, const QString &pathAndQuery, const QByteArray &form = {});

private:
    QTemporaryDir dir_{privateTemplate(QStringLiteral("provider"))};
    QProcess process_;
    QString baseUrl_;
    QString output_;
};

} // namespace testsupport
