#include "platform/linux/TunnelProcess.h"

#include "tarnfly/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnfly::base::platform::linux_ {

using Json = nlohmann::json;

const QString TunnelProcess::kReadyFileName = QStringLiteral("tunnel.ready");

namespace {
constexpr qint64 kLogRotateBytes = 1024 * 1024;

// The tunnel writes its reports on standard output, buffered, and the reason it stops on
// standard error at once: in the log a report can follow the reason. These are its
// reports, never a reason.
bool isProgressReport(const QString &line)
{
    static const QRegularExpression report(QStringLiteral(
        R"(^(rule file .*: \d+ rules \(|system proxy \(|signal \d+, stopping|listening on ))"));
    return report.match(line).hasMatch();
}
} // namespace

namespace {

int openPidfd(qint64 pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

} // namespace

std::optional<quint64> TunnelProcess::processStartTime(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // fields[0] is the state (field 3 of the line), fields[19] the start time (field 22).
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x")
        return std::nullopt;
    bool ok = false;
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return start;
}

bool TunnelProcess::runsTunnel(qint64 pid, const QString &program, const QString &container)
{
    if (pid <= 0 || program.isEmpty() || container.isEmpty())
        return false;
    // The kernel's own record of what the process executes, symbolic links resolved.
    // A tunnel whose program was replaced on disk since (an update) shows the old path
    // with " (deleted)": still our tunnel, and the one to stop.
    QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (exe.endsWith(QLatin1String(" (deleted)")))
        exe.chop(10);
    const QFileInfo expected(program);
    const QString wanted = expected.canonicalFilePath().isEmpty() ? QDir::cleanPath(expected.absoluteFilePath())
                                                                  : expected.canonicalFilePath();
    if (exe.isEmpty() || exe != wanted)
        return false;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    // The arguments as started: "<program>\0<container>\0", nothing more.
    QList<QByteArray> args = cmdline.read(64 * 1024).split('\0');
    if (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    return args.size() == 2 && args[1] == QFile::encodeName(container);
}

TunnelProcess::TunnelProcess(Setup setup, QObject *parent) : TunnelConnection(parent), setup_(std::move(setup))
{
    readyTimer_.setInterval(100);
    connect(&readyTimer_, &QTimer::timeout, this, &TunnelProcess::checkReady);
    readyDeadline_.setSingleShot(true);
    readyDeadline_.setInterval(30000);
    connect(&readyDeadline_, &QTimer::timeout, this, [this] {
        if (pid_ <= 0 || status_.load() != TunnelStatus::Connecting)
            return;
        failure_ = QStringLiteral("the tunnel did not report ready within %1 ms").arg(readyDeadline_.interval());
        log(QStringLiteral("Error: the tunnel (pid %1) did not report ready within %2 ms; stopping it")
                .arg(pid_)
                .arg(readyDeadline_.interval()));
        stopVPNTunnel();
    });
    // Only needed where the kernel has no process descriptors; cheap enough to keep.
    aliveTimer_.setInterval(1000);
    connect(&aliveTimer_, &QTimer::timeout, this, &TunnelProcess::checkAlive);
    killTimer_.setSingleShot(true);
    connect(&killTimer_, &QTimer::timeout, this, [this] {
        if (pid_ > 0 && processStartTime(pid_) == startTime_) {
            log(QStringLiteral("Error: the tunnel (pid %1) did not stop within %2 ms; killing it")
                    .arg(pid_)
                    .arg(stopTimeoutMs_));
            ::kill(pid_t(pid_), SIGKILL);
        }
    });
    adopt();
}

TunnelProcess::~TunnelProcess()
{
    exitNotifier_.reset();
    if (pidfd_ >= 0)
        ::close(pidfd_);
}

void TunnelProcess::log(const QString &line) const
{
    if (setup_.log)
        setup_.log->write(line);
}

QString TunnelProcess::readyFile() const
{
    return container_.isEmpty() ? QString() : QDir(container_).filePath(kReadyFileName);
}

void TunnelProcess::setStatus(qint64 status)
{
    status_.store(status);
    // Posted, never emitted inside the caller: the manager registers its observation
    // asynchronously right before it starts the tunnel and must not miss this.
    QPointer<TunnelProcess> self(this);
    postToMainThread([self] {
        if (self)
            emit self->statusDidChange();
    });
}

void TunnelProcess::adopt()
{
    // The record is a few lines of JSON; anything far larger is not one of ours.
    constexpr qint64 kMaxStateBytes = 64 * 1024;
    const std::optional<QByteArray> read = tarnfly::readSmallFile(setup_.stateFile, kMaxStateBytes);
    if (!read) {
        // No tunnel was recorded; a tunnel killed before its host recorded it may still
        // have left the desktop pointing at it.
        if (setup_.noTunnel)
            setup_.noTunnel();
        return;
    }
    const QByteArray &bytes = *read;
    const Json state = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    qint64 pid = 0;
    quint64 start = 0;
    QString container;
    if (state.is_object() && state.value("pid", Json()).is_number_integer()
        && state.value("start_time", Json()).is_number_unsigned() && state.value("container", Json()).is_string()) {
        pid = state["pid"].get<qint64>();
        start = state["start_time"].get<quint64>();
        container = QString::fromStdString(state["container"].get<std::string>());
    }
    // A pid alone may have been reused by an unrelated process since; the start time
    // tells them apart. The file itself may have been written by someone else to make us
    // signal a process of their choosing: only a process that runs the tunnel program on
    // that container is taken for the tunnel.
    const QString program = setup_.program ? setup_.program() : QString();
    if (pid <= 0 || processStartTime(pid) != start || !runsTunnel(pid, program, container)) {
        log(QStringLiteral("removing the stale tunnel state %1").arg(setup_.stateFile));
        QFile::remove(setup_.stateFile);
        // The ended tunnel's ready report goes too, but only in our own container: the
        // file may name any folder.
        const auto ours = setup_.container ? setup_.container() : std::nullopt;
        if (!container.isEmpty() && ours && QDir(container) == QDir(*ours))
            QFile::remove(QDir(container).filePath(kReadyFileName));
        // Host and tunnel both ended without cleaning up (a crash, a power loss): nothing
        // of ours runs now.
        if (setup_.noTunnel)
            setup_.noTunnel();
        return;
    }
    pid_ = pid;
    startTime_ = start;
    container_ = container;
    status_.store(TunnelStatus::Connecting);
    track();
    checkReady();
}

QString TunnelProcess::startVPNTunnel()
{
    if (pid_ > 0)
        return QStringLiteral("the tunnel is already running");
    failure_.clear();
    auto refuse = [this](const QString &why) {
        failure_ = why;
        log(QStringLiteral("Error: %1").arg(why));
        // Announce the unchanged status, so whoever waits for the tunnel hears it ended.
        setStatus(TunnelStatus::Disconnected);
        return why;
    };
    const auto container = setup_.container ? setup_.container() : std::nullopt;
    if (!container)
        return refuse(QStringLiteral("no application-group container for the tunnel"));
    const QString program = setup_.program ? setup_.program() : QString();
    const QFileInfo info(program);
    if (program.isEmpty() || !info.isFile() || !info.isExecutable())
        return refuse(QStringLiteral("tunnel program not found or not executable: %1").arg(program));

    container_ = *container;
    QFile::remove(readyFile());
    QDir().mkpath(QFileInfo(setup_.logFile).absolutePath());
    // The tunnel's output is appended run after run; one older generation is kept so
    // the log cannot grow without end.
    if (QFileInfo(setup_.logFile).size() > kLogRotateBytes) {
        const QString older = setup_.logFile + QStringLiteral(".1");
        QFile::remove(older);
        QFile::rename(setup_.logFile, older);
    }

    logStart_ = QFileInfo(setup_.logFile).size();
    QProcess process;
    process.setProgram(info.absoluteFilePath());
    process.setArguments({container_});
    // Whole-machine routing lets the tunnel's own sockets out by its control group, which
    // must hold the tunnel alone: a scope of its own in the user's service manager
    // (systemd-run execs the program in place, so the process id stays the tunnel's).
    // Only where the user's service manager runs (its socket in the runtime folder);
    // elsewhere the tunnel starts as it is and the helper says why it cannot route.
    const QString systemdRun = QStandardPaths::findExecutable(QStringLiteral("systemd-run"));
    const bool userManager =
        QFile::exists(QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(QStringLiteral("systemd/private")));
    if (QFile::exists(QDir(container_).filePath(QStringLiteral("whole-machine"))) && !systemdRun.isEmpty() && userManager) {
        process.setProgram(systemdRun);
        process.setArguments({QStringLiteral("--user"), QStringLiteral("--scope"), QStringLiteral("--quiet"),
                              QStringLiteral("--collect"), QStringLiteral("--"), info.absoluteFilePath(), container_});
    }
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(setup_.logFile, QIODevice::Append);
    process.setStandardErrorFile(setup_.logFile, QIODevice::Append);
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0)
        return refuse(QStringLiteral("cannot start the tunnel program %1: %2").arg(program, process.errorString()));

    pid_ = pid;
    const auto start = processStartTime(pid);
    startTime_ = start.value_or(0);
    const Json state = {{"pid", pid}, {"start_time", startTime_}, {"container", container_.toStdString()}};
    QDir().mkpath(QFileInfo(setup_.stateFile).absolutePath());
    const QString error = tarnfly::writeFileAtomically(setup_.stateFile, QByteArray::fromStdString(state.dump()));
    if (!error.isEmpty())
        log(QStringLiteral("Error: cannot record the tunnel state: %1").arg(error));
    setStatus(TunnelStatus::Connecting);
    if (!start) {
        // Gone before we could look at it.
        processGone();
        return {};
    }
    track();
    return {};
}

void TunnelProcess::track()
{
    pidfd_ = openPidfd(pid_);
    if (pidfd_ >= 0) {
        // Readable once the process has exited, whoever its parent is.
        exitNotifier_ = std::make_unique<QSocketNotifier>(qintptr(pidfd_), QSocketNotifier::Read);
        connect(exitNotifier_.get(), &QSocketNotifier::activated, this, &TunnelProcess::processGone);
    }
    aliveTimer_.start();
    if (status_.load() == TunnelStatus::Connecting) {
        readyTimer_.start();
        readyDeadline_.start();
    }
}

void TunnelProcess::checkAlive()
{
    if (pid_ > 0 && processStartTime(pid_) != startTime_)
        processGone();
}

void TunnelProcess::checkReady()
{
    if (pid_ <= 0 || status_.load() != TunnelStatus::Connecting)
        return;
    QFile file(readyFile());
    if (!file.open(QIODevice::ReadOnly))
        return;
    bool ok = false;
    // The first line; later lines carry other facts of the run.
    const qint64 reported = file.readLine(64).trimmed().toLongLong(&ok);
    if (!ok || reported != pid_)
        return; // a leftover of another run, or not ours
    readyTimer_.stop();
    readyDeadline_.stop();
    setStatus(TunnelStatus::Connected);
}

std::optional<quint16> TunnelProcess::statSourcePort() const
{
    if (pid_ <= 0 || status_.load() != TunnelStatus::Connected)
        return std::nullopt;
    QFile file(readyFile());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Only the report of this run: its first line is our tunnel's process id.
    const QList<QByteArray> lines = file.read(256).split('\n');
    bool ok = false;
    if (lines.isEmpty() || lines.first().trimmed().toLongLong(&ok) != pid_ || !ok)
        return std::nullopt;
    for (const QByteArray &line : lines) {
        if (!line.startsWith("stat_port "))
            continue;
        const uint port = line.mid(10).trimmed().toUInt(&ok);
        if (ok && port > 0 && port < 65536)
            return quint16(port);
    }
    return std::nullopt;
}

void TunnelProcess::processGone()
{
    if (pid_ <= 0)
        return;
    exitNotifier_.reset();
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
    readyTimer_.stop();
    readyDeadline_.stop();
    aliveTimer_.stop();
    killTimer_.stop();
    log(QStringLiteral("the tunnel (pid %1) has ended").arg(pid_));
    // Ended on its own before it was ready: a start it refused. It says why on its last
    // line of this run in the log.
    if (status_.load() == TunnelStatus::Connecting && failure_.isEmpty()) {
        QFile file(setup_.logFile);
        QString why;
        if (file.open(QIODevice::ReadOnly) && file.seek(std::max<qint64>(logStart_, file.size() - 64 * 1024))) {
            const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            for (const QString &line : lines)
                if (line.startsWith(QLatin1String("tarnfly-tunnel: ")) && !isProgressReport(line.mid(16)))
                    why = line.mid(16).trimmed();
        }
        failure_ = why.isEmpty() ? QStringLiteral("the tunnel ended before it was ready") : why;
    }
    QFile::remove(readyFile());
    QFile::remove(setup_.stateFile);
    pid_ = 0;
    startTime_ = 0;
    if (setup_.noTunnel)
        setup_.noTunnel();
    setStatus(TunnelStatus::Disconnected);
}

void TunnelProcess::stopVPNTunnel()
{
    if (pid_ <= 0)
        return;
    // The tunnel may have ended a moment ago, before its exit was noticed, and its pid
    // gone to another process: that one must not get the signal.
    if (processStartTime(pid_) != startTime_) {
        processGone();
        return;
    }
    if (status_.load() != TunnelStatus::Disconnecting) {
        readyTimer_.stop();
        readyDeadline_.stop();
        setStatus(TunnelStatus::Disconnecting);
        ::kill(pid_t(pid_), SIGTERM);
        killTimer_.start(stopTimeoutMs_);
    }
}

} // namespace tarnfly::base::platform::linux_
