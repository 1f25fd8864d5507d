#pragma once

#include "tarnfly/Settings.h"

#include <QString>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <optional>

using Json = nlohmann::ordered_json;

// The nested "client_settings" object of the tunnel client's configuration. Members
// marked fixed are never assigned by the app: the tunnel relies on these values. The two
// local ports come from the settings (socks_port, stat_port; 1080 and 1090 unless set),
// so the statistics address always names the port the app's listener was opened on.
struct ClientSettings {
    QString server;
    qint64 serverPort = 0;
    QString listenAddress = QStringLiteral("127.0.0.1"); // fixed
    qint64 listenPort = tarnfly::Settings::current().socksPort; // fixed
    QString bindIfaddress;
    QString aclFile = QStringLiteral("go-china.acl");
    QString logFile;                                      // fixed, empty
    QString statAddress = QStringLiteral("127.0.0.1:%1").arg(tarnfly::Settings::current().statPort); // fixed

    // Keys in the order the tunnel client's documents are written:
    // server, server_port, listen_address, listen_port, bind_ifaddress, acl_file,
    // log_file, stat_address.
    Json toJson() const;
};

// The configuration document of the tunnel client, built for every connect and sent
// to the host as compact JSON text.
struct SsrConfig {
    QString password;
    QString method;
    QString protocol;
    QString protocolParam;                   // fixed, empty
    QString obfs;
    QString obfsParam;                       // fixed, empty
    QString udp = QStringLiteral("true");    // fixed; a JSON string, not a boolean
    qint64 idleTimeout = 30;                 // fixed
    qint64 connectTimeout = 6;               // fixed
    qint64 udpTimeout = 6;                   // fixed
    std::optional<ClientSettings> clientSettings = ClientSettings{};

    // Keys in order: password, method, protocol, protocol_param, obfs, obfs_param, udp,
    // idle_timeout, connect_timeout, udp_timeout, client_settings (only when present).
    Json toJson() const;
    // The compact text handed to the host ("open").
    QString toJsonText() const;
};
