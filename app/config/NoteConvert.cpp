#include "config/NoteConvert.h"

#include <QCoreApplication>

QString NoteConvert::speedToString(int speed)
{
    if (speed == 0)
        return QStringLiteral("-");
    if (speed < 0)
        return QCoreApplication::translate("NoteConvert", "TimeOut");
    return QString::number(speed) + QStringLiteral(" ms");
}

QRgb NoteConvert::speedColor(int speed)
{
    if (speed < 0)
        return kTimedOut;
    if (speed == 0)
        return kUnmeasured;
    if (speed <= 100)
        return kFast;
    if (speed <= 200)
        return kMedium;
    return kSlow;
}

QString NoteConvert::nodeTypeToString(std::optional<int> nodeType)
{
    // Both are table keys without an entry of their own, so they read the same in
    // every language; the lookup stays so that an entry added later takes effect.
    return nodeType == NodeLink::kVipType ? QCoreApplication::translate("NoteConvert", "VIP")
                                          : QCoreApplication::translate("NoteConvert", "Free");
}

QString NoteConvertQml::speedToString(int speed) const
{
    // retranslate() refreshes only bindings that call qsTr themselves; this one follows
    // the engine's uiLanguage, which the app's entry sets on every change.
    if (QQmlEngine *engine = qmlEngine(this)) {
        const QMetaObject *meta = engine->metaObject();
        engine->captureProperty(engine, meta->property(meta->indexOfProperty("uiLanguage")));
    }
    return NoteConvert::speedToString(speed);
}

QString NoteConvertQml::nodeTypeToString(int nodeType) const
{
    return NoteConvert::nodeTypeToString(nodeType < 0 ? std::nullopt : std::optional<int>(nodeType));
}
