#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace tarnfly::host {

// What "check_is_internet" needs to know about the machine, behind a seam because the
// way to read it differs per system. Nothing here sends traffic.
class NetworkFacts {
public:
    virtual ~NetworkFacts() = default;
    // Names of the interfaces that carry a default route (IPv4 or IPv6).
    virtual QStringList defaultRouteInterfaces() const = 0;
    // The name of the interface holding this address; empty when none does.
    virtual QString interfaceOfAddress(const QString &address) const = 0;

    // True when the interface holding `address` carries a default route.
    bool isInternetAddress(const QString &address) const;
};

// Linux: the routing tables in /proc/net/route and /proc/net/ipv6_route, and the
// interfaces Qt lists.
class ProcNetworkFacts final : public NetworkFacts {
public:
    explicit ProcNetworkFacts(QString procNet = QStringLiteral("/proc/net"));
    QStringList defaultRouteInterfaces() const override;
    QString interfaceOfAddress(const QString &address) const override;

    // The default-route interfaces of the two tables' texts.
    static QStringList parseDefaultRoutes(const QByteArray &ipv4Table, const QByteArray &ipv6Table);

private:
    QString procNet_;
};

std::unique_ptr<NetworkFacts> makeSystemNetworkFacts();

} // namespace tarnfly::host
