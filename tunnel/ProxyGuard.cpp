// tarnfly-proxy-guard <pidfd> <state>
//
// Puts the desktop's proxy back when the tunnel that set it ends in a way it cannot act on
// itself (SIGKILL, a crash, the out-of-memory killer), without waiting for the app to be
// started again: meanwhile every browser would go to a port nobody listens on.
//
// The tunnel starts it right after pointing the desktop at itself, handing over a pidfd of
// its own process as descriptor <pidfd> (an inherited descriptor, so there is no window in
// which the number could name another process), and <state>, the identity of the state file
// it has just written ("<device>:<inode>:<seconds>:<nanoseconds>" of its modification). The
// guard waits for the descriptor to become readable (the tunnel has exited, however) and then
// restores, but only while the state file is still the one that tunnel wrote: a tunnel that
// ended cleanly has already put everything back and removed it, and a newer tunnel that took
// over has written its own. The identity comes from the tunnel, not from a look of the
// guard's own, which might come only after a newer tunnel has written.
// It holds nothing else of the tunnel's and lives in a session of its own.
#include "StateIdentity.h"
#include "tarnfly/SystemProxy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Only the pidfd and the standard descriptors stay: whatever else slipped through from
// the tunnel (a listening socket without close-on-exec) would otherwise outlive it here
// and keep its port taken.
void closeOthers(int keep)
{
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? int(max) : 65536); ++fd)
        if (fd != keep)
            ::close(fd);
}

void say(const std::string &line)
{
    std::printf("tarnfly-proxy-guard: %s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnfly-proxy-guard <pidfd> <state>\n");
        return 2;
    }
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || parsed < 3 || parsed > 65535) {
        std::fprintf(stderr, "tarnfly-proxy-guard: not a descriptor: %s\n", argv[1]);
        return 2;
    }
    const int pidfd = int(parsed);
    closeOthers(pidfd);

    const auto env = tarnfly::sysproxy::Environment::fromProcess();
    // What the tunnel wrote just before starting us.
    const std::string written = argv[2];

    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, -1);
        if (n > 0)
            break;
        if (n < 0 && errno != EINTR) {
            say(std::string("cannot watch the tunnel: ") + std::strerror(errno));
            return 1;
        }
    }
    ::close(pidfd);

    const std::string now = tarnfly::tunnel::stateFileIdentity(env.stateFile);
    if (now.empty() || now != written)
        return 0; // put back by the tunnel itself, or another tunnel's now
    const auto outcome = tarnfly::sysproxy::restore(env);
    const std::string desktop = tarnfly::sysproxy::desktopName(outcome.desktop);
    if (!outcome.error.empty()) {
        say("the desktop's proxy settings (" + desktop + ") cannot be put back: " + outcome.error);
        return 1;
    }
    if (outcome.changed)
        say("the tunnel ended without putting the desktop's proxy settings (" + desktop + ") back; put back");
    return 0;
}
