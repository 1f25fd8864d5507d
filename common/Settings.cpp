/*
 * Builds the client's settings in three layers: defaults(), then keys of an INI config file, then
 * environment variables, each layer writing only what it sets. Two tables list the text and port
 * fields with their file key, variable name and member pointer, so loading and describe() walk the
 * same list. current() loads the process environment once into a static slot, which setCurrent()
 * overwrites.
 */
#include "tarnfly/Settings.h"

#include "tarnfly/Sensitive.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <optional>

namespace tarnfly {
namespace {

struct Field {
    const char *fileKey;
    const char *envName;
    QString Settings::*member;
    // Marks the fields that describe() masks.
    bool secret;
};

const Field kFields[] = {
    {"api_base", "TARNFLY_API_BASE", &Settings::apiBase, false},
    {"web_base", "TARNFLY_WEB_BASE", &Settings::webBase, false},
    {"ca_file", "TARNFLY_CA_FILE", &Settings::caFile, false},
    {"group_id", "TARNFLY_GROUP_ID", &Settings::groupId, false},
    {"node_key", "TARNFLY_NODE_KEY", &Settings::nodeKey, true},
    {"node_iv", "TARNFLY_NODE_IV", &Settings::nodeIv, true},
    {"store_key", "TARNFLY_STORE_KEY", &Settings::storeKey, true},
    {"placeholder_uuid", "TARNFLY_PLACEHOLDER_UUID", &Settings::placeholderUuid, false},
    {"tunnel_program", "TARNFLY_TUNNEL_PROGRAM", &Settings::tunnelProgram, false},
};

struct PortField {
    const char *fileKey;
    const char *envName;
    quint16 Settings::*member;
};

const PortField kPortFields[] = {
    {"stat_port", "TARNFLY_STAT_PORT", &Settings::statPort},
    {"socks_port", "TARNFLY_SOCKS_PORT", &Settings::socksPort},
    {"echo_port", "TARNFLY_ECHO_PORT", &Settings::echoPort},
};

std::optional<quint16> portOf(const QString &text)
{
    bool ok = false;
    // Trimmed and read in base 10: " 8080 " gives 8080, while "0", "70000" or "abc" give nullopt
    // and the earlier port stays.
    const uint value = text.trimmed().toUInt(&ok, 10);
    if (!ok || value == 0 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

std::optional<Settings> &currentSlot()
{
    static std::optional<Settings> slot;
    return slot;
}

} // namespace

Settings Settings::defaults()
{
    // Ports keep their member initialisers; caFile, tunnelProgram and configFile stay empty.
    Settings s;
    s.apiBase = QStringLiteral("https://api.tarnfly.io");
    s.webBase = QStringLiteral("https://www.tarnfly.io");
    s.groupId = QStringLiteral("group.io.tarnfly.speed");
    // Placeholders; the operator supplies the deployed values through the config file.
    s.nodeKey = QStringLiteral("4d2e6f8a1c3b5d7e9f0a2c4e6b8d1f3a");
    s.nodeIv = QStringLiteral("f6e4d2c0a8b9e7d5");
    s.storeKey = QStringLiteral("8c1f4b7e2a5d9c3f6e0b8d2a4c7f1e5b");
    s.placeholderUuid = QStringLiteral("c31e7a9f5b2d4c6e8a0b3f5d7c9e1a2b");
    return s;
}

Settings Settings::fromEnvironment(const QProcessEnvironment &env)
{
    Settings s = defaults();

    QString file = env.value(QStringLiteral("TARNFLY_CONFIG"));
    if (file.isEmpty()) {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        const QString candidate = QDir(dir).filePath(QStringLiteral("tarnfly/tarnfly.conf"));
        if (QFileInfo::exists(candidate))
            file = candidate;
    }
    // isFile() skips a folder or a missing file; configFile is recorded only when a file was read.
    if (!file.isEmpty() && QFileInfo(file).isFile()) {
        QSettings ini(file, QSettings::IniFormat);
        for (const Field &f : kFields) {
            const QVariant v = ini.value(QLatin1String(f.fileKey));
            // A key present in the file replaces the default even when its value is empty.
            if (v.isValid())
                s.*(f.member) = v.toString();
        }
        for (const PortField &f : kPortFields) {
            const QVariant v = ini.value(QLatin1String(f.fileKey));
            if (const auto port = v.isValid() ? portOf(v.toString()) : std::nullopt)
                s.*(f.member) = *port;
        }
        s.configFile = file;
    }

    for (const Field &f : kFields) {
        const QString name = QLatin1String(f.envName);
        // Presence, not content, counts: TARNFLY_CA_FILE set to an empty string clears caFile,
        // while a port variable must still parse as a port.
        if (env.contains(name))
            s.*(f.member) = env.value(name);
    }
    for (const PortField &f : kPortFields) {
        const QString name = QLatin1String(f.envName);
        if (const auto port = env.contains(name) ? portOf(env.value(name)) : std::nullopt)
            s.*(f.member) = *port;
    }
    return s;
}

const Settings &Settings::current()
{
    auto &slot = currentSlot();
    // The first call loads the process environment; later calls return the same object.
    if (!slot)
        slot = fromEnvironment(QProcessEnvironment::systemEnvironment());
    return *slot;
}

// Assigning into the slot changes what current() returns from then on.
void Settings::setCurrent(const Settings &settings)
{
    currentSlot() = settings;
}

QString Settings::describe() const
{
    QStringList lines;
    for (const Field &f : kFields) {
        const QString &v = this->*(f.member);
        // Secrets go through sensitive(): an empty key shows as "node_key=" and a set one as
        // "node_key=******".
        lines << QLatin1String(f.fileKey) + QLatin1Char('=') + (f.secret ? sensitive(v) : v);
    }
    for (const PortField &f : kPortFields)
        lines << QLatin1String(f.fileKey) + QLatin1Char('=') + QString::number(this->*(f.member));
    lines << QStringLiteral("config_file=") + configFile;
    return lines.join(QLatin1Char('\n'));
}

} // namespace tarnfly
