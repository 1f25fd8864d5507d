/*
 * Writes, removes and tests a desktop entry in the user's autostart folder under the generic
 * config location. enable and disable return an empty string on success, or an English reason, and
 * leave the reporting to the caller. enable writes through QSaveFile, so the entry appears whole
 * or not at all, with the program quoted by execQuoted.
 */
#include "desktop/Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace autostart {

QString entryPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart/tarnfly-speed.desktop"));
}

QString execQuoted(const QString &program)
{
    // Desktop entry rules: an argument with reserved characters is put in
    // double quotes, inside which `"`, `` ` ``, `$` and `\` are escaped with a backslash;
    // a literal `%` is written `%%` everywhere.
    QString quoted;
    // Example: /opt/my$app becomes "/opt/my\$app", and a path holding 50% gets 50%% inside the
    // quotes.
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString enable(const QString &program)
{
    // A relative path would be resolved against whatever working folder the session has at login,
    // so only an absolute path is accepted.
    if (program.isEmpty() || !QFileInfo(program).isAbsolute())
        return QStringLiteral("the program's path is not known");
    // A line break in the path would start a key of its own in the entry.
    if (program.contains(QLatin1Char('\n')) || program.contains(QLatin1Char('\r')))
        return QStringLiteral("the program's path cannot be written into a desktop entry");
    const QString path = entryPath();
    // mkpath succeeds when the folder already exists, so only a failure to create it stops here.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot make the folder %1").arg(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Tarnfly Speed\n"
                                        "Comment=Connect through the Tarnfly Speed network\n"
                                        "Exec=%1\n"
                                        "Icon=tarnfly-speed\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(execQuoted(program));
    file.write(text.toUtf8());
    // commit moves the finished temporary file over the entry; on failure any earlier entry stays
    // as it was.
    if (!file.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return {};
}

QString disable()
{
    const QString path = entryPath();
    // A dangling symlink reads as not existing, so the isSymLink test keeps it from being skipped
    // and lets remove delete the link itself.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return {};
    if (!QFile::remove(path))
        return QStringLiteral("cannot remove %1").arg(path);
    return {};
}

// Follows links, so a dangling symlink counts as no entry here, although disable would still
// remove it.
bool enabled() { return QFileInfo::exists(entryPath()); }

} // namespace autostart
