#include "api/vpn/StatListener.h"

#include "tarnfly/Log.h"

#include <QMetaObject>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

Q_LOGGING_CATEGORY(lcStatListener, "app.statlistener")
// A listener that cannot bind means no traffic figures at all: every build says so.
Q_LOGGING_CATEGORY(lcStatListenerConsole, "console.statlistener")

namespace {
// The tunnel may send in bursts and the UI thread may be busy drawing for a while; a
// larger kernel buffer keeps those samples instead of dropping them. The kernel caps
// the request at its own maximum.
constexpr int kReceiveBufferBytes = 1 << 20;
} // namespace

StatListener::StatListener(Callback callback, QObject *parent)
    : QObject(parent), callback_(std::move(callback)), socket_(new QUdpSocket(this)), dropReport_(new QTimer(this))
{
    dropReport_->setSingleShot(true);
    connect(dropReport_, &QTimer::timeout, this, &StatListener::reportDrops);
    connect(socket_, &QUdpSocket::readyRead, this, &StatListener::readPending);
}

StatListener::~StatListener() = default;

bool StatListener::listen(const QHostAddress &address, quint16 port)
{
    // Not shared: a second process on the same port would otherwise take part of the
    // samples silently; this way its bind fails and says so.
    if (!socket_->bind(address, port, QAbstractSocket::DontShareAddress)) {
        errorText_ = QStringLiteral("cannot listen for traffic figures on %1:%2: %3")
                         .arg(address.toString())
                         .arg(port)
                         .arg(socket_->errorString());
        qCCritical(lcStatListenerConsole).noquote() << "Datagram socket bind failed:" << errorText_;
        return false;
    }
    errorText_.clear();
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);
    qCDebug(lcStatListener).noquote() << "Datagram socket ready to receive";
    qCDebug(lcStatListener).noquote()
        << QStringLiteral("%1:%2").arg(socket_->localAddress().toString()).arg(socket_->localPort());
    return true;
}

quint16 StatListener::localPort() const { return socket_->localPort(); }

void StatListener::readPending()
{
    // A batch is already queued for the next turn: it reads these too.
    if (batchQueued_)
        return;
    readBatch();
}

void StatListener::readBatch()
{
    batchQueued_ = false;
    // Several datagrams per notification, or a burst fills the kernel buffer and loses
    // samples; but never more than a bounded number, or a flood on the port keeps the
    // whole user interface waiting here.
    for (int taken = 0; taken < kDatagramsPerTurn && socket_->hasPendingDatagrams(); ++taken) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        if (!datagram.isValid()) {
            // Its size could not be read: take it off the socket anyway, or the same
            // datagram would stop every later batch here.
            char sink = 0;
            socket_->readDatagram(&sink, 0);
            noteDrop(QStringLiteral("unreadable datagram: %1").arg(socket_->errorString()));
            continue;
        }
        if (!fromExpectedSender(datagram.senderAddress(), quint16(datagram.senderPort()))) {
            noteDrop(QStringLiteral("not from the tunnel's statistics port: %1:%2")
                         .arg(datagram.senderAddress().toString())
                         .arg(datagram.senderPort()));
            continue;
        }
        const Result<Statdata> sample = decodeStatDatagram(datagram.data());
        if (!sample) {
            noteDrop(sample.error());
            continue;
        }
        ++accepted_;
        if (callback_)
            callback_(sample.value());
        qCDebug(lcStatListener).noquote()
            << QStringLiteral("Datagram from %1:%2")
                   .arg(datagram.senderAddress().toString())
                   .arg(datagram.senderPort());
    }
    // The rest waits for the next turn, after whatever else is due (timers, input,
    // drawing) has had its go.
    if (socket_->hasPendingDatagrams()) {
        batchQueued_ = true;
        QMetaObject::invokeMethod(this, &StatListener::readBatch, Qt::QueuedConnection);
    }
}

bool StatListener::fromExpectedSender(const QHostAddress &address, quint16 port) const
{
    return !expectedPort_ || (address.isLoopback() && port == *expectedPort_);
}

void StatListener::noteDrop(const QString &why)
{
    ++dropped_;
    lastDropReason_ = why;
    if (dropReport_->isActive()) {
        // Within an interval that has already been reported: counted, told later.
        ++unreportedDrops_;
        return;
    }
    // The first drop after a quiet interval is told at once, with its reason.
    qCCritical(lcStatListener).noquote() << "Datagram dropped:" << why;
    dropReport_->start(dropReportInterval_);
}

void StatListener::reportDrops()
{
    if (unreportedDrops_ == 0)
        return; // quiet for a whole interval: the next drop is told at once again
    qCCritical(lcStatListener).noquote()
        << QStringLiteral("Datagrams dropped: %1 more in the last %2 ms (last: %3)")
               .arg(unreportedDrops_)
               .arg(qint64(dropReportInterval_.count()))
               .arg(lastDropReason_);
    unreportedDrops_ = 0;
    // Still flooding, perhaps: keep summing up rather than telling each drop.
    dropReport_->start(dropReportInterval_);
}
