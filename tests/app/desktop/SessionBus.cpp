/*
 * Builds a throwaway desktop session for tests. It writes a bus config into a temporary folder and
 * starts dbus-daemon and Xvfb as child processes that die with this process, reading the bus
 * address and display number each prints on its first output line. It then joins that bus under a
 * per-object connection name and serves the tray watcher and notification objects there, which
 * record what the app sends. The query methods use the same connection to call back into the last
 * registered tray item to read its tool tip, icon and menu, or to click an entry. The constructor
 * sets error_ rather than throwing, so callers check error() before relying on the rest.
 */
#include "SessionBus.h"

#include "TestSupport.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>

#include <sys/prctl.h>
#include <csignal>

namespace desktoptest {

void Watcher::RegisterStatusNotifierItem(const QString &service)
{
    // An item may name itself by its object path alone; it is then the caller's.
    const QString name = service.startsWith(QLatin1Char('/')) ? message().service() : service;
    services << name;
    // Each entry is bus name plus path: a registration of "/Tray" from ":1.5" is stored as
    // ":1.5/Tray", and a plain "org.x" as "org.x/StatusNotifierItem".
    items_ << name + (service.startsWith(QLatin1Char('/')) ? service : QStringLiteral("/StatusNotifierItem"));
    emit StatusNotifierItemRegistered(name);
}

uint Notifications::Notify(const QString &appName, uint replacesId, const QString &, const QString &summary,
                           const QString &body, const QStringList &, const QVariantMap &, int)
{
    received.append({appName, summary, body, replacesId});
    // A nonzero replacesId keeps its id; new notifications count up from 1, so the first two get 1
    // and 2.
    return replacesId ? replacesId : next_++;
}

// QtDBus sends the return value as the first reply argument and the reference parameters after it,
// giving name, vendor, version, spec version.
QString Notifications::GetServerInformation(QString &vendor, QString &version, QString &protocolVersion)
{
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    protocolVersion = QStringLiteral("1.2");
    return QStringLiteral("test notifications");
}

namespace {

// Reads one line of a child's standard output within the guard time.
QString firstLine(QProcess &process, int guardMs = 20000)
{
    QByteArray line;
    testsupport::waitUntil(
        [&] {
            // Output may arrive in pieces, so it accumulates until a newline appears or the child
            // has exited.
            line += process.readAllStandardOutput();
            return line.contains('\n') || process.state() == QProcess::NotRunning;
        },
        guardMs);
    // Without a newline, indexOf gives -1 and left(-1) keeps everything, so a child that exits
    // early yields whatever it wrote.
    return QString::fromUtf8(line.left(line.indexOf('\n'))).trimmed();
}

void startChild(QProcess &process, const QString &program, const QStringList &args)
{
    process.setProgram(program);
    process.setArguments(args);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Runs in the child before exec: if the test process dies, the kernel kills the daemon or X
    // server instead of leaving it running.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start();
}

} // namespace

Session::Session(const Options &options)
{
    const QString config = dir_.filePath(QStringLiteral("session.conf"));
    {
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) {
            error_ = QStringLiteral("cannot write ") + config;
            return;
        }
        // The bus listens only on a socket inside the private folder, and the policy lets any
        // connection send, eavesdrop and own any name, so the test can claim the desktop services'
        // names.
        f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:path=%1</listen>\n"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                               "</busconfig>\n")
                    .arg(dir_.filePath(QStringLiteral("bus")))
                    .toUtf8());
    }
    // --nofork keeps the daemon as the tracked child, and --print-address=1 writes its address to
    // standard output for firstLine.
    startChild(bus_, QStringLiteral("dbus-daemon"),
               {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                QStringLiteral("--nosyslog"), QStringLiteral("--print-address=1")});
    if (!bus_.waitForStarted(20000)) {
        error_ = QStringLiteral("dbus-daemon (Debian package dbus-daemon) does not start: ") + bus_.errorString();
        return;
    }
    busAddress_ = firstLine(bus_);
    if (busAddress_.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon gave no address: ") + QString::fromLocal8Bit(bus_.readAllStandardError());
        return;
    }
    // -displayfd 1 lets Xvfb pick a free display number and print it on standard output.
    startChild(x_, QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24")});
    if (!x_.waitForStarted(20000)) {
        error_ = QStringLiteral("Xvfb (Debian package xvfb) does not start: ") + x_.errorString();
        return;
    }
    const QString number = firstLine(x_);
    if (number.isEmpty()) {
        error_ = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(x_.readAllStandardError());
        return;
    }
    // A printed "99" becomes ":99".
    display_ = QLatin1Char(':') + number;

    // Using the object's address keeps the connection names of coexisting Sessions distinct; bus()
    // looks the connection up by this name.
    connectionName_ = QStringLiteral("desktoptest-%1").arg(quintptr(this));
    QDBusConnection c = QDBusConnection::connectToBus(busAddress_, connectionName_);
    if (!c.isConnected()) {
        error_ = QStringLiteral("cannot reach the private bus: ") + c.lastError().message();
        return;
    }
    if (options.tray) {
        c.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                             QDBusConnection::ExportAllSignals);
        // A failed name claim records the error, but construction goes on.
        if (!c.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")))
            error_ = QStringLiteral("cannot own the watcher's name");
    }
    if (options.notifications) {
        c.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                         QDBusConnection::ExportAllSlots);
        if (!c.registerService(QStringLiteral("org.freedesktop.Notifications")))
            error_ = QStringLiteral("cannot own the notification service's name");
    }
}

