/*
 * Tells which interfaces carry a default route, read from the kernel's IPv4 and IPv6 route tables
 * under procNet_, and which interface holds an address, from the list Qt gives. isInternetAddress
 * joins the two. A table that cannot be read counts as empty, so it adds no interface.
 */
#include "NetworkFacts.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>

namespace tarnfly::host {

bool NetworkFacts::isInternetAddress(const QString &address) const
{
    // An address that no interface holds gives an empty name, and then the answer is false without
    // reading the tables.
    const QString name = interfaceOfAddress(address);
    return !name.isEmpty() && defaultRouteInterfaces().contains(name);
}

ProcNetworkFacts::ProcNetworkFacts(QString procNet) : procNet_(std::move(procNet)) {}

QStringList ProcNetworkFacts::parseDefaultRoutes(const QByteArray &ipv4Table, const QByteArray &ipv6Table)
{
    QStringList names;
    // Keeps the order in which names are first seen and drops loopback and repeats, so an
    // interface with both an IPv4 and an IPv6 default route is listed once.
    auto add = [&](const QByteArray &name) {
        const QString n = QString::fromLatin1(name);
        if (!n.isEmpty() && n != QLatin1String("lo") && !names.contains(n))
            names << n;
    };
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; hexadecimal fields.
    // A default route has destination and mask 0 and the "up" flag (0x1).
    const QList<QByteArray> v4 = ipv4Table.split('\n');
    // Starts at 1 to skip the table's header line.
    for (qsizetype i = 1; i < v4.size(); ++i) {
        // simplified() collapses runs of whitespace, so split(' ') gives one field per column;
        // blank and short lines fail the size check.
        const QList<QByteArray> f = v4[i].simplified().split(' ');
        if (f.size() < 8)
            continue;
        bool okFlags = false, okDest = false, okMask = false;
        const uint flags = f[3].toUInt(&okFlags, 16);
        const uint dest = f[1].toUInt(&okDest, 16);
        const uint mask = f[7].toUInt(&okMask, 16);
        // Example: destination 00000000, flags 0003 and mask 00000000 pass; flags 0002 lack the up
        // bit and the line is skipped.
        if (okFlags && okDest && okMask && dest == 0 && mask == 0 && (flags & 0x1))
            add(f[0]);
    }
    // dest(32 hex) dest_prefix src src_prefix next_hop metric refcnt use flags iface;
    // the default route is ::/0 with the "up" flag (0x1) and not a reject route (0x200).
    for (const QByteArray &line : ipv6Table.split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 10)
            continue;
        bool okFlags = false;
        const uint flags = f[8].toUInt(&okFlags, 16);
        // The IPv6 table has no header line; a prefix length field of "00" is the zero-bit prefix.
        if (f[0] == QByteArray(32, '0') && f[1] == "00" && okFlags && (flags & 0x1) && !(flags & 0x200))
            add(f[9]);
    }
    return names;
}

QStringList ProcNetworkFacts::defaultRouteInterfaces() const
{
    auto read = [this](const char *name) {
        QFile f(QDir(procNet_).filePath(QLatin1String(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    return parseDefaultRoutes(read("route"), read("ipv6_route"));
}

QString ProcNetworkFacts::interfaceOfAddress(const QString &address) const
{
    QHostAddress wanted;
    if (!wanted.setAddress(address))
        return {};
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &entry : iface.addressEntries())
            if (entry.ip().isEqual(wanted, QHostAddress::StrictConversion))
                return iface.name();
    return {};
}

std::unique_ptr<NetworkFacts> makeSystemNetworkFacts() { return std::make_unique<ProcNetworkFacts>(); }

} // namespace tarnfly::host
