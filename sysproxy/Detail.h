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

// Writes `path` through a temporary file in the same folder and a rename, so a reader never
// sees half a file; `mode` for a new file, an existing file keeps its own.
// followLink: a symlink at `path` stays, and the file it points at is replaced.
std::string writeAtomically(const std::string &path, const std::string &text, unsigned mode, bool followLink = false);
// The whole file, at most `limit` bytes; false when missing, unreadable or larger.
bool readSmallFile(const std::string &path, size_t limit, std::string &out);

} // namespace tarnfly::sysproxy::detail
