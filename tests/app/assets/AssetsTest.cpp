// Every picture the screens name is in the QML module's resources and decodes; the
// desktop entry installs beside an icon of the name it gives.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

const QString kImages = QStringLiteral(":/Tarnfly/assets/images/");

QString readText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Decodes at a fixed size, as the screens ask for one; an SVG that Qt cannot parse comes
// back null. Null also when the picture is fully transparent: a drawing that lost its
// shapes still "decodes".
QImage render(const QString &path, QSize size = {})
{
    QImageReader reader(path);
    // By default the picture's own proportions, 256 on its longer side.
    reader.setScaledSize(size.isValid() ? size : reader.size().scaled(256, 256, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return image;
    return {};
}

void saveForReview(const QImage &image, const QString &name)
{
    const QString shots = QDir(testsupport::buildDir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(shots);
    image.save(QDir(shots).filePath(QStringLiteral("asset-%1.png").arg(name)));
}

// Every "assets/images/<file>" a QML file of the app writes, by file name.
QSet<QString> imagesNamedInQml()
{
    QSet<QString> names;
    static const QRegularExpression ref(QStringLiteral(R"re(assets/images/([A-Za-z0-9_.-]+\.(?:svg|png)))re"));
    QDirIterator it(QDir(testsupport::sourceDir()).filePath(QStringLiteral("app")), {QStringLiteral("*.qml")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString text = readText(it.next());
        for (auto m = ref.globalMatch(text); m.hasNext();)
            names.insert(m.next().captured(1));
    }
    return names;
}

TEST(AppAssets, EveryImageTheScreensNameLoadsFromTheModule)
{
    const QSet<QString> named = imagesNamedInQml();
    ASSERT_FALSE(named.isEmpty()) << "no QML file found under " << testsupport::sourceDir().toStdString();
    for (const QString &name : named) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(QFile::exists(kImages + name)) << "named in QML but not in the module's resources";
        EXPECT_FALSE(render(kImages + name).isNull());
    }
}

// The pictures the pages are built around, and one badge per flag code the provider
// stand-in's nodes carry (a node's picture is its "icon" code + ".svg").
TEST(AppAssets, ThePagesPicturesAndEveryNodeBadgeDecode)
{
    QStringList wanted = {QStringLiteral("icon_128"), QStringLiteral("map"), QStringLiteral("smart_mode"),
                          QStringLiteral("empty"), QStringLiteral("node")};
    const QJsonDocument nodes = QJsonDocument::fromJson(
        readText(QDir(testsupport::sourceDir()).filePath(QStringLiteral("tools/provider/fixtures/nodes.json")))
            .toUtf8());
    const QJsonArray list = nodes.object().value(QStringLiteral("nodes")).toArray();
    ASSERT_FALSE(list.isEmpty()) << "the stand-in's node fixture did not read";
    for (const auto &node : list)
        wanted << node.toObject().value(QStringLiteral("icon")).toString();

    for (const QString &name : wanted) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_FALSE(name.isEmpty()) << "a fixture node without an icon code";
        const QImage image = render(kImages + name + QStringLiteral(".svg"));
        EXPECT_FALSE(image.isNull());
        if (!image.isNull())
            saveForReview(image, name);
    }
}

// Nothing lies in the images folder that the app cannot show: a stray file in a format
// without a decoder would ship and fail only on the screen that names it.
TEST(AppAssets, EveryFileInTheImagesFolderDecodes)
{
    QDirIterator it(kImages, QDir::Files);
    int count = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(render(path).isNull());
        // Qt's SVG renderer draws without these and says nothing: a badge clipped to a
        // disc comes out square, a masked shape whole.
        if (path.endsWith(QStringLiteral(".svg"))) {
            const QString text = readText(path);
            for (const char *unsupported : {"clip-path", "<clipPath", "<mask", "<filter", "<pattern"})
                EXPECT_FALSE(text.contains(QLatin1String(unsupported))) << unsupported;
        }
        ++count;
    }
    EXPECT_GE(count, 4);
}

// The window icon the host sets is a real icon, not an empty one from a wrong path.
TEST(AppAssets, TheWindowIconHasPixels)
{
    const QString hostMain = readText(QDir(testsupport::sourceDir()).filePath(QStringLiteral("host/main.cpp")));
    static const QRegularExpression call(QStringLiteral(R"re(setWindowIcon\(QIcon\(QStringLiteral\("([^"]+)"\)\)\))re"));
    const auto m = call.match(hostMain);
    ASSERT_TRUE(m.hasMatch()) << "the host no longer sets its window icon";
    const QIcon icon(m.captured(1));
    const QPixmap pixmap = icon.pixmap(QSize(64, 64));
    ASSERT_FALSE(pixmap.isNull());
    // The heights the screens show the mark at (top bar, loading view, about page) and a
    // task bar's: kept for a look at how it reads small.
    for (int side : {24, 30, 40, 50}) {
        const QImage image = render(m.captured(1), QSize(side, side));
        ASSERT_FALSE(image.isNull()) << side;
        saveForReview(image, QStringLiteral("icon-%1").arg(side));
    }
}

// The desktop entry as an installed file: its keys, and the icon it names found where a
// desktop looks for it, under the name the host gives the window's desktop file.
class DesktopEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prefix.isValid());
        QProcess install;
        install.start(QStringLiteral(TARNFLY_CMAKE_COMMAND),
                      {QStringLiteral("--install"), testsupport::buildDir(), QStringLiteral("--component"),
                       QStringLiteral("desktop"), QStringLiteral("--prefix"), prefix.path()});
        ASSERT_TRUE(install.waitForFinished(60000));
        ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

        const QString hostMain = readText(QDir(testsupport::sourceDir()).filePath(QStringLiteral("host/main.cpp")));
        static const QRegularExpression call(QStringLiteral(R"re(setDesktopFileName\(QStringLiteral\("([^"]+)"\)\))re"));
        const auto m = call.match(hostMain);
        ASSERT_TRUE(m.hasMatch()) << "the host no longer names its desktop file";
        entryPath = prefix.filePath(QStringLiteral("share/applications/%1.desktop").arg(m.captured(1)));
        ASSERT_TRUE(QFile::exists(entryPath)) << entryPath.toStdString();
    }

    QTemporaryDir prefix;
    QString entryPath;
};

