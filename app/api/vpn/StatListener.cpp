#include "api/vpn/StatListener.h"

#include "tarnfly/Log.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

Q_LOGGING_CATEGORY(lcStatListener, "app.statlistener")

namespace {
// The tunnel may send in bursts and the UI thread may be busy drawing for a while; a
// larger kernel buffer keeps those samples instead of dropping them. The kernel caps
// the request at its own maximum.
constexpr int kReceiveBufferBytes = 1 << 20;
} // namespace

StatListener::StatListener(Callback callback, QObject *parent)
    : QObject(parent), callback_(std::move(callback)), socket_(new QUdpSocket(this))
{
    connect(socket_, &QUdpSocket::readyRead, this, &StatListener::readPending);
}

StatListener::~StatListener() = default;

bool StatListener::listen(const QHostAddress &address, quint16 port)
{
    // Not shared: a second process on the same port would otherwise take part of the
    // samples silently; this way its bind fails and says so.
    if (!socket_->bind(address, port, QAbstractSocket::DontShareAddress)) {
        qCCritical(lcStatListener).noquote()
            << "Datagram socket bind failed on" << QStringLiteral("%1:%2").arg(address.toString()).arg(port)
            << socket_->errorString();
        return false;
    }
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);
    qCDebug(lcStatListener).noquote() << "Datagram socket ready to receive";
    qCDebug(lcStatListener).noquote()
        << QStringLiteral("%1:%2").arg(socket_->localAddress().toString()).arg(socket_->localPort());
    return true;
}

quint16 StatListener::localPort() const { return socket_->localPort(); }

void StatListener::readPending()
{
    // Take every datagram that is waiting, not just one: under a burst, reading one per
    // notification lets the kernel buffer fill up and drop samples.
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        if (!datagram.isValid())
            break;
        const Result<Statdata> sample = decodeStatDatagram(datagram.data());
        if (!sample) {
            ++dropped_;
            qCCritical(lcStatListener).noquote() << "Datagram dropped:" << sample.error();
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
}
