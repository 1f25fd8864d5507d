#pragma once

#include "api/http/HttpUtils.h"
#include "api/http/model/NodeLink.h"
#include "api/http/model/VpnConfig.h"

#include <QList>

// The node service: the node list, the default node, and one node's connection
// parameters (which arrive encrypted and are decrypted here). Stateless.
class NodeHelper {
public:
    // GET "/v1/?op=nodelist": every node in the service's order.
    static QCoro::Task<Result<QList<NodeLink>>> queryNodeList();
    // GET "/v1/?op=nodelist&class=index": the first node of the answer.
    static QCoro::Task<Result<NodeLink>> getDefaultNode();
    // GET "/v1/?op=accelerate" with "node_id": the decrypted parameters of that node.
    static QCoro::Task<Result<VpnConfig>> requestVpnConfig(QString nodeId);

    // Decrypts node parameters with the node key and IV of the current settings.
    static Result<QString> decryptAes256Cbc(const QString &text);
};
