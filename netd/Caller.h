#pragma once

// What the helper learns about the process it serves: a pidfd that becomes readable when
// the process ends (however it ends), and its control group, which must hold that process
// alone, because the firewall lets that group's sockets out unredirected.

#include "Ruleset.h"

#include <string>
#include <sys/types.h>

namespace tarnfly::netd {

// A pidfd for `pid`, or -1.
int openPidfd(pid_t pid);
// True while the process of `pidfd` runs.
bool stillRunning(int pidfd);

// The control group of `pid` as an nft exemption. False with the reason when it cannot be
// used: no cgroup2 hierarchy under /sys/fs/cgroup, the root group, or a group that holds
// other processes too (they would go around the tunnel). `cgroupRoot` is where the
// hierarchy is looked for (/sys/fs/cgroup outside tests).
bool exemptionOf(pid_t pid, Exemption &out, std::string &why, const std::string &cgroupRoot = "/sys/fs/cgroup");

} // namespace tarnfly::netd
