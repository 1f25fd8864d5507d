/*
 * Builds the strings the link page shows: a node's picture path from the icon code the service
 * sends, and the traffic panel's elapsed time, labels, mode names and byte figures. TrafficText
 * holds the plain formulas, with no window or engine needed; TrafficTextQml forwards QML calls to
 * them, and its label and modeName first tie the calling binding to the engine's uiLanguage
 * property so that the binding runs again after a language switch.
 */
#include "ui/link/LinkValues.h"

#include "utils/ConvertUtils.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

QString NodeLinkValue::pictureFor(const std::optional<QString> &icon)
{
    static const QString kBase = QStringLiteral(":/Tarnfly/assets/images/");
    // Only a plain code may name a file: "../x" or "a/b" from the service stays neutral.
    static const QRegularExpression kCode(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    // The pattern check comes before the file lookup, so a code is joined into a path only when it
    // is 1 to 32 letters, digits, "_" or "-"; for example "de" gives
    // "qrc:/Tarnfly/assets/images/de.svg" if that resource exists.
    if (icon && kCode.match(*icon).hasMatch() && QFile::exists(kBase + *icon + QStringLiteral(".svg")))
        return QStringLiteral("qrc") + kBase + *icon + QStringLiteral(".svg");
    return QStringLiteral("qrc") + kBase + QStringLiteral("node.svg");
}

QString TrafficText::elapsed(qint64 elapsedMs)
{
    // Example: 3723000 ms gives 1 hour, 2 minutes, 3 seconds, so "01:02:03"; hours are not taken
    // modulo 24, so 100 hours reads "100:00:00".
    const qint64 ms = qMax<qint64>(0, elapsedMs);
    const qint64 hours = ms / 3600000;
    const qint64 minutes = (ms / 60000) % 60;
    const qint64 seconds = (ms / 1000) % 60;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(hours) + QLatin1Char(':') + two(minutes) + QLatin1Char(':') + two(seconds);
}

QString TrafficText::connectionTime(const StatdataValue &last, qint64 nowMs)
{
    return elapsed(last.present() ? nowMs - last.beginTime() : 0);
}

QString TrafficText::label(const QString &key)
{
    // The key goes to translate as UTF-8 bytes and is looked up under the "TrafficStatChart"
    // context, so a key must be present in that context to be translated.
    return QCoreApplication::translate("TrafficStatChart", key.toUtf8().constData()) + QLatin1Char(':');
}

QString TrafficText::modeName(int mode)
{
    return mode == 1 ? QCoreApplication::translate("TrafficStatChart", "Global Mode")
                     : QCoreApplication::translate("TrafficStatChart", "Smart Mode");
}

QString TrafficText::remoteServer(const QString &nodeName, int mode)
{
    return nodeName + (mode == 1 ? QLatin1Char('G') : QLatin1Char('S'));
}

QStringList TrafficText::figures(const StatdataValue &last)
{
    return {ConvertUtils::formatBytes(last.tRecvData(), 1), ConvertUtils::formatBytes(last.tSentData(), 1),
            ConvertUtils::formatBytes(last.rx(), 1), ConvertUtils::formatBytes(last.tx(), 1)};
}

void TrafficTextQml::followLanguage() const
{
    // retranslate() refreshes only bindings that call qsTr themselves.
    if (QQmlEngine *engine = qmlEngine(this)) {
        const QMetaObject *meta = engine->metaObject();
        // captureProperty adds uiLanguage as a dependency of the binding being evaluated; when no
        // QML engine owns this object, nothing is captured.
        engine->captureProperty(engine, meta->property(meta->indexOfProperty("uiLanguage")));
    }
}

QString TrafficTextQml::label(const QString &key) const
{
    followLanguage();
    return TrafficText::label(key);
}

QString TrafficTextQml::modeName(int mode) const
{
    followLanguage();
    return TrafficText::modeName(mode);
}

qint64 TrafficTextQml::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }
