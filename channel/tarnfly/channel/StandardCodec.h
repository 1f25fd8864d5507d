#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace tarnfly::channel {

// The values that cross the channels: null (an invalid QVariant), bool, 64-bit
// integer (qint64), text (QString), list (QVariantList) and map of text to value
// (QVariantMap). Anything else is refused by encode().
//
// Wire form, little-endian, one tag byte per value:
//   0 null | 1 true | 2 false | 3 int64 (8 bytes) | 4 text (u32 length, UTF-8)
//   5 list (u32 count, values) | 6 map (u32 count, text key + value pairs)
// The decoder checks every length against what is left and nests at most 64 deep,
// so a hostile or broken message becomes an error, never a crash or a huge allocation.
class StandardCodec {
public:
    static std::optional<QByteArray> encode(const QVariant &value);
    // Decodes exactly one value filling the whole message; nullopt on any fault.
    static std::optional<QVariant> decode(const QByteArray &message);

    // A method call: [method text, arguments].
    static std::optional<QByteArray> encodeMethodCall(const QString &method, const QVariant &arguments);
    static std::optional<std::pair<QString, QVariant>> decodeMethodCall(const QByteArray &message);

    // Answers: [0, value] success, [1, code, message, details] error.
    static QByteArray encodeSuccessEnvelope(const QVariant &value);
    static QByteArray encodeErrorEnvelope(const QString &code, const QString &message,
                                          const QVariant &details = {});
};

} // namespace tarnfly::channel
