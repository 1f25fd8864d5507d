#pragma once

#include <QProcessEnvironment>
#include <QString>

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
