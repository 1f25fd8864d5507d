#pragma once

// The ShadowsocksR obfuscations, the outermost layer: what the cipher produced (its IV
// first) is dressed as an HTTP request and answer (http_simple, http_post), follows a
// random greeting (random_head), or goes in TLS 1.2 records after a handshake that
// looks like a resumed session (tls1.2_ticket_auth). Each works in the client role (the
// tunnel) and the server role (the test node); a "_compatible" server lets a client
// without the obfuscation through as plain bytes, the others end the connection.
//
// Everything read from the peer is bounded: an HTTP head over kMaxObfsHead, a TLS record
// over kMaxTlsRecord or a handshake over kMaxObfsHead ends the connection.

#include "Transform.h"

#include <cstddef>
#include <memory>

namespace tarnfly::tunnel::obfs {

constexpr size_t kMaxObfsHead = 16 * 1024;
// TLS's own limit on a record's body (2^14 plus what a cipher may add).
constexpr size_t kMaxTlsRecord = 16 * 1024 + 2048;
// Bytes an obfuscation holds back while its handshake runs (the client writes on); more
// ends the connection rather than growing without bound.
constexpr size_t kMaxHeldBack = 1024 * 1024;

std::unique_ptr<Transform> makeHttpSimple(TransformContext &context);
std::unique_ptr<Transform> makeHttpSimpleCompatible(TransformContext &context);
std::unique_ptr<Transform> makeHttpPost(TransformContext &context);
std::unique_ptr<Transform> makeHttpPostCompatible(TransformContext &context);
std::unique_ptr<Transform> makeRandomHead(TransformContext &context);
std::unique_ptr<Transform> makeRandomHeadCompatible(TransformContext &context);
std::unique_ptr<Transform> makeTlsTicketAuth(TransformContext &context);
std::unique_ptr<Transform> makeTlsTicketAuthCompatible(TransformContext &context);

} // namespace tarnfly::tunnel::obfs