TEST_F(DesktopEntry, NamesTheAppItsExecutableAndAnInstalledIcon)
{
    QMap<QString, QString> keys;
    QString group;
    const QStringList lines = readText(entryPath).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            group = line;
            continue;
        }
        ASSERT_EQ(group, QStringLiteral("[Desktop Entry]")) << "a key before or outside the entry's group";
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        ASSERT_GT(eq, 0) << line.toStdString();
        ASSERT_FALSE(keys.contains(line.left(eq))) << "key given twice: " << line.toStdString();
        keys.insert(line.left(eq), line.mid(eq + 1));
    }
    EXPECT_EQ(keys.value(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(keys.value(QStringLiteral("Name")), QStringLiteral("Tarnfly Speed"));
    EXPECT_EQ(keys.value(QStringLiteral("Exec")).section(QLatin1Char(' '), 0, 0),
              QStringLiteral(TARNFLY_EXECUTABLE_NAME));
    EXPECT_TRUE(keys.value(QStringLiteral("Categories")).split(QLatin1Char(';')).contains(QStringLiteral("Network")));

    // A theme icon is named without its folder or suffix; the desktop finds the file.
    const QString icon = keys.value(QStringLiteral("Icon"));
    ASSERT_FALSE(icon.isEmpty());
    EXPECT_FALSE(icon.contains(QLatin1Char('/')) || icon.contains(QLatin1Char('.')));
    const QString file = prefix.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(icon));
    ASSERT_TRUE(QFile::exists(file)) << file.toStdString();
    const QImage image = render(file, QSize(256, 256));
    ASSERT_FALSE(image.isNull());
    saveForReview(image, QStringLiteral("desktop-icon"));
}

TEST_F(DesktopEntry, PassesTheFreedesktopValidator)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty())
        << "desktop-file-validate (Debian package desktop-file-utils) is not installed; scripts/install-deps.sh installs it";
    QProcess run;
    run.start(validator, {entryPath});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardOutput().toStdString()
                                 << run.readAllStandardError().toStdString();
    // It reports hints on standard output with a zero exit; a clean entry has none.
    EXPECT_TRUE(run.readAllStandardOutput().trimmed().isEmpty());
}

} // namespace
