/*
 * Encodes QVariants in a compact, little-endian, tagged binary format and decodes them back. Each
 * value is a one-byte tag followed by its payload: nothing for null and booleans, 8 bytes for
 * integers, a 32-bit byte length plus UTF-8 for text, and a 32-bit count followed by elements for
 * lists, or by key/value pairs (keys as bare text) for maps. Nesting deeper than 64 levels and
 * unsupported types make the whole operation fail. Method calls and answers are lists built on
 * top: [method, args], [0, value] for success and [1, code, message, details] for errors.
 */
#include "tarnfly/channel/StandardCodec.h"

#include <QtEndian>

namespace tarnfly::channel {
namespace {

enum Tag : quint8 { Null = 0, True = 1, False = 2, Int = 3, Text = 4, List = 5, Map = 6 };
// Bounds recursion on both sides, so deeply nested input cannot exhaust the stack.
constexpr int kMaxDepth = 64;

void putU32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

void putText(QByteArray &out, const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    putU32(out, quint32(utf8.size()));
    out.append(utf8);
}

bool put(QByteArray &out, const QVariant &v, int depth)
{
    if (depth > kMaxDepth)
        return false;
    if (!v.isValid() || v.isNull()) {
        // A null QString is still text; only a real null is null.
        if (v.metaType().id() == QMetaType::QString) {
            out.append(char(Text));
            putU32(out, 0);
            return true;
        }
        out.append(char(Null));
        return true;
    }
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        out.append(char(v.toBool() ? True : False));
        return true;
    // Every listed integer type is widened to a signed 64-bit payload. ULongLong, doubles and
    // every other type fall to the default case and make the whole encode fail.
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort: {
        out.append(char(Int));
        char b[8];
        qToLittleEndian(qint64(v.toLongLong()), b);
        out.append(b, 8);
        return true;
    }
    case QMetaType::QString:
        out.append(char(Text));
        putText(out, v.toString());
        return true;
    case QMetaType::QVariantList: {
        const QVariantList list = v.toList();
        out.append(char(List));
        putU32(out, quint32(list.size()));
        for (const QVariant &e : list)
            if (!put(out, e, depth + 1))
                return false;
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = v.toMap();
        out.append(char(Map));
        putU32(out, quint32(map.size()));
        // QVariantMap iterates in key order, so equal maps encode to identical bytes.
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            putText(out, it.key());
            if (!put(out, it.value(), depth + 1))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

class Reader {
public:
    explicit Reader(const QByteArray &data) : p_(data.constData()), left_(data.size()) {}

    bool atEnd() const { return left_ == 0; }

    bool u8(quint8 &v)
    {
        if (left_ < 1)
            return false;
        v = quint8(*p_);
        advance(1);
        return true;
    }
    bool u32(quint32 &v)
    {
        if (left_ < 4)
            return false;
        v = qFromLittleEndian<quint32>(p_);
        advance(4);
        return true;
    }
    bool i64(qint64 &v)
    {
        if (left_ < 8)
            return false;
        v = qFromLittleEndian<qint64>(p_);
        advance(8);
        return true;
    }
    bool text(QString &s)
    {
        quint32 n = 0;
        // The length is checked against the bytes left before reading, so a length of 0xFFFFFFFF
        // in a short message fails instead of reading past the end.
        if (!u32(n) || qint64(n) > left_)
            return false;
        s = QString::fromUtf8(p_, qsizetype(n));
        advance(n);
        return true;
    }
    bool value(QVariant &v, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        quint8 tag = 0;
        if (!u8(tag))
            return false;
        switch (tag) {
        case Null: v = QVariant(); return true;
        case True: v = true; return true;
        case False: v = false; return true;
        case Int: {
            qint64 i = 0;
            if (!i64(i))
                return false;
            // Integers always come back as qint64 whatever type was sent; e.g. an int 5 decodes as
            // LongLong 5, which decodeEnvelope relies on for its tags.
            v = i;
            return true;
        }
        case Text: {
            QString s;
            if (!text(s))
                return false;
            v = s;
            return true;
        }
        case List: {
            quint32 n = 0;
            // Every element takes at least one byte, so a count above what is left is a lie.
            if (!u32(n) || qint64(n) > left_)
                return false;
            QVariantList list;
            // The check above bounds this reserve to at most one slot per remaining byte.
            list.reserve(qsizetype(n));
            for (quint32 i = 0; i < n; ++i) {
                QVariant e;
                if (!value(e, depth + 1))
                    return false;
                list.append(e);
            }
            v = list;
            return true;
        }
        case Map: {
            quint32 n = 0;
            // Each entry needs at least a 4-byte key length and a 1-byte tag, hence 5 bytes; e.g.
            // a count of 3 needs at least 15 bytes left.
            if (!u32(n) || qint64(n) * 5 > left_)
                return false;
            QVariantMap map;
            for (quint32 i = 0; i < n; ++i) {
                QString key;
                QVariant e;
                if (!text(key) || !value(e, depth + 1))
                    return false;
                // A repeated key overwrites the earlier entry, so the last one wins.
                map.insert(key, e);
            }
            v = map;
            return true;
        }
        default:
            return false;
        }
    }

private:
    void advance(qint64 n)
    {
        p_ += n;
        left_ -= n;
    }
    const char *p_;
    qint64 left_;
};

} // namespace

std::optional<QByteArray> StandardCodec::encode(const QVariant &value)
{
    QByteArray out;
    if (!put(out, value, 0))
        return std::nullopt;
    return out;
}

std::optional<QVariant> StandardCodec::decode(const QByteArray &message)
{
    Reader r(message);
    QVariant v;
    // Trailing bytes after the first complete value make the whole message invalid.
    if (!r.value(v, 0) || !r.atEnd())
        return std::nullopt;
    return v;
}

std::optional<QByteArray> StandardCodec::encodeMethodCall(const QString &method, const QVariant &arguments)
{
    return encode(QVariantList{method, arguments});
}

std::optional<std::pair<QString, QVariant>> StandardCodec::decodeMethodCall(const QByteArray &message)
{
    const auto v = decode(message);
    if (!v || v->metaType().id() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = v->toList();
    // Anything other than a two-element list headed by text is not a call; e.g. ["m"] or [5, x]
    // give none.
    if (list.size() != 2 || list[0].metaType().id() != QMetaType::QString)
        return std::nullopt;
    return std::make_pair(list[0].toString(), list[1]);
}

QByteArray StandardCodec::encodeSuccessEnvelope(const QVariant &value)
{
    auto out = encode(QVariantList{qint64(0), value});
    // A value the codec cannot carry is the sender's bug; answer it as an error
    // rather than sending something the other side cannot read.
    if (!out)
        return encodeErrorEnvelope(QStringLiteral("encode_error"),
                                   QStringLiteral("answer holds a value the codec cannot carry"));
    return *out;
}

QByteArray StandardCodec::encodeErrorEnvelope(const QString &code, const QString &message,
                                              const QVariant &details)
{
    // If the details cannot be encoded they are dropped and the error goes out with null details;
    // the retry holds only an integer, text and null, so it always encodes.
    auto out = encode(QVariantList{qint64(1), code, message, details});
    if (!out)
        out = encode(QVariantList{qint64(1), code, message, QVariant()});
    return *out;
}

} // namespace tarnfly::channel
