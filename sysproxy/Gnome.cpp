// The GNOME family's proxy: the org.gnome.system.proxy settings (and its http, https and
// socks children), through GSettings on whatever back end the session uses (dconf on a
// desktop).
#include "Detail.h"

#include "Gio.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include <algorithm>

namespace tarnfly::sysproxy::detail {

namespace {

constexpr const char *kSchema = "org.gnome.system.proxy";

// The keys we set, each in the part (root, http, https, socks) that holds it. The PAC
// address is emptied too: a program that reads it whatever the mode would otherwise
// bypass us.
struct Key {
    int part;
    const char *name;
    const char *savedAs;
};
constexpr const char *kParts[] = {"", ".http", ".https", ".socks"};
constexpr Key kKeys[] = {
    {0, "mode", "mode"},          {0, "autoconfig-url", "autoconfig-url"}, {0, "ignore-hosts", "ignore-hosts"},
    {1, "host", "http/host"},     {1, "port", "http/port"},                {2, "host", "https/host"},
    {2, "port", "https/port"},    {3, "host", "socks/host"},               {3, "port", "socks/port"},
};

struct Unref {
    void operator()(gpointer p) const { gio()->g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The four settings objects on one back end.
struct Session {
    std::unique_ptr<GSettingsBackend, Unref> backend;
    std::unique_ptr<GSettings, Unref> parts[4];
    std::string error;

    explicit Session(const Environment &env)
    {
        if (!gio()) {
            error = "GIO (libgio-2.0) cannot be loaded";
            return;
        }
        // The key-file back end keeps the whole file in memory and writes all of it back,
        // learning of other processes' writes only from a main loop we may not run; one of
        // our own per operation reads the file as it is now. dconf reads through to its
        // database and needs no such care.
        const char *chosen = std::getenv("GSETTINGS_BACKEND");
        if (chosen && std::strcmp(chosen, "keyfile") == 0) {
            const std::string file = env.configHome + "/glib-2.0/settings/keyfile";
            backend.reset(gio()->g_keyfile_settings_backend_new(file.c_str(), "/", nullptr));
        }
        if (!backend && !checkDefaultBackend())
            return;
        GSettingsSchemaSource *source = gio()->g_settings_schema_source_get_default();
        for (int i = 0; i < 4; ++i) {
            const std::string id = std::string(kSchema) + kParts[i];
            GSettingsSchema *schema = source ? gio()->g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr;
            if (!schema) {
                error = "the settings schema " + id + " is not installed";
                return;
            }
            parts[i].reset(gio()->g_settings_new_full(schema, backend.get(), nullptr));
            gio()->g_settings_schema_unref(schema);
        }
    }

    // Whether the session's own store is what this process reads and writes. A back end
    // that keeps values only in this process would let the tunnel "set" a proxy nobody
    // sees. dconf reads its database from this process's config folder but writes through
    // the session's service: a process started with another XDG_CONFIG_HOME (the demo does)
    // would save and compare values that are not the desktop's, and could never put the
    // desktop back. Both are refused before anything changes.
    bool checkDefaultBackend()
    {
        std::unique_ptr<GSettingsBackend, Unref> chosen(gio()->g_settings_backend_get_default());
        const std::string type = chosen ? gio()->g_type_name(G_OBJECT_TYPE(chosen.get())) : "";
        if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend" || type.empty()) {
            error = "the desktop's settings are not stored by this session (GSettings back end: " + type + ")";
            return false;
        }
        if (type == "DConfSettingsBackend") {
            const std::string database = std::string(g_get_user_config_dir()) + "/dconf/user";
            if (::access(database.c_str(), F_OK) != 0) {
                error = "the desktop's settings database " + database + " is not in this process's config folder";
                return false;
            }
        }
        return true;
    }

    GSettings *at(const Key &k) const { return parts[k.part].get(); }

    const GVariantType *typeOf(const Key &k) const
    {
        GSettingsSchema *schema = nullptr;
        gio()->g_object_get(at(k), "settings-schema", &schema, nullptr);
        GSettingsSchemaKey *key = gio()->g_settings_schema_get_key(schema, k.name);
        const GVariantType *type = gio()->g_settings_schema_key_get_value_type(key);
        gio()->g_settings_schema_key_unref(key);
        gio()->g_settings_schema_unref(schema);
        return type; // owned by the schema, which the settings object keeps alive
    }

    // Waits until every write has reached the back end's store.
    void sync() const
    {
        if (!backend)
            gio()->g_settings_sync();
    }
};

// Our value of each key, in kKeys' order.
std::vector<Variant> ours(const std::string &host, uint16_t port)
{
    std::vector<const char *> hosts;
    for (const auto &h : bypassList())
        hosts.push_back(h.c_str());
    std::vector<Variant> v;
    v.emplace_back(g_variant_ref_sink(g_variant_new_string("manual")));
    v.emplace_back(g_variant_ref_sink(g_variant_new_string("")));
    v.emplace_back(g_variant_ref_sink(g_variant_new_strv(hosts.data(), gssize(hosts.size()))));
    for (int i = 0; i < 3; ++i) {
        v.emplace_back(g_variant_ref_sink(g_variant_new_string(host.c_str())));
        v.emplace_back(g_variant_ref_sink(g_variant_new_int32(port)));
    }
    return v;
}

bool writable(const Session &s, const Key &k) { return gio()->g_settings_is_writable(s.at(k), k.name); }

} // namespace

bool gnomeInstalled()
{
    if (!gio())
        return false;
    GSettingsSchemaSource *source = gio()->g_settings_schema_source_get_default();
    GSettingsSchema *schema = source ? gio()->g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (schema)
        gio()->g_settings_schema_unref(schema);
    return schema != nullptr;
}

std::string gnomeSave(const Environment &env, Json &saved)
{
    Session s(env);
    if (!s.error.empty())
        return s.error;
    for (const Key &k : kKeys) {
        // Only what the user set: a key left at its default is reset, not written, on the
        // way back, so a later change of the default still reaches the user.
        Variant value(gio()->g_settings_get_user_value(s.at(k), k.name));
        if (!value) {
            saved[k.savedAs] = nullptr;
            continue;
        }
        gchar *text = g_variant_print(value.get(), FALSE);
        saved[k.savedAs] = text;
        g_free(text);
    }
    return {};
}

std::string gnomeSet(const Environment &env, const std::string &host, uint16_t port)
{
    Session s(env);
    if (!s.error.empty())
        return s.error;
    const auto values = ours(host, port);
    std::string error;
    // The mode last: programs switch to the proxy only once everything it needs is there.
    for (size_t i = 1; i <= std::size(kKeys); ++i) {
        const size_t at = i % std::size(kKeys); // mode, index 0, comes last
        const Key &k = kKeys[at];
        if (!writable(s, k) || !gio()->g_settings_set_value(s.at(k), k.name, values[at].get()))
            error = std::string("cannot set the proxy setting ") + k.savedAs;
    }
    s.sync();
    return error;
}

std::string gnomeRestore(const Environment &env, const Json &saved, const std::string &host, uint16_t port,
                         bool &changed)
{
    Session s(env);
    if (!s.error.empty())
        return s.error;
    const auto values = ours(host, port);
    std::string error;
    // The mode first: programs leave the proxy before its address goes.
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        const Key &k = kKeys[i];
        Variant now(gio()->g_settings_get_value(s.at(k), k.name));
        // A value the user has changed since is theirs now.
        if (!g_variant_equal(now.get(), values[i].get()))
            continue;
        const auto entry = saved.find(k.savedAs);
        if (entry == saved.end() || entry->is_null()) {
            gio()->g_settings_reset(s.at(k), k.name);
            changed = true;
            continue;
        }
        if (!entry->is_string()) {
            error = std::string("the saved value of ") + k.savedAs + " is damaged";
            continue;
        }
        const std::string text = entry->get<std::string>();
        // What this side saved is GVariant's printed form, which escapes every control
        // character; one written raw (a bare CR in a host) was put there by someone else.
        const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        Variant value(plain ? g_variant_parse(s.typeOf(k), text.c_str(), nullptr, nullptr, nullptr) : nullptr);
        if (!value) {
            // Ours is not left in place: the key goes back to its default, as a key whose
            // saved line KDE cannot take does.
            gio()->g_settings_reset(s.at(k), k.name);
            changed = true;
            continue;
        }
        if (!writable(s, k) || !gio()->g_settings_set_value(s.at(k), k.name, value.get()))
            error = std::string("cannot put back the proxy setting ") + k.savedAs;
        else
            changed = true;
    }
    s.sync();
    return error;
}

} // namespace tarnfly::sysproxy::detail
