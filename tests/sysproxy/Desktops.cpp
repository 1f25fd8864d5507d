/*
 * Provides the system-proxy tests with two desktop back ends, Gnome through the gsettings tool and
 * Kde through its kioslaverc file. Desktop::make chooses one and points the XDG and GSettings
 * variables of this process at folders under the object's own dir_, so children such as gsettings
 * read and write only there. Each back end seeds a known user setup, reads it back as raw text
 * (snapshot) or as a key/value map (values), and gives the map expected once connected to a local
 * port. It also makes one user edit and gives the snapshot expected after that edit.
 */
#include "Desktops.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace sysproxytest {

namespace {

// An unopenable or missing file reads as empty text, which snapshot and values treat as no
// settings.
std::string readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toStdString();
}

void writeAll(const QString &path, const std::string &text)
{
    QFile f(path);
    // On failure the assertion returns from this helper only and marks the test failed; nothing is
    // written.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.data(), qint64(text.size()));
}

// The bypass hosts both back ends expect once connected, in this order. Gnome quotes them in a
// list, and Kde joins them with commas.
const char *const kBypass[] = {"localhost",      "127.0.0.0/8",   "::1",      "10.0.0.0/8", "172.16.0.0/12",
                               "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "fc00::/7", "fe80::/10"};

class Gnome final : public Desktop {
public:
    const char *name() const override { return "gnome"; }

    void seed() override
    {
        gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
        gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.example.net/proxy.pac"});
        gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['intranet.example.net', '*.corp']"});
        gsettings({"set", "org.gnome.system.proxy.socks", "host", "old-socks.example.net"});
        gsettings({"set", "org.gnome.system.proxy.socks", "port", "9050"});
        // The snapshot is kept so seededWithChange can build on exactly what was seeded.
        seeded_ = snapshot();
        // The seeded host must appear in the key file under configHome, which shows gsettings used
        // the keyfile backend set up in make.
        ASSERT_NE(seeded_.find("old-socks"), std::string::npos) << "gsettings wrote elsewhere:\n" << seeded_;
    }

    // The keys the user has set, each with its value as the key file keeps it, one
    // "group/key=value" line each, sorted: a key put back to its default by writing it
    // (rather than resetting it) shows here. (GKeyFile leaves a group emptied by a reset
    // as an empty header; nothing reads that.)
    std::string snapshot() const override
    {
        // The group comes from the header, and "[system/proxy/socks]" followed by
        // "host='old-socks.example.net'" yields "system/proxy/socks/host='old-socks.example.net'".
        // The set sorts the lines and drops duplicates.
        std::istringstream in(
            readAll(QDir(QString::fromStdString(configHome())).filePath("glib-2.0/settings/keyfile")));
        std::set<std::string> keys;
        std::string line, group;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[')
                group = line.substr(1, line.find(']') - 1);
            else if (line.find('=') != std::string::npos)
                keys.insert(group + "/" + line);
        }
        std::string out;
        for (const auto &k : keys)
            out += k + "\n";
        return out;
    }

    std::map<std::string, std::string> values() const override
    {
        std::map<std::string, std::string> v;
        for (const char *k : {"mode", "autoconfig-url", "ignore-hosts"})
            v[k] = gsettings({"get", "org.gnome.system.proxy", k});
        for (const char *part : {"http", "https", "socks"})
            for (const char *k : {"host", "port"})
                v[std::string(part) + "/" + k] =
                    gsettings({"get", QStringLiteral("org.gnome.system.proxy.") + part, k});
        return v;
    }

    std::map<std::string, std::string> connected(uint16_t port) const override
    {
        std::string list;
        for (const char *h : kBypass)
            list += std::string(list.empty() ? "[" : ", ") + "'" + h + "'";
        std::map<std::string, std::string> v = {{"mode", "'manual'"}, {"autoconfig-url", "''"}, {"ignore-hosts", list + "]"}};
        for (const char *part : {"http", "https", "socks"}) {
            v[std::string(part) + "/host"] = "'127.0.0.1'";
            // Ports are integers, so they stay unquoted, unlike the host.
            v[std::string(part) + "/port"] = std::to_string(port);
        }
        return v;
    }

    std::pair<std::string, std::string> userChange() override
    {
        // The edit goes through gsettings, as a user's own change would.
        gsettings({"set", "org.gnome.system.proxy.http", "host", "mine.example.net"});
        return {"http/host", "'mine.example.net'"};
    }

    std::string seededWithChange() const override
    {
        // The user's http host joins the keys the user set; the rest is as seeded.
        std::istringstream in(seeded_);
        // Through the set, the new key sorts in among the seeded lines, in the same order snapshot
        // produces.
        std::set<std::string> keys{"system/proxy/http/host='mine.example.net'"};
        for (std::string line; std::getline(in, line);)
            keys.insert(line);
        std::string out;
        for (const auto &k : keys)
            out += k + "\n";
        return out;
    }

private:
    std::string seeded_;
};

class Kde final : public Desktop {
public:
    const char *name() const override { return "kde"; }

    // Lines of other groups, a comment, a key with a flag and a blank line between groups
    // must all come back as they were; httpProxy is absent and must stay absent.
    static constexpr const char *kSeed = "[$Version]\n"
                                         "update_info=kioslave.upd:kioslave-5.0-proxy\n"
                                         "\n"
                                         "# the user's own notes\n"
                                         "[Proxy Settings]\n"
                                         "NoProxyFor=intranet.example.net,.corp\n"
                                         "Proxy Config Script=http://wpad.example.net/proxy.pac\n"
                                         "ProxyType=2\n"
                                         "ReversedException=true\n"
                                         "socksProxy[$e]=socks://old-socks.example.net 9050\n"
                                         "\n"
                                         "[Other]\n"
                                         "ProxyType=7\n";

    QString file() const { return QDir(QString::fromStdString(configHome())).filePath("kioslaverc"); }
    void seed() override { writeAll(file(), kSeed); }
    std::string snapshot() const override { return readAll(file()); }

    std::map<std::string, std::string> values() const override
    {
        std::map<std::string, std::string> v;
        std::istringstream in(snapshot());
        std::string line;
        bool inGroup = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') {
                // Only keys inside [Proxy Settings] count. For example, ProxyType=7 under [Other]
                // is ignored.
                inGroup = line == "[Proxy Settings]";
                continue;
            }
            const auto eq = line.find('=');
            if (!inGroup || eq == std::string::npos || line[0] == '#')
                continue;
            std::string key = line.substr(0, eq);
            // Any flag suffix is dropped, so "socksProxy[$e]" and "socksProxy" give the same key.
            key = key.substr(0, key.find('['));
            v[key] = line.substr(eq + 1);
        }
        return v;
    }

    std::map<std::string, std::string> connected(uint16_t port) const override
    {
        std::string list;
        for (const char *h : kBypass)
            list += std::string(list.empty() ? "" : ",") + h;
        const std::string at = "127.0.0.1 " + std::to_string(port);
        return {{"NoProxyFor", list},           {"Proxy Config Script", ""},   {"ProxyType", "1"},
                {"ReversedException", "false"}, {"httpProxy", "http://" + at}, {"httpsProxy", "http://" + at},
                {"socksProxy", "socks://" + at}};
    }

    std::pair<std::string, std::string> userChange() override
    {
        std::string text = snapshot();
        // The search wants a socksProxy line without the [$e] flag. When none is found, the EXPECT
        // records a failure and the text is printed.
        const auto at = text.find("\nsocksProxy=");
        EXPECT_NE(at, std::string::npos) << text;
        const auto end = text.find('\n', at + 1);
        // Only the line's content is replaced, from after its leading newline up to its own
        // newline, so the neighbouring lines stay as they are.
        text.replace(at + 1, end - at - 1, "socksProxy=socks://mine.example.net 1081");
        writeAll(file(), text);
        return {"socksProxy", "socks://mine.example.net 1081"};
    }

    std::string seededWithChange() const override
    {
        std::string s = kSeed;
        const std::string old = "socksProxy[$e]=socks://old-socks.example.net 9050";
        // The expected file is the seed with the flagged socks line swapped for the user's
        // unflagged one, and every other line is unchanged.
        return s.replace(s.find(old), old.size(), "socksProxy=socks://mine.example.net 1081");
    }
};

} // namespace

