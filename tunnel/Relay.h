#pragma once

// The relay: once a session's remote socket is connected, copies both ways until either
// side ends, through the node's cipher stream or plainly on the direct route. One idle
// rule for both directions.

#include "CipherStream.h"
#include "Front.h"

#include <memory>
#include <optional>
#include <vector>

namespace tarnfly::tunnel {

struct Session;

// Sends the first bytes: through the node the IV, the target's address header and the
// client's early bytes (`early` is emptied); directly the early bytes. False when they
// could not go (or the cipher could not be set up: nothing is sent then).
asio::awaitable<bool> sendOpening(Session &s, const socks5::Address &target, CipherStream *node,
                                  std::vector<uint8_t> &early);

// Starts copying both ways, once the opening has gone. The session ends when both
// directions have.
// A plain HTTP request brings its body's framer: nothing after the body goes to the
// target, and `secondRequest` says the early bytes already held more than the body.
asio::awaitable<void> relay(std::shared_ptr<Session> s, Front front, std::unique_ptr<CipherStream> node,
                            std::optional<http::BodyFramer> body = std::nullopt, bool secondRequest = false);

} // namespace tarnfly::tunnel
