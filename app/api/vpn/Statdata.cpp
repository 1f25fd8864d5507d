#include "api/vpn/Statdata.h"

#include "api/http/JsonType.h"

#include <QString>

#include <array>
#include <limits>
#include <string_view>

namespace {

// The keys in the order the tunnel writes them and toJson gives them back.
constexpr std::array<std::string_view, 5> kKeys = {"begin_time", "t_sent_data", "t_recv_data", "tx", "rx"};

// An integer that fits a signed 64-bit value; 1.5, "1", true and 2^63 do not.
std::optional<qint64> int64Of(const Json &value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(u);
    }
    return std::nullopt;
}

} // namespace

Result<Statdata> Statdata::fromJson(const Json &json)
{
    if (!json.is_object())
        return Result<Statdata>::failure(QStringLiteral("statistics sample is not a JSON object"));
    std::array<qint64, kKeys.size()> values{};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const auto it = json.find(kKeys[i]);
        if (it == json.end())
            return Result<Statdata>::failure(QStringLiteral("statistics sample lacks \"%1\"")
                                                 .arg(QLatin1String(kKeys[i].data(), qsizetype(kKeys[i].size()))));
        const auto v = int64Of(*it);
        if (!v)
            return Result<Statdata>::failure(QStringLiteral("statistics sample has a non-integer \"%1\"")
                                                 .arg(QLatin1String(kKeys[i].data(), qsizetype(kKeys[i].size()))));
        // A start time, totals and rates are never below zero; a negative value is not
        // the tunnel's and would show as a negative time or a negative rate.
        if (*v < 0)
            return Result<Statdata>::failure(QStringLiteral("statistics sample has a negative \"%1\"")
                                                 .arg(QLatin1String(kKeys[i].data(), qsizetype(kKeys[i].size()))));
        values[i] = *v;
    }
    return Result<Statdata>::success(Statdata{values[0], values[1], values[2], values[3], values[4]});
}

Json Statdata::toJson() const
{
    Json json = Json::object();
    json["begin_time"] = beginTime;
    json["t_sent_data"] = tSentData;
    json["t_recv_data"] = tRecvData;
    json["tx"] = tx;
    json["rx"] = rx;
    return json;
}

Result<Statdata> decodeStatDatagram(const QByteArray &datagram)
{
    // One byte per character, then trimmed as text (Latin-1 NBSP and NEL count as
    // white space there too), then handed to the JSON parser as UTF-8.
    const QString text = QString::fromLatin1(datagram).trimmed();
    // The JSON parser takes a NUL as the end of its input and would accept an object
    // followed by anything at all; NUL is never valid JSON outside escapes.
    if (text.contains(QChar(0)))
        return Result<Statdata>::failure(QStringLiteral("statistics datagram holds a NUL byte"));
    const QByteArray utf8 = text.toUtf8();
    const Json json = parseJsonBounded(utf8.constBegin(), utf8.constEnd());
    if (json.is_discarded())
        return Result<Statdata>::failure(QStringLiteral("statistics datagram is not JSON"));
    return Statdata::fromJson(json);
}
