// The process-wide instances on this system's backend. This is the one place that names
// a backend; the core (VPNManager, GlobalConfig, the seam) never does, so it builds and is
// tested without any.
#include "platform/Platform.h"
#include "tarnfly/base/GlobalConfig.h"
#include "tarnfly/base/VPNManager.h"

#if defined(Q_OS_LINUX)
#include "platform/linux/LinuxPlatform.h"
#else
#error "No tunnel platform backend for this system yet"
#endif

#include <mutex>

namespace tarnfly::base {

namespace platform {
namespace {
std::mutex g_platformMutex;
std::shared_ptr<Platform> g_platform;
} // namespace

std::shared_ptr<Platform> Platform::current()
{
    std::lock_guard lock(g_platformMutex);
    if (!g_platform) {
#if defined(Q_OS_LINUX)
        g_platform = std::make_shared<linux_::LinuxPlatform>();
#endif
    }
    return g_platform;
}

void Platform::setCurrent(std::shared_ptr<Platform> platform)
{
    std::lock_guard lock(g_platformMutex);
    g_platform = std::move(platform);
}
} // namespace platform

using platform::Platform;
using platform::RunOnce;

VPNManager *VPNManager::shareManager()
{
    static RunOnce once;
    static VPNManager *instance = nullptr;
    std::call_once(once, [] { instance = new VPNManager(Platform::current()); });
    return instance;
}

GlobalConfig *GlobalConfig::shared()
{
    static RunOnce once;
    static GlobalConfig *instance = nullptr;
    std::call_once(once, [] { instance = new GlobalConfig(Platform::current()); });
    return instance;
}

std::optional<QUrl> GlobalConfig::sharedUrl()
{
    const auto path = Platform::current()->groupContainer().containerPath(sharedGroupIdentifier());
    if (!path)
        return std::nullopt;
    return QUrl::fromLocalFile(*path);
}

} // namespace tarnfly::base
