#pragma once

#include "api/http/model/NodeLink.h"

#include <QColor>
#include <QObject>
#include <QQmlEngine>
#include <QString>

#include <optional>

// The texts and the colour a node is shown with in the node list and on the link page.
class NoteConvert {
public:
    // The latency colours, ARGB.
    static constexpr QRgb kTimedOut = 0xFFC62828;   // red
    static constexpr QRgb kUnmeasured = 0xFF7A7A7A; // grey
    static constexpr QRgb kFast = 0xFF2E7D32;       // green, 1 to 100 ms
    static constexpr QRgb kMedium = 0xFFFB8C00;     // orange, 101 to 200 ms
    static constexpr QRgb kSlow = 0xFFE65100;       // dark orange, above 200 ms

    // 0 "-" (not measured, or too close to tell), negative the translated "TimeOut",
    // otherwise "<n> ms".
    static QString speedToString(int speed);
    static QString speedToString(const NodeLink &node) { return speedToString(node.speed); }
    static QRgb speedColor(int speed);
    static QRgb speedColor(const NodeLink &node) { return speedColor(node.speed); }
    // "VIP" for type 4; any other type, or none, is "Free".
    static QString nodeTypeToString(std::optional<int> nodeType);
    static QString nodeTypeToString(const NodeLink &node) { return nodeTypeToString(node.nodeType); }
};

// QML's view of the converters. A node without a type comes as a negative number. A
// binding that calls speedToString follows the language like every qsTr text does.
class NoteConvertQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(NoteConvert)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString speedToString(int speed) const;
    Q_INVOKABLE QColor speedColor(int speed) const { return QColor::fromRgba(NoteConvert::speedColor(speed)); }
    Q_INVOKABLE QString nodeTypeToString(int nodeType) const;
};
