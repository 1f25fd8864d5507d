#pragma once

// The fronts of the listening port: SOCKS5 and the HTTP proxy, told apart by the first
// byte. Each reads what the client asks for and returns it as an Ask: the target, the
// bytes the client already sent after its request, and which protocol to answer in. The
// route, the connection and the relay are the same for both.

#include "HttpProxy.h"
#include "Socks5.h"

#include <asio.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace tarnfly::tunnel {

struct Session;

// Transparent: a connection the firewall redirected here (whole-machine routing); it has
// no request to answer.
enum class Front { Socks, HttpConnect, HttpForward, Transparent };

struct Ask {
    bool ok = false; // false: the client went away or was refused (and answered)
    Front front = Front::Socks;
    socks5::Command command = socks5::Command::Connect;
    socks5::Address target;
    std::vector<uint8_t> early;
    http::Request http; // the parsed head of an HTTP ask
    // Transparent: the name the machine's DNS was answered with for the target's address.
    // The rule file decides by it; the connection still goes to the address the program
    // chose.
    std::optional<socks5::Address> ruleName;
};

// SOCKS5: greeting, then the request. Refusals of the request itself are answered here.
// `first`: what was already read from the client (at most 600 bytes).
asio::awaitable<Ask> readSocks(Session &s, std::vector<uint8_t> first);
// HTTP: the request head, read as it comes (a client that connects and waits holds no
// buffer). Refusals are answered here. `first`: what was already read from the client.
asio::awaitable<Ask> readHttp(std::shared_ptr<Session> s, std::vector<uint8_t> first);

// A SOCKS5 reply with the bound address (zeros when there is none).
asio::awaitable<void> socksReply(asio::ip::tcp::socket &socket, socks5::Reply code,
                                 const socks5::Address *bound = nullptr);
// Answers an HTTP client that is refused and ends the connection.
asio::awaitable<void> refuseHttp(std::shared_ptr<Session> s, int status);

// Answers a refusal in the client's own protocol and ends the session.
asio::awaitable<void> refuse(std::shared_ptr<Session> s, Front front, socks5::Reply socksCode, int httpStatus);
// Tells the client that its target is reached (SOCKS5 success with the bound address,
// HTTP "200 Connection established"; a plain HTTP request gets the target's own answer).
asio::awaitable<bool> answerConnected(Session &s, Front front);

} // namespace tarnfly::tunnel
