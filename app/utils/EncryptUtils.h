#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The cipher of the local store's remembered account: AES-256 in counter mode with
// PKCS#7 padding, a fixed all-zero IV and the store's key text. The same text always
// encrypts to the same result, which is what the stored value relies on.
class EncryptUtils {
public:
    // Base64 of the encryption of the text's UTF-8 bytes, with the given 32-character key text.
    static QString encrypt(const QString &text, const QString &keyText);
    // The decrypted bytes as UTF-8 (malformed sequences replaced). nullopt when the input
    // is not Base64, not a whole number of blocks, or its padding is broken.
    static std::optional<QString> decrypt(const QString &base64, const QString &keyText);

    // With the store key of the current settings.
    static QString encrypt(const QString &text);
    static std::optional<QString> decrypt(const QString &base64);

    // Lowercase hexadecimal MD5 of the bytes.
    static QString md5Hex(const QByteArray &bytes);
};
