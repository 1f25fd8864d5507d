#pragma once

// GIO's settings and bus calls, looked up the first time a desktop's proxy settings are
// touched rather than when a program linking this library loads. GIO and GObject (with
// libmount, libblkid, libselinux behind them) run constructors and ask thousands of symbol
// searches at load; the app's start does not need them, most runs never do. GLib itself
// (variants, strings) is already loaded by Qt and is called directly.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace tarnfly::sysproxy::detail {

struct Gio {
#define TARNFLY_GIO_FUNCTION(name) decltype(&::name) name = nullptr;
#define TARNFLY_GIO_FUNCTIONS(X)                                                                               \
    X(g_object_unref)                                                                                          \
    X(g_object_get)                                                                                            \
    X(g_type_name)                                                                                             \
    X(g_keyfile_settings_backend_new)                                                                          \
    X(g_settings_backend_get_default)                                                                          \
    X(g_settings_schema_source_get_default)                                                                    \
    X(g_settings_schema_source_lookup)                                                                         \
    X(g_settings_schema_unref)                                                                                 \
    X(g_settings_schema_get_key)                                                                               \
    X(g_settings_schema_key_get_value_type)                                                                    \
    X(g_settings_schema_key_unref)                                                                             \
    X(g_settings_new_full)                                                                                     \
    X(g_settings_sync)                                                                                         \
    X(g_settings_is_writable)                                                                                  \
    X(g_settings_get_user_value)                                                                               \
    X(g_settings_get_value)                                                                                    \
    X(g_settings_set_value)                                                                                    \
    X(g_settings_reset)                                                                                        \
    X(g_dbus_connection_new_for_address_sync)                                                                  \
    X(g_dbus_connection_emit_signal)                                                                           \
    X(g_dbus_connection_flush_sync)                                                                            \
    X(g_dbus_connection_close_sync)
    TARNFLY_GIO_FUNCTIONS(TARNFLY_GIO_FUNCTION)
#undef TARNFLY_GIO_FUNCTION
};

// Every function above from the system's GIO, or nullptr when it or one of them cannot
// be had (then no desktop setting can be read or written). Loaded once, from any thread.
const Gio *gio();

} // namespace tarnfly::sysproxy::detail
