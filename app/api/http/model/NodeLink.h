#pragma once

#include "api/http/model/RecordJson.h"

// One of the provider's proxy servers as the node list gives it. `speed` is the last
// measured latency in ms (0 not measured, negative timed out); it is ours, not the
// service's, so it is neither read nor written.
struct NodeLink {
    std::optional<QString> nodeId;   // "node_id"; without it no node is chosen
    std::optional<QString> nodeName; // "node_name"
    std::optional<QString> hostname; // "hostname", a numeric address
    std::optional<int> nodeType;     // "node_type", 4 = VIP
    std::optional<QString> icon;     // "icon", base name under assets/images/
    int speed = 0;

    static constexpr int kVipType = 4;
    bool isVip() const { return nodeType == kVipType; }

    static Result<NodeLink> fromJson(const Json &json);
    // The five keys in the service's order, absent fields as null; `speed` left out.
    Json toJson() const;

    static Result<QList<NodeLink>> listFromJson(const Json &json);

    bool operator==(const NodeLink &) const = default;
};
