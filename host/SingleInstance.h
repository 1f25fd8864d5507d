#pragma once

// One app per user session. The first start holds a lock file in the user's runtime folder
// for as long as it runs and listens on a local socket beside it; a later start finds the
// lock taken, asks the first over the socket to bring its window forward and ends. A lock
// (not the socket alone) decides who is first: a socket left behind by a killed app would
// otherwise turn every later start away, and two starts at the same moment could both
// believe they were first.
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <memory>

namespace tarnfly::host {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Role { First, Forwarded, NoAnswer, Failed };

    // `folder`: private to the user (made 0700 when missing).
    explicit SingleInstance(QString folder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and listens (First), or hands the request to the running app and
    // waits for its answer up to `timeoutMs` (Forwarded). NoAnswer: another app holds the
    // lock but did not answer in time (error() says so). Failed: the folder or the lock
    // file cannot be had; the caller starts as a lone app, which is better than none.
    Role claim(int timeoutMs = 5000);
    QString error() const { return error_; }

    // The user's runtime folder for this: $XDG_RUNTIME_DIR/tarnfly.
    static QString defaultFolder();

Q_SIGNALS:
    // Another start asked for the window.
    void activationRequested();

private:
    QString folder_;
    QString error_;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace tarnfly::host
