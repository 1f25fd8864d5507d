#pragma once

// Between the state file's keeper (SystemProxy.cpp) and the two desktops' writers.
#include "tarnfly/SystemProxy.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tarnfly::sysproxy::detail {

using Json = nlohmann::ordered_json;

// Each desktop: its current values of the keys we set, as a JSON object (a key we found
// unset is null); setting ours; and putting the saved values back where ours still hold.
// Errors are texts; an empty text is success.
bool gnomeInstalled();
std::string gnomeSave(const Environment &env, Json &saved);
std::string gnomeSet(const Environment &env, const std::string &host, uint16_t port);
std::string gnomeRestore(const Environment &env, const Json &saved, const std::string &host, uint16_t port,
                         bool &changed);

std::string kioslaverc(const Environment &env);
std::string kdeSave(const Environment &env, Json &saved);
std::string kdeSet(const Environment &env, const std::string &host, uint16_t port);
std::string kdeRestore(const Environment &env, const Json &saved, const std::string &host, uint16_t port,
                       bool &changed);


} // namespace tarnfly::sysproxy::detail
