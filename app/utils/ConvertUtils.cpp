#include "utils/ConvertUtils.h"

#include <QCoreApplication>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kMaxDecimals = 20;
constexpr const char *kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

// The fixed-point text of value with `decimals` digits, rounded half up on the exact
// binary value. printf rounds an exact tie to even (1.25 -> "1.2"); the figures on
// screen round it up, so the rounding is done here on digits printed exactly (glibc
// prints a double's exact expansion, and a quotient of a count by a power of two
// ends within 64 digits after the point).
std::string fixedHalfUp(double value, int decimals)
{
    const int exactDigits = decimals + 64;
    const int size = std::snprintf(nullptr, 0, "%.*f", exactDigits, value);
    if (size <= 0)
        return "0";
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(buffer.data(), buffer.size(), "%.*f", exactDigits, value);
    std::string text(buffer.data(), static_cast<std::size_t>(size));

    const std::size_t point = text.find('.');
    const std::size_t keep = point + static_cast<std::size_t>(decimals); // index of the last kept digit
    const bool roundUp = text[keep + 1] >= '5';
    text.resize(decimals == 0 ? point : keep + 1);
    if (!roundUp)
        return text;
    for (std::size_t i = text.size(); i-- > 0;) {
        if (text[i] == '.')
            continue;
        if (text[i] != '9') {
            ++text[i];
            return text;
        }
        text[i] = '0';
    }
    return "1" + text; // every digit carried: 9.99 -> 10.00
}

} // namespace

QString ConvertUtils::formatBytes(qint64 bytes, int decimals)
{
    if (bytes <= 0)
        return QStringLiteral("0 B");
    // A screen asks for two at most; a wild count from QML must not size the text.
    decimals = qBound(0, decimals, kMaxDecimals);
    // The unit is fixed before rounding: a count just below a power of 1024 keeps the
    // lower unit even when it then reads "1024.00".
    const int i = static_cast<int>(std::floor(std::log(static_cast<double>(bytes)) / std::log(1024.0)));
    const qint64 divisor = qint64(1) << (10 * i);
    const double value = static_cast<double>(bytes) / static_cast<double>(divisor);
    return QString::fromStdString(fixedHalfUp(value, decimals)) + QLatin1Char(' ') + QLatin1String(kUnits[i]);
}

QString AccountTypeConvert::userTypeToString(int userType)
{
    switch (userType) {
    case 1:
        return QCoreApplication::translate("AccountTypeConvert", "Member");
    case 2:
        return QCoreApplication::translate("AccountTypeConvert", "VIP Member");
    default:
        return QCoreApplication::translate("AccountTypeConvert", "Visitor");
    }
}

QString AccountTypeConvertQml::userTypeToString(int userType) const
{
    // retranslate() refreshes only bindings that call qsTr themselves; one that calls this
    // follows the language through the engine's uiLanguage, which the app's entry sets on
    // every change.
    if (QQmlEngine *engine = qmlEngine(this)) {
        const QMetaObject *meta = engine->metaObject();
        engine->captureProperty(engine, meta->property(meta->indexOfProperty("uiLanguage")));
    }
    return AccountTypeConvert::userTypeToString(userType);
}
