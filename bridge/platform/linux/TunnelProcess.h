#pragma once

// The Linux connection: the packet-tunnel program, run detached from the host and
// supervised by it. Like a system VPN the tunnel belongs to the user's session, not to
// the window: it outlives the host, and a host started later finds it again.
//
// Contract with the tunnel program (the real `tarnfly-tunnel` implements the same):
//   * It is started as `<program> <container>`, where <container> is the application
//     group's folder holding "ssr.json" and "ssr.acl". Its standard input is /dev/null;
//     its standard output and error are appended to "tunnel.log" in the runtime folder.
//     It runs in a session of its own.
//   * When it is ready to carry traffic it reports so by creating
//     "<container>/tunnel.ready" holding its process id in decimal on the first line,
//     written to a temporary name and renamed, so the file is never seen half written.
//     Until then the connection is Connecting; afterwards Connected. A second line
//     "stat_port <port>" names the source port of its statistics datagrams; the app takes
//     figures from that port only.
//   * A tunnel that has not reported ready 30 s (by default) after its start is stopped
//     as below, so a hung start never leaves the link "opening" for ever.
//   * It stops cleanly on SIGTERM. A tunnel that has not exited 5 s after SIGTERM
//     (by default) is sent SIGKILL.
//   * However it ends (stopped, failed, crashed), the connection becomes Disconnected
//     and the host removes "tunnel.ready".
//
// The host keeps "tunnel.state" (process id, the kernel's start time of that process,
// the container) in the user's runtime folder. A host that starts later adopts the
// tunnel when that process still runs and is the tunnel program started on that
// container (/proc/<pid>/exe and cmdline); otherwise it removes the stale file.

#include "platform/Platform.h"

#include <QSocketNotifier>
#include <QTimer>

#include <memory>

namespace tarnfly::base::platform::linux_ {

class TARNFLY_BASE_EXPORT TunnelProcess final : public TunnelConnection {
    Q_OBJECT
public:
    struct Setup {
        QString stateFile;                             // "<runtime>/tarnfly/tunnel.state"
        QString logFile;                               // "<runtime>/tarnfly/tunnel.log"
        std::function<std::optional<QString>()> container;
        std::function<QString()> program;              // path of the tunnel program
        SystemLog *log = nullptr;
        // Called whenever it is certain that no tunnel of ours runs: at construction when
        // there was none to adopt, and each time one ends. What the tunnel changed outside
        // itself and could not put back (killed, crashed) is put back here.
        std::function<void()> noTunnel;
    };

    static const QString kReadyFileName; // "tunnel.ready"

    explicit TunnelProcess(Setup setup, QObject *parent = nullptr);
    // Leaves a running tunnel running: it is the user's connection, not this object's.
    ~TunnelProcess() override;

    qint64 status() const override { return status_.load(); }
    QString startVPNTunnel() override;
    void stopVPNTunnel() override;
    // A tunnel that ended before it was ready said why as its last "tarnfly-tunnel: "
    // line in the log; a start refused here, or a tunnel that never got ready, says so.
    QString failure() const override { return failure_; }
    // From the "stat_port <n>" line of the ready file of the tunnel this object runs.
    std::optional<quint16> statSourcePort() const override;

    // The tunnel's process id, 0 when none.
    qint64 processId() const { return pid_; }
    void setStopTimeout(int ms) { stopTimeoutMs_ = ms; }
    void setReadyTimeout(int ms) { readyDeadline_.setInterval(ms); }

    // The kernel's start time of a live (not zombie) process; none when it is gone.
    static std::optional<quint64> processStartTime(qint64 pid);
    // Whether the process executes `program` with `container` as its only argument, as
    // a tunnel we started does.
    static bool runsTunnel(qint64 pid, const QString &program, const QString &container);

private:
    void adopt();
    void track();
    void checkAlive();
    void checkReady();
    void processGone();
    void setStatus(qint64 status);
    void log(const QString &line) const;
    QString readyFile() const;

    Setup setup_;
    std::atomic<qint64> status_{TunnelStatus::Disconnected};
    qint64 pid_ = 0;
    quint64 startTime_ = 0;
    QString container_;
    QString failure_;
    qint64 logStart_ = 0; // where this run's lines begin in the log
    int pidfd_ = -1;
    std::unique_ptr<QSocketNotifier> exitNotifier_;
    QTimer readyTimer_;
    QTimer readyDeadline_;
    QTimer aliveTimer_;
    QTimer killTimer_;
    int stopTimeoutMs_ = 5000;
};

} // namespace tarnfly::base::platform::linux_
