#include "Gio.h"

#include <dlfcn.h>

namespace tarnfly::sysproxy::detail {

namespace {

const Gio *load()
{
    // Never closed: settings objects may outlive any one caller. GObject comes with GIO and
    // is searched through the same handle.
    void *lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return nullptr;
    static Gio g;
    bool all = true;
#define TARNFLY_GIO_RESOLVE(name)                                                                              \
    g.name = reinterpret_cast<decltype(g.name)>(::dlsym(lib, #name));                                          \
    all = all && g.name != nullptr;
    TARNFLY_GIO_FUNCTIONS(TARNFLY_GIO_RESOLVE)
#undef TARNFLY_GIO_RESOLVE
    return all ? &g : nullptr;
}

} // namespace

const Gio *gio()
{
    static const Gio *const loaded = load();
    return loaded;
}

} // namespace tarnfly::sysproxy::detail
