#pragma once

#include <QHash>
#include <QString>
#include <QTranslator>

#include <optional>

// The one translation table of the app: English and Chinese texts, each found by its
// English wording. Installed as the application's translator, so every qsTr text of a
// screen and every QCoreApplication::translate of a controller goes through lookup();
// the context Qt passes is ignored, a key means the same everywhere.
class LocaleString : public QTranslator {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocaleString)

public:
    // Locale code ("en_US", "zh_CN") -> key -> display text.
    using Table = QHash<QString, QHash<QString, QString>>;

    struct Locale {
        QString language; // "en", "zh"
        QString country;  // "US", "CN", "CH"
    };

    // The table with the legal pages' addresses under webBase (an origin, no trailing "/").
    static Table keys(const QString &webBase);

    // The display text of key in locale: the exact locale's map first, then the map whose
    // language matches (so Chinese with any country reaches "zh_CN"), else key itself.
    static QString lookup(const Table &table, const std::optional<Locale> &locale, const QString &key);

    // The table of the process's settings, without a locale until one is set.
    explicit LocaleString(QObject *parent = nullptr);
    LocaleString(const QString &webBase, QObject *parent);

    // "zh_CN", "en_US" or "zh_CH"; an empty name clears the locale.
    void setLocaleName(const QString &name);
    void setLocale(const std::optional<Locale> &locale) { locale_ = locale; }
    const std::optional<Locale> &locale() const { return locale_; }

    QString lookup(const QString &key) const { return lookup(table_, locale_, key); }

    // A text outside the table comes back empty, so Qt shows the text as written.
    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

private:
    static const QString *find(const Table &table, const std::optional<Locale> &locale, const QString &key);

    Table table_;
    std::optional<Locale> locale_;
};
