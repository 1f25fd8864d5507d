#include "ui/main/PreferencesStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryFile>

#include <utility>

// Every build writes these: a store that forgets everything at each start must be
// visible in a release build too.
Q_LOGGING_CATEGORY(lcPreferences, "console.preferences")

namespace preferences {
namespace {

constexpr QFileDevice::Permissions kPrivateDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// The mode bits proper; QFile also reports the "User" bits of the current user.
constexpr QFileDevice::Permissions kModeBits = kPrivateDir | QFileDevice::ReadGroup | QFileDevice::WriteGroup
    | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

bool tighten(const QString &path, QFileDevice::Permissions wanted)
{
    if ((QFile::permissions(path) & kModeBits) == wanted)
        return true;
    return QFile::setPermissions(path, wanted);
}

// Made 0600 before anything is written into it: QSettings writes a new file and renames
// it over the old one, and the new file takes the old one's mode, so the first mode is
// the one every later write keeps.
void createPrivateFile(const QString &path)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly, kPrivateFile))
        f.close();
}

// QSettings can open an existing file for writing in a folder where it cannot make the
// new file it renames over the old one; only a file made in the folder tells.
bool folderTakesNewFiles(const QString &dir)
{
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".preferences-probe-XXXXXX")));
    return probe.open();
}

// What QSettings does not say: where the file stops being INI.
QString formatProblem(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be read");
    int number = 0;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        ++number;
        if (line.startsWith('[') && !line.contains(']'))
            return QStringLiteral("line %1 opens a section without closing it").arg(number);
    }
    return QStringLiteral("it is not a valid INI file");
}

// Keeps a copy of a malformed file aside and replaces it with what could be read of it,
// so that later writes do not silently drop the unreadable lines and the next start does
// not meet the same fault.
std::unique_ptr<QSettings> setAside(const QString &file, std::unique_ptr<QSettings> broken, QStringList &warnings)
{
    const QString copy = file + kBrokenSuffix;
    const QString problem = formatProblem(file);
    QFile::remove(copy);
    const bool kept = QFile::copy(file, copy);
    if (kept)
        tighten(copy, kPrivateFile); // it holds the same secrets

    QList<std::pair<QString, QVariant>> values;
    for (const QString &key : broken->allKeys())
        values.append({key, broken->value(key)});
    broken.reset();

    QFile::remove(file);
    createPrivateFile(file);
    auto fresh = std::make_unique<QSettings>(file, QSettings::IniFormat);
    for (const auto &[key, value] : values)
        fresh->setValue(key, value);
    writeThrough(*fresh);

    qCCritical(lcPreferences).noquote()
        << QStringLiteral("the preferences file %1 is malformed (%2); %3, going on with what could be read (%4 values)")
               .arg(file, problem,
                    kept ? QStringLiteral("a copy is kept as ") + copy : QStringLiteral("no copy could be kept"))
               .arg(values.size());
    warnings << QStringLiteral("The preferences file %1 was malformed (%2). %3 The values that could be read are used.")
                    .arg(file, problem,
                         kept ? QStringLiteral("A copy is kept as %1.").arg(copy)
                              : QStringLiteral("No copy of it could be kept."));
    return fresh;
}

} // namespace

bool makePrivateDir(const QString &path)
{
    if (path.isEmpty())
        return false; // never the working folder by accident
    const QString target = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    for (QString p = target; !QFileInfo::exists(p);) {
        missing.prepend(p);
        const QString up = QFileInfo(p).absolutePath();
        if (up == p)
            break;
        p = up;
    }
    // Folders made here are private from the start, not tightened after the fact.
    for (const QString &dir : std::as_const(missing))
        if (!QDir().mkdir(dir, kPrivateDir))
            return false;
    if (!QFileInfo(target).isDir())
        return false;
    return tighten(target, kPrivateDir);
}

bool writeThrough(QSettings &settings)
{
    settings.sync();
    const QString file = settings.fileName();
    if (QFileInfo(file).isFile())
        tighten(file, kPrivateFile);
    if (settings.status() == QSettings::NoError)
        return true;
    qCCritical(lcPreferences).noquote() << QStringLiteral("preferences not saved to %1").arg(file);
    return false;
}

Sentence checkStoreKey(const QString &keyText)
{
    const qsizetype bytes = keyText.toUtf8().size();
    if (bytes == 32)
        return {};
    // A key of another length would be cut or filled up, and the remembered account
    // would be stored under a key nobody chose.
    const Sentence why{QStringLiteral("The store key (store_key, TARNFLY_STORE_KEY) must be 32 bytes of text; "
                                      "the one set has %1."),
                       {QString::number(bytes)}};
    qCCritical(lcPreferences).noquote() << why.english();
    return why;
}

QString unwritableWarning(const QString &file)
{
    return QStringLiteral("Preferences cannot be saved in %1: the device identifier, the sign-in and the "
                          "choices made now are forgotten when the app quits.")
        .arg(file);
}

Opened open(const QString &dir)
{
    Opened out;
    const QString file = QDir(dir).filePath(kFileName);
    const bool folder = makePrivateDir(dir);
    if (folder) {
        if (QFileInfo(file).isFile())
            tighten(file, kPrivateFile);
        else if (!QFileInfo::exists(file))
            createPrivateFile(file);
    }

    out.settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    if (folder && out.settings->status() == QSettings::FormatError)
        out.settings = setAside(file, std::move(out.settings), out.warnings);

    QString why;
    if (!folder)
        why = QStringLiteral("its folder cannot be made or is not a folder");
    else if (out.settings->status() != QSettings::NoError || !out.settings->isWritable())
        why = QStringLiteral("the file cannot be read or written");
    else if (!folderTakesNewFiles(dir))
        why = QStringLiteral("its folder does not take new files");
    if (!why.isEmpty()) {
        qCCritical(lcPreferences).noquote()
            << QStringLiteral("preferences cannot be saved in %1 (%2): nothing chosen now is kept, and without a "
                              "stored one a new device identifier and a new guest account are made at every start")
                   .arg(file, why);
        out.warnings << unwritableWarning(file);
    }
    return out;
}

} // namespace preferences
