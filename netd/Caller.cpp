/*
 * Examines a caller process through Linux interfaces. One is a pidfd that poll reports readable
 * once the process is gone. The other is the process's cgroup v2 path, turned into the relative
 * path and level that an nft socket cgroupv2 match takes. exemptionOf reads /proc/<pid>/cgroup,
 * finds the cgroup2 mount in /proc/self/mountinfo, requires the group's cgroup.procs to list the
 * caller alone and checks the result with safeCgroupPath.
 */
#include "Caller.h"

#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnfly::netd {

// The syscall returns -1 on failure, for example when no process has this pid.
int openPidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

bool stillRunning(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    // A zero timeout makes this a check rather than a wait; a poll error also reads as not
    // running.
    return ::poll(&p, 1, 0) == 0;
}

namespace {

// The mount point of the cgroup2 hierarchy: `root` itself (unified) or a folder below it
// (hybrid systems mount it at .../unified).
bool cgroup2Mount(const std::string &root, std::string &mount)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // "id parent major:minor root mountpoint options ... - fstype source superoptions"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream fs(line.substr(dash + 3));
        std::string type;
        fs >> type;
        if (type != "cgroup2")
            continue;
        std::istringstream f(line);
        std::string id, parent, dev, mroot, point;
        f >> id >> parent >> dev >> mroot >> point;
        // The prefix test uses root plus a slash, so a mount at /sys/fs/cgroupX does not match a
        // root of /sys/fs/cgroup.
        if (point == root || point.rfind(root + "/", 0) == 0) {
            mount = point;
            return true;
        }
    }
    return false;
}

} // namespace

bool exemptionOf(pid_t pid, Exemption &out, std::string &why, const std::string &cgroupRoot)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line, path;
    while (std::getline(in, line)) {
        // The "0::" entry is the cgroup v2 one; if several appear, the last one wins.
        if (line.rfind("0::", 0) == 0)
            path = line.substr(3);
    }
    if (path.empty()) {
        why = "the caller's control group cannot be read";
        return false;
    }
    if (path == "/") {
        why = "the caller runs in the root control group; it needs a group of its own";
        return false;
    }
    std::string mount;
    if (!cgroup2Mount(cgroupRoot, mount)) {
        why = "no cgroup2 hierarchy is mounted under " + cgroupRoot;
        return false;
    }
    // Every process in the group would be let out unredirected: it must be the caller alone.
    std::ifstream procs(mount + path + "/cgroup.procs");
    if (!procs) {
        why = "the caller's control group cannot be read";
        return false;
    }
    std::string member;
    int members = 0;
    while (std::getline(procs, member)) {
        if (member.empty())
            continue;
        ++members;
        if (member != std::to_string(pid)) {
            why = "the caller's control group holds other processes too";
            return false;
        }
    }
    if (members != 1) {
        why = "the caller is not in its control group";
        return false;
    }
    // Example: root /sys/fs/cgroup, mount /sys/fs/cgroup/unified and path /app.scope give
    // unified/app.scope; with the mount at root itself, they give app.scope.
    std::string relative = mount.substr(cgroupRoot.size());
    if (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    out.path = relative.empty() ? path.substr(1) : relative + path;
    out.level = 0;
    // The level counts slashes that begin a path component: /user.slice/app.scope gives 2.
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/' && i + 1 < path.size())
            ++out.level;
    if (!safeCgroupPath(out.path)) {
        why = "the caller's control group has a name the firewall cannot take";
        return false;
    }
    return true;
}

} // namespace tarnfly::netd
