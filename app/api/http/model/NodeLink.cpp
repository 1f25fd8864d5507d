/*
 * Converts node entries between JSON and NodeLink, singly or as a whole list. The locally measured
 * speed never enters or leaves the JSON.
 */
#include "api/http/model/NodeLink.h"

Result<NodeLink> NodeLink::fromJson(const Json &json)
{
    if (auto object = recordjson::requireObject(json, "node"); !object)
        return Result<NodeLink>::failure(object.error());
    NodeLink node;
    QString error;
    // node_type is read into an int, so a value such as 3000000000 is refused as out of range
    // instead of wrapping.
    if (!recordjson::readText(json, "node_id", node.nodeId, error)
        || !recordjson::readText(json, "node_name", node.nodeName, error)
        || !recordjson::readText(json, "hostname", node.hostname, error)
        || !recordjson::readInt(json, "node_type", node.nodeType, error)
        || !recordjson::readText(json, "icon", node.icon, error))
        return Result<NodeLink>::failure(error);
    return Result<NodeLink>::success(std::move(node));
}

Json NodeLink::toJson() const
{
    Json json = Json::object();
    json["node_id"] = recordjson::text(nodeId);
    json["node_name"] = recordjson::text(nodeName);
    json["hostname"] = recordjson::text(hostname);
    // Absent fields are written as null here, keeping all five keys.
    json["node_type"] = recordjson::integer(nodeType);
    json["icon"] = recordjson::text(icon);
    return json;
}

Result<QList<NodeLink>> NodeLink::listFromJson(const Json &json)
{
    return recordjson::listFromJson<NodeLink>(json, "node");
}
