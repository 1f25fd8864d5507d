/*
 * Decides whether this process is the session's first app with an exclusive, non-blocking flock on
 * a lock file in a private folder. The winner keeps the descriptor open and answers a one-line
 * "show" on a local socket with "shown", after emitting activationRequested. A loser closes its
 * descriptor and retries the socket until the deadline. It counts as Forwarded only on the exact
 * "shown" reply. The lock lasts until lockFd_ is closed, in the destructor or at process exit.
 */
#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnfly::host {

namespace {

const QByteArray kShow = QByteArrayLiteral("show\n");
const QByteArray kShown = QByteArrayLiteral("shown\n");

} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent) : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

QString SingleInstance::defaultFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)).filePath(QStringLiteral("tarnfly"));
}

SingleInstance::Role SingleInstance::claim(int timeoutMs)
{
    // chmod also runs when the folder already existed, so a folder that was already there is
    // narrowed to its owner as well.
    if (!QDir().mkpath(folder_) || ::chmod(QFile::encodeName(folder_).constData(), 0700) != 0) {
        error_ = QStringLiteral("cannot use the folder %1").arg(folder_);
        return Role::Failed;
    }
    const QString lockPath = QDir(folder_).filePath(QStringLiteral("instance.lock"));
    const QString socketPath = QDir(folder_).filePath(QStringLiteral("instance.sock"));
    // O_NOFOLLOW refuses a symlink at the lock path; O_CLOEXEC keeps programs started later from
    // inheriting the descriptor, and with it the lock.
    lockFd_ = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        error_ = QStringLiteral("cannot open %1: %2").arg(lockPath, QString::fromLocal8Bit(std::strerror(errno)));
        return Role::Failed;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
        // Ours for as long as this process lives; whatever socket is there is a leftover.
        QLocalServer::removeServer(socketPath);
        server_ = std::make_unique<QLocalServer>();
        // Only this user may connect.
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server_->listen(socketPath)) {
            error_ = QStringLiteral("cannot listen on %1: %2").arg(socketPath, server_->errorString());
            server_.reset();
            // Still the only app: the lock is held, later starts wait for the socket and
            // then start on their own.
            return Role::First;
        }
        connect(server_.get(), &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *peer = server_->nextPendingConnection()) {
                connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                    // One short line; anything longer is not a start of ours.
                    if (peer->bytesAvailable() > 64) {
                        peer->abort();
                        return;
                    }
                    if (!peer->canReadLine())
                        return;
                    // Any line other than exactly "show\n" gets no answer, and the connection is
                    // closed.
                    if (peer->readLine(64) == kShow) {
                        emit activationRequested();
                        peer->write(kShown);
                        peer->flush();
                    }
                    peer->disconnectFromServer();
                });
            }
        });
        return Role::First;
    }
    ::close(lockFd_);
    // Set to -1 so the destructor does not close a descriptor this object no longer owns.
    lockFd_ = -1;

    // Another app runs; it may still be on its way to listening.
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        // remainingTime can reach 0, or report -1 when there is no deadline; qMax keeps every wait
        // at 1 ms or more and never unbounded.
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) {
            socket.write(kShow);
            socket.flush();
            QByteArray answer;
            while (!deadline.hasExpired() && !answer.contains('\n') &&
                   (socket.bytesAvailable() > 0 || socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))))
                answer += socket.read(64);
            if (answer == kShown)
                return Role::Forwarded;
            // A connection that answers anything else, or nothing before the deadline, ends the
            // retries with NoAnswer.
            break;
        }
        // When there is no listener yet, this retries every 50 ms until the deadline.
        QThread::msleep(50);
    }
    error_ = QStringLiteral("another Tarnfly Speed holds %1 but does not answer on %2").arg(lockPath, socketPath);
    return Role::NoAnswer;
}

} // namespace tarnfly::host
