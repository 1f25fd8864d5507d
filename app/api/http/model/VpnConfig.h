#pragma once

#include "api/http/model/RecordJson.h"

// A node's connection parameters after decryption. They end up in the tunnel client's
// configuration unchanged; the password must never reach a log line.
struct VpnConfig {
    std::optional<QString> hostname; // "hostname"
    std::optional<int> port;         // "port"
    std::optional<QString> password; // "password"
    std::optional<QString> method;   // "method"   (ShadowsocksR cipher)
    std::optional<QString> protocol; // "protocol"
    std::optional<QString> obfs;     // "obfs"

    static Result<VpnConfig> fromJson(const Json &json);
    Json toJson() const;

    // The whole chain the "accelerate" answer goes through: the envelope's data must be a
    // JSON string; it is decrypted with the node key and IV texts, parsed as JSON and
    // decoded. Failure texts never contain the decrypted text.
    static Result<VpnConfig> fromNodeParameters(const std::optional<Json> &data, const QString &keyText,
                                                const QString &ivText);

    bool operator==(const VpnConfig &) const = default;
};
