/*
 * Converts a node's connection parameters between JSON and VpnConfig, and unwraps the encrypted
 * form the server sends. fromNodeParameters checks that the envelope data is a string, decrypts it
 * with the key and IV texts, parses the plaintext and hands the result to fromJson. fromJson reads
 * the six fields in order and stops at the first that fails; toJson writes the same six keys.
 */
#include "api/http/model/VpnConfig.h"

#include "utils/NodeCipher.h"

Result<VpnConfig> VpnConfig::fromJson(const Json &json)
{
    if (auto object = recordjson::requireObject(json, "vpn config"); !object)
        return Result<VpnConfig>::failure(object.error());
    VpnConfig config;
    QString error;
    if (!recordjson::readText(json, "hostname", config.hostname, error)
        || !recordjson::readInt(json, "port", config.port, error)
        || !recordjson::readText(json, "password", config.password, error)
        || !recordjson::readText(json, "method", config.method, error)
        || !recordjson::readText(json, "protocol", config.protocol, error)
        || !recordjson::readText(json, "obfs", config.obfs, error))
        return Result<VpnConfig>::failure(error);
    return Result<VpnConfig>::success(std::move(config));
}

Json VpnConfig::toJson() const
{
    Json json = Json::object();
    json["hostname"] = recordjson::text(hostname);
    json["port"] = recordjson::integer(port);
    json["password"] = recordjson::text(password);
    json["method"] = recordjson::text(method);
    json["protocol"] = recordjson::text(protocol);
    json["obfs"] = recordjson::text(obfs);
    return json;
}

Result<VpnConfig> VpnConfig::fromNodeParameters(const std::optional<Json> &data, const QString &keyText,
                                                const QString &ivText)
{
    // A missing data member and a non-string one both fail here; the message names the JSON type
    // received, or "nothing".
    if (!data || !data->is_string())
        return Result<VpnConfig>::failure(
            QStringLiteral("node parameters: expected string, got %1")
                .arg(QLatin1String(data ? data->type_name() : "nothing")));
    // The string check above must come first: get_ref throws when the value is not a string.
    const QString encrypted = QString::fromStdString(data->get_ref<const std::string &>());
    const Result<QString> plain = NodeCipher::decryptAes256Cbc(encrypted, keyText, ivText);
    if (!plain)
        return Result<VpnConfig>::failure(plain.error());

    // nlohmann's parse error repeats part of the input; the input is the node's secret
    // configuration, so only a fixed text goes out.
    const Json parsed = parseJsonBounded(plain->toStdString());
    if (parsed.is_discarded())
        return Result<VpnConfig>::failure(QStringLiteral("node parameters: decrypted text is not JSON"));
    return fromJson(parsed);
}
