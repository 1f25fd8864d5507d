#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QtGlobal>

// Display texts of figures shown on several screens.
class ConvertUtils {
public:
    // "976.56 KB": bytes / 1024^i with exactly `decimals` digits (ties round up), i the
    // floor of log base 1024 taken before rounding, so 1048575 reads "1024.00 KB".
    // Zero and negative counts read "0 B". Negative decimals count as 0.
    static QString formatBytes(qint64 bytes, int decimals);
};

class AccountTypeConvert {
public:
    // The translated name of a session's or account's "user_type": 1 "Member",
    // 2 "VIP Member", anything else (0 is a guest) "Visitor".
    static QString userTypeToString(int userType);
};

// QML reaches both through singletons; a binding that calls one is refreshed with every
// other translated text when the language changes.
class ConvertUtilsQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ConvertUtils)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString formatBytes(qint64 bytes, int decimals) const
    {
        return ConvertUtils::formatBytes(bytes, decimals);
    }
};

class AccountTypeConvertQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AccountTypeConvert)
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QString userTypeToString(int userType) const;
};
