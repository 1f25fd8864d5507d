#pragma once

#include "utils/Result.h"

#include <QByteArray>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <optional>

using Json = nlohmann::ordered_json;

// One traffic sample from the packet tunnel: when it started and what went through it.
// All five values are 64-bit integers from 0 up and all five must be present.
struct Statdata {
    qint64 beginTime = 0; // "begin_time": tunnel start, ms since the Unix epoch
    qint64 tSentData = 0; // "t_sent_data": bytes sent since the start
    qint64 tRecvData = 0; // "t_recv_data": bytes received since the start
    qint64 tx = 0;        // "tx": bytes sent per second
    qint64 rx = 0;        // "rx": bytes received per second

    // A JSON object holding all five keys with integer values of 0 or more (other keys
    // are ignored); anything else is a failure, never an exception.
    static Result<Statdata> fromJson(const Json &json);
    // The five keys in the order above (used for logging).
    Json toJson() const;

    bool operator==(const Statdata &) const = default;
};

// Decodes one statistics datagram. The tunnel writes plain ASCII JSON, but the bytes are
// taken one per character (Latin-1), never as UTF-8, so no byte sequence can make the
// decoder fail in a different way than "not our JSON"; white space around the object is
// allowed. Gives the failure text for a datagram that must be dropped.
Result<Statdata> decodeStatDatagram(const QByteArray &datagram);
