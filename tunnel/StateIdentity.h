#pragma once

// The identity of the desktop-proxy state file as the tunnel wrote it: device, inode and the
// modification time to the nanosecond, "<dev>:<ino>:<sec>:<nsec>"; empty when there is no
// such file. The tunnel hands it to tarnfly-proxy-guard, which restores only while the file
// still has it (so never over a newer tunnel's).
#include <string>
#include <sys/stat.h>

namespace tarnfly::tunnel {

inline std::string stateFileIdentity(const std::string &path)
{
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0)
        return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" +
           std::to_string(st.st_mtim.tv_nsec);
}

} // namespace tarnfly::tunnel
