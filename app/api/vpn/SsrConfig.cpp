#include "api/vpn/SsrConfig.h"

namespace {
std::string utf8(const QString &s) { return s.toStdString(); }
} // namespace

Json ClientSettings::toJson() const
{
    Json json = Json::object();
    json["server"] = utf8(server);
    json["server_port"] = serverPort;
    json["listen_address"] = utf8(listenAddress);
    json["listen_port"] = listenPort;
    json["bind_ifaddress"] = utf8(bindIfaddress);
    json["acl_file"] = utf8(aclFile);
    json["log_file"] = utf8(logFile);
    json["stat_address"] = utf8(statAddress);
    return json;
}

Json SsrConfig::toJson() const
{
    Json json = Json::object();
    json["password"] = utf8(password);
    json["method"] = utf8(method);
    json["protocol"] = utf8(protocol);
    json["protocol_param"] = utf8(protocolParam);
    json["obfs"] = utf8(obfs);
    json["obfs_param"] = utf8(obfsParam);
    json["udp"] = utf8(udp);
    json["idle_timeout"] = idleTimeout;
    json["connect_timeout"] = connectTimeout;
    json["udp_timeout"] = udpTimeout;
    if (clientSettings)
        json["client_settings"] = clientSettings->toJson();
    return json;
}

QString SsrConfig::toJsonText() const
{
    // dump() with no indent is the compact form; strings are escaped by the encoder.
    // A password with invalid UTF-16 (a lone surrogate) becomes U+FFFD rather than
    // throwing in the middle of a connect.
    return QString::fromStdString(toJson().dump(-1, ' ', false, Json::error_handler_t::replace));
}
