#pragma once

#include "utils/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The node service's cipher: AES-256 in CBC mode with PKCS#7 padding, the cipher text
// Base64-encoded twice. Key and IV are the bytes of the two setting texts (32 and 16
// characters, used as they are, not hex-decoded), the same IV for every node.
class NodeCipher {
public:
    // Decrypts one "accelerate" answer into its plain text (UTF-8, malformed sequences
    // replaced). Failure texts name the layer that failed and never carry key material
    // or plain text.
    static Result<QString> decryptAes256Cbc(const QString &text, const QString &keyText,
                                            const QString &ivText);
    // With the node key and IV of the current settings.
    static Result<QString> decryptAes256Cbc(const QString &text);

    // RFC 4648 Base64 with the padding required: length a multiple of four, only the
    // standard alphabet, '=' only as the last one or two characters. nullopt otherwise.
    static std::optional<QByteArray> decodeBase64Strict(QByteArrayView text);
};
