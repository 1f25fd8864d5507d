/*
 * Wraps three node-service requests. Each one awaits HttpUtils, turns a transport failure or an
 * empty answer into a failure Result, and hands the JSON to the NodeLink or VpnConfig decoder. No
 * state is kept between calls, and only requestVpnConfig reads the current settings.
 */
#include "api/http/NodeHelper.h"

#include "utils/NodeCipher.h"

#include "tarnfly/Settings.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNodeHelper, "app.nodehelper")

QCoro::Task<Result<QList<NodeLink>>> NodeHelper::queryNodeList()
{
    const QString path = QStringLiteral("/v1/?op=nodelist");
    const auto data = co_await HttpUtils::get(path);
    if (!data)
        co_return Result<QList<NodeLink>>::failure(data.error());
    if (!data.value())
        co_return Result<QList<NodeLink>>::failure(QStringLiteral("node list: no data"));
    // A single bad element fails the whole list. The failure is logged at debug level and still
    // returned to the caller.
    auto list = NodeLink::listFromJson(*data.value());
    if (!list)
        qCDebug(lcNodeHelper).noquote() << "node list not decoded:" << list.error();
    co_return list;
}

QCoro::Task<Result<NodeLink>> NodeHelper::getDefaultNode()
{
    const QString path = QStringLiteral("/v1/?op=nodelist&class=index");
    const auto data = co_await HttpUtils::get(path);
    if (!data)
        co_return Result<NodeLink>::failure(data.error());
    if (!data.value())
        co_return Result<NodeLink>::failure(QStringLiteral("default node: no data"));
    const Json &json = *data.value();
    if (!json.is_array())
        co_return Result<NodeLink>::failure(
            QStringLiteral("default node: expected array, got %1").arg(QLatin1String(json.type_name())));
    // An empty array means the service names no default node, which is reported as its own failure
    // rather than as a decoding error.
    if (json.empty())
        co_return Result<NodeLink>::failure(QStringLiteral("default node: the service has no default node"));
    // Only the first element is decoded, so a malformed later element never fails this call.
    co_return NodeLink::fromJson(json.front());
}

QCoro::Task<Result<VpnConfig>> NodeHelper::requestVpnConfig(QString nodeId)
{
    const QString path = QStringLiteral("/v1/?op=accelerate");
    HttpData query;
    query.insert(QStringLiteral("node_id"), nodeId);
    const auto data = co_await HttpUtils::get(path, query);
    if (!data)
        co_return Result<VpnConfig>::failure(data.error());
    // Read after the await, so the key and IV are the ones in effect when the answer arrives.
    const auto &settings = tarnfly::Settings::current();
    // The decrypted parameters hold the node's password: nothing of them is logged.
    co_return VpnConfig::fromNodeParameters(data.value(), settings.nodeKey, settings.nodeIv);
}

Result<QString> NodeHelper::decryptAes256Cbc(const QString &text)
{
    return NodeCipher::decryptAes256Cbc(text);
}