Session::~Session()
{
    // The named connection is dropped while the daemon still runs; then Xvfb and the bus are
    // killed, each given up to five seconds to finish.
    if (!connectionName_.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName_);
    for (QProcess *p : {&x_, &bus_}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
}

QDBusConnection Session::bus() const { return QDBusConnection(connectionName_); }

QVariant Session::itemProperty(const QString &name) const
{
    // With no item registered, or on an error or empty reply, an invalid QVariant is returned.
    if (watcher.services.isEmpty())
        return {};
    // The last registered service is asked, always at the fixed path /StatusNotifierItem, with a
    // blocking ten-second call.
    QDBusMessage get = QDBusMessage::createMethodCall(watcher.services.last(), QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = bus().call(get, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Properties.Get wraps the value in a variant, which is unwrapped here.
    return reply.arguments().first().value<QDBusVariant>().variant();
}

namespace {

struct Picture {
    int width = 0, height = 0;
    // Each pixel is four bytes in the order alpha, red, green, blue.
    QByteArray argb; // network byte order
};

QList<Picture> readPictures(const QDBusArgument &arg)
{
    QList<Picture> pictures;
    arg.beginArray();
    while (!arg.atEnd()) {
        Picture p;
        arg.beginStructure();
        arg >> p.width >> p.height >> p.argb;
        arg.endStructure();
        pictures << p;
    }
    arg.endArray();
    return pictures;
}

// Walks the (ia{sv}av) layout depth-first, each parent before its children; an entry without a
// label is skipped, but its children are still read.
void readLayout(const QDBusArgument &arg, QList<QPair<int, QString>> &out)
{
    int id = 0;
    QVariantMap properties;
    arg.beginStructure();
    arg >> id >> properties;
    if (properties.contains(QStringLiteral("label")))
        out.append({id, properties.value(QStringLiteral("label")).toString()});
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        readLayout(child.variant().value<QDBusArgument>(), out);
    }
    arg.endArray();
    arg.endStructure();
}

} // namespace

QString Session::toolTip() const
{
    const QVariant v = itemProperty(QStringLiteral("ToolTip"));
    if (!v.canConvert<QDBusArgument>())
        return {};
    const QDBusArgument arg = v.value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    // ToolTip is (sa(iiay)ss); the pictures are read only to move the stream past them.
    readPictures(arg);
    arg >> title >> text;
    arg.endStructure();
    // A title "App" and text "Ready" give "App\nReady".
    return title + QLatin1Char('\n') + text;
}

QColor Session::iconPixel(double x, double y) const
{
    const QVariant v = itemProperty(QStringLiteral("IconPixmap"));
    if (!v.canConvert<QDBusArgument>())
        return {};
    const QList<Picture> pictures = readPictures(v.value<QDBusArgument>());
    const Picture *largest = nullptr;
    // Picks the widest picture; on equal widths the first one is kept.
    for (const Picture &p : pictures)
        if (!largest || p.width > largest->width)
            largest = &p;
    // Returns an invalid colour when there is no picture or its data is shorter than four bytes
    // per pixel.
    if (!largest || largest->argb.size() < 4 * largest->width * largest->height)
        return {};
    // Fractions are scaled and clamped: x = 1.0 on a width of 16 gives 16, clamped to 15, and a
    // negative x gives 0.
    const int px = qBound(0, int(x * largest->width), largest->width - 1);
    const int py = qBound(0, int(y * largest->height), largest->height - 1);
    const auto *b = reinterpret_cast<const uchar *>(largest->argb.constData()) + 4 * (py * largest->width + px);
    return QColor(b[1], b[2], b[3], b[0]);
}

QList<QPair<int, QString>> Session::menu() const
{
    QList<QPair<int, QString>> out;
    const QVariant path = itemProperty(QStringLiteral("Menu"));
    if (watcher.services.isEmpty() || !path.canConvert<QDBusObjectPath>())
        return out;
    QDBusMessage call = QDBusMessage::createMethodCall(watcher.services.last(), path.value<QDBusObjectPath>().path(),
                                                       QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
    // GetLayout from the root (id 0), at unlimited depth (-1), asking only for labels; the reply
    // is (revision, layout), so the layout is argument 1.
    call << 0 << -1 << QStringList{QStringLiteral("label")};
    const QDBusMessage reply = bus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return out;
    readLayout(reply.arguments().at(1).value<QDBusArgument>(), out);
    return out;
}

bool Session::clickMenu(const QString &label) const
{
    const QVariant path = itemProperty(QStringLiteral("Menu"));
    for (const auto &[id, text] : menu()) {
        // Mnemonic markers are removed before comparing, so "&Quit" matches "Quit"; only the first
        // matching entry is clicked.
        if (QString(text).remove(QLatin1Char('&')) != label)
            continue;
        QDBusMessage call = QDBusMessage::createMethodCall(
            watcher.services.last(), path.value<QDBusObjectPath>().path(), QStringLiteral("com.canonical.dbusmenu"),
            QStringLiteral("Event"));
        // Event takes the id, the event type, variant data and a timestamp; true only when the
        // item replies without an error.
        call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        return bus().call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    }
    return false;
}

} // namespace desktoptest
