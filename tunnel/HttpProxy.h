#pragma once

// The HTTP proxy side of the listening port, as plain functions over bytes (no sockets),
// so the request parser can be fuzzed and table-tested on its own. Two request forms are
// served: `CONNECT host:port` (a byte tunnel) and a plain `http://` request in absolute
// form, which is rewritten into origin form for the target. One request per connection:
// the forwarded request carries "Connection: close", its body is relayed as it comes,
// framed by its Content-Length or chunked coding, and nothing after it reaches the target.

#include "Socks5.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnfly::tunnel::http {

using socks5::Parse;

// The head (request line, header lines, blank line) must fit in this many bytes ...
constexpr size_t kMaxHead = 16 * 1024;
// ... and carry at most this many header lines.
constexpr size_t kMaxHeaderLines = 100;

struct Request {
    Parse status = Parse::NeedMore;
    size_t consumed = 0; // length of the head, blank line included
    bool connect = false;
    socks5::Address target; // an address literal as IPv4/IPv6, anything else as a name
    // For a plain request: the head to send to the target, in origin form, its hop-by-hop
    // headers removed, Host from the request's authority, "Connection: close". Empty for
    // CONNECT.
    std::string forward;
    int refusal = 400; // the status to answer a refused request with
    // How the body of a plain request ends: it has none, it is `contentLength` bytes, or
    // it is chunked. One request per connection: what follows the body is not relayed.
    enum class Body { None, Length, Chunked };
    Body body = Body::None;
    uint64_t contentLength = 0;
};

// Follows a plain request's body through the bytes that come after its head, so exactly
// the body goes to the target and a second request on the same connection does not.
class BodyFramer {
public:
    explicit BodyFramer(const Request &request);
    // How many of these bytes still belong to the body (all of them until its end).
    size_t take(const uint8_t *data, size_t length);
    bool done() const { return state_ == State::Done; }
    bool bad() const { return state_ == State::Bad; } // chunked framing that is no framing

private:
    enum class State { Size, Ext, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer, EndLf, Done, Bad };
    State state_ = State::Done;
    bool byLength_ = false;
    uint64_t left_ = 0;    // bytes of the body (by length) or of the chunk still to come
    unsigned digits_ = 0;  // hex digits of the chunk size so far
    size_t lineBytes_ = 0; // bytes of chunk extensions and trailers, bounded
};

// Reads a request head from the first bytes of a connection. NeedMore until the blank line
// that ends the head has arrived; Bad as soon as a complete line is wrong or the limits are
// passed.
Request parseRequest(const uint8_t *data, size_t length);

// A whole response head for a status this side sends itself; it says the connection closes
// unless the status is the CONNECT success.
std::string response(int status);

} // namespace tarnfly::tunnel::http