std::string Desktop::configHome() const { return QDir(dir_.path()).filePath("config").toStdString(); }
std::string Desktop::stateFile() const
{
    return QDir(dir_.path()).filePath("state/tarnfly/system-proxy.json").toStdString();
}

std::unique_ptr<Desktop> Desktop::make(const std::string &kind, const std::string &xdgCurrentDesktop)
{
    std::unique_ptr<Desktop> d;
    // Any kind other than "gnome" gives Kde.
    if (kind == "gnome")
        d = std::make_unique<Gnome>();
    else
        d = std::make_unique<Kde>();
    QDir(d->dir_.path()).mkpath("config");
    QDir(d->dir_.path()).mkpath("state");
    // These process-wide variables are inherited by every child started afterwards, including
    // gsettings, and are read by the code under test.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(QString::fromStdString(d->configHome())));
    qputenv("XDG_STATE_HOME", QFile::encodeName(QDir(d->dir_.path()).filePath("state")));
    qputenv("XDG_CURRENT_DESKTOP", QByteArray::fromStdString(xdgCurrentDesktop));
    // The keyfile backend makes gsettings store its values in the plain file that Gnome::snapshot
    // parses.
    qputenv("GSETTINGS_BACKEND", "keyfile");
    return d;
}

std::string gsettings(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("gsettings"), args);
    // The wait is at most 30 s. A timeout, a crash or a nonzero exit adds a test failure with the
    // tool's stderr and returns empty.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << "gsettings " << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
        return {};
    }
    // Trimming removes the trailing newline, so a value compares equal to strings such as
    // "'manual'".
    return p.readAllStandardOutput().trimmed().toStdString();
}

} // namespace sysproxytest
