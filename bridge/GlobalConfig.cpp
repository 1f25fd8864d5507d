#include "tarnfly/base/GlobalConfig.h"

#include "tarnfly/AtomicFile.h"
#include "tarnfly/Settings.h"
#include "tarnfly/SystemProxy.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnfly::base {

using Json = nlohmann::ordered_json;
using namespace platform;

namespace {

// A parser error names where the text broke, never what it said: the text holds the
// node's password and nlohmann's own message quotes the bytes it last read.
QString describeParseError(const nlohmann::json::exception &e)
{
    if (const auto *pe = dynamic_cast<const nlohmann::json::parse_error *>(&e))
        return QStringLiteral("configuration is not valid JSON (parse error %1 at byte %2)")
            .arg(pe->id)
            .arg(qulonglong(pe->byte));
    return QStringLiteral("configuration is not valid JSON (error %1)").arg(e.id);
}

std::optional<QString> containerOf(Platform &platform)
{
    return platform.groupContainer().containerPath(GlobalConfig::sharedGroupIdentifier());
}

} // namespace

QString GlobalConfig::sharedGroupIdentifier() { return tarnfly::Settings::current().groupId; }

GlobalConfig::GlobalConfig(std::shared_ptr<Platform> platform) : platform_(std::move(platform))
{
    // Without a container both locations stay empty and every write reports failure.
    if (const auto container = containerOf(*platform_)) {
        ssrConfigUrl_ = QUrl::fromLocalFile(QDir(*container).filePath(QStringLiteral("ssr.json")));
        acl_path_ = QUrl::fromLocalFile(QDir(*container).filePath(QStringLiteral("ssr.acl")));
    } else {
        log(QStringLiteral("Error: no container for the application group %1").arg(sharedGroupIdentifier()));
    }
    isGlobalModel_ = false;
}

void GlobalConfig::log(const QString &line) const { platform_->systemLog().write(line); }

void GlobalConfig::printConfigFile() const
{
    QFile file(ssrConfigUrl_.toLocalFile());
    if (ssrConfigUrl_.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    Json doc = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    // Only a document we can mask is shown: a text we cannot parse might hold the
    // password anywhere.
    if (!doc.is_object()) {
        log(QStringLiteral("Error: %1").arg(QStringLiteral("the configuration file cannot be shown: not a JSON object")));
        return;
    }
    if (doc.contains("password"))
        doc["password"] = "******";
    log(QString::fromStdString(doc.dump()));
}

bool GlobalConfig::updateACL(const QUrl &source)
{
    // The rule file decides what the tunnel routes. When the one the app chose cannot be
    // taken, the open is refused, and the previous copy goes too: it belongs to another
    // choice (after a switch from global to smart it would send everything through the
    // tunnel), and nothing must start on it as if it were this one's.
    auto refuse = [this](const QString &why) {
        log(QStringLiteral("Error: %1").arg(why));
        if (!acl_path_.isEmpty())
            QFile::remove(acl_path_.toLocalFile());
        return false;
    };
    const QString from = source.isLocalFile() ? source.toLocalFile() : QString();
    if (from.isEmpty())
        return refuse(QStringLiteral("no rule file named"));
    const QFileInfo info(from);
    if (!info.isFile() || !info.isReadable())
        return refuse(QStringLiteral("the rule file %1 is missing or unreadable").arg(info.fileName()));
    // The name comes inside the app's configuration text: only a rule file is taken into
    // the container the tunnel reads, never whatever file the text happens to name.
    if (info.suffix().compare(QLatin1String("acl"), Qt::CaseInsensitive) != 0)
        return refuse(QStringLiteral("%1 is not a rule file (.acl)").arg(info.fileName()));
    if (acl_path_.isEmpty()) {
        log(QStringLiteral("Error: no container for the rule file"));
        return false;
    }
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return refuse(in.errorString());
    const QByteArray content = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return refuse(in.errorString());
    // Written beside the old file and renamed over it: the tunnel never reads half a file.
    const QString error = tarnfly::writeFileAtomically(acl_path_.toLocalFile(), content);
    if (!error.isEmpty())
        return refuse(error);
    return true;
}

bool GlobalConfig::GenerateConfig()
{
    Json doc;
    try {
        const QByteArray text = proxyConfig_.toUtf8();
        doc = Json::parse(text.constBegin(), text.constEnd());
    } catch (const nlohmann::json::exception &e) {
        log(QStringLiteral("Error: %1").arg(describeParseError(e)));
        return false;
    }
    if (!doc.is_object()) {
        log(QStringLiteral("Error: %1").arg(QStringLiteral("configuration is not a JSON object")));
        return false;
    }
    doc["mode"] = "tcp_and_udp";
    doc["local_addr"] = "127.0.0.1";
    doc["local_port"] = "0";
    doc["acl_file"] = acl_path_.toLocalFile().toStdString();

    if (ssrConfigUrl_.isEmpty() || !ssrConfigUrl_.isLocalFile()) {
        log(QStringLiteral("Error: %1").arg(QStringLiteral("no location for the configuration file")));
        return false;
    }
    std::string out;
    try {
        // Invalid UTF-8 cannot reach here from a QString, but dump() would throw on it.
        out = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const nlohmann::json::exception &e) {
        log(QStringLiteral("Error: configuration cannot be written (error %1)").arg(e.id));
        return false;
    }
    // The file carries the node's password: readable by the user alone.
    const QString error =
        tarnfly::writeFileAtomically(ssrConfigUrl_.toLocalFile(), QByteArray::fromStdString(out));
    if (!error.isEmpty()) {
        log(QStringLiteral("Error: %1").arg(error));
        return false;
    }
    // Whole-machine routing: the same rule, its own file.
    const QString routingFile = QFileInfo(ssrConfigUrl_.toLocalFile()).dir().filePath(QStringLiteral("whole-machine"));
    if (!wholeMachine_) {
        if (QFile::exists(routingFile) && !QFile::remove(routingFile)) {
            log(QStringLiteral("Error: cannot remove %1").arg(routingFile));
            return false;
        }
    } else {
        const QByteArray text = killSwitch_ ? QByteArrayLiteral("on\nkill_switch on\n") : QByteArrayLiteral("on\n");
        const QString routingError = tarnfly::writeFileAtomically(routingFile, text);
        if (!routingError.isEmpty()) {
            log(QStringLiteral("Error: %1").arg(routingError));
            return false;
        }
    }
    // A switch left from an earlier open must not outlive the user's change of mind.
    const QString switchFile = QFileInfo(ssrConfigUrl_.toLocalFile())
                                   .dir()
                                   .filePath(QLatin1String(tarnfly::sysproxy::kSwitchFileName));
    if (!systemProxy_) {
        if (QFile::exists(switchFile) && !QFile::remove(switchFile)) {
            log(QStringLiteral("Error: cannot remove %1").arg(switchFile));
            return false;
        }
        return true;
    }
    const QString switchError = tarnfly::writeFileAtomically(switchFile, QByteArrayLiteral("on\n"));
    if (!switchError.isEmpty()) {
        log(QStringLiteral("Error: %1").arg(switchError));
        return false;
    }
    return true;
}

} // namespace tarnfly::base
