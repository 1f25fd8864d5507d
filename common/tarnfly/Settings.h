#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QtGlobal>

namespace tarnfly {

// The deployment settings of the client. Built-in defaults, overridden by a config
// file (INI, keys as in `fileKey` below), then by environment variables.
// Secrets (the key texts) are never printed: use describe() for logs.
struct Settings {
    QString apiBase;          // TARNFLY_API_BASE      api_base
    QString webBase;          // TARNFLY_WEB_BASE      web_base
    QString caFile;           // TARNFLY_CA_FILE       ca_file (extra trusted CAs, PEM)
    QString groupId;          // TARNFLY_GROUP_ID      group_id
    QString nodeKey;          // TARNFLY_NODE_KEY      node_key   (secret)
    QString nodeIv;           // TARNFLY_NODE_IV       node_iv    (secret)
    QString storeKey;         // TARNFLY_STORE_KEY     store_key  (secret)
    QString placeholderUuid;  // TARNFLY_PLACEHOLDER_UUID placeholder_uuid
    QString tunnelProgram;    // TARNFLY_TUNNEL_PROGRAM tunnel_program ("" = beside the host)
    QString configFile;       // the file that was read, if any (TARNFLY_CONFIG)

    // Local ports. A value that is not a port number from 1 to 65535 is ignored (the
    // earlier value stays), so a typo cannot send the figures or the probes to port 0.
    quint16 statPort = 1090;  // TARNFLY_STAT_PORT  stat_port  (traffic figures from the tunnel)
    quint16 socksPort = 1080; // TARNFLY_SOCKS_PORT socks_port (the tunnel's local SOCKS listener)
    quint16 echoPort = 5252;  // TARNFLY_ECHO_PORT  echo_port  (the nodes' latency echo)

    static Settings defaults();

    // Reads the config file named by TARNFLY_CONFIG in env (or, when unset,
    // <config dir>/tarnfly/tarnfly.conf if it exists) over the defaults, then env over both.
    static Settings fromEnvironment(const QProcessEnvironment &env);

    // The process-wide settings: loaded from the process environment on first use.
    static const Settings &current();
    // Replaces the process-wide settings (tests, tools that take settings from elsewhere).
    static void setCurrent(const Settings &settings);

    // One line per setting, secrets masked.
    QString describe() const;
};

} // namespace tarnfly
