/*
 * Disguises the tunnel's byte stream in one of three ways, chosen by the factories at the end: an
 * HTTP request and response head (http_simple, http_post), a random greeting checked by CRC-32
 * (random_head), or a TLS 1.2-shaped handshake and records authenticated by truncated HMAC-SHA1
 * (tls1.2_ticket_auth). Each transform turns outgoing bytes into wire bytes in encode and wire
 * bytes back into stream bytes in decode, and behaves by the context's role as client or server.
 * Each buffers bytes until its head is complete, then passes the stream through, or for TLS keeps
 * framing it in records. When decode sets sendBack, the state is left so that the next encode,
 * even with no bytes, emits this side's answer. The TLS client id, tickets and replay check live
 * in the context's shared state under its lock, so they outlive one connection.
 */
#include "Obfs.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace tarnfly::tunnel::obfs {

namespace {

void append(Bytes &out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(Bytes &out, const uint8_t *data, size_t length) { out.insert(out.end(), data, data + length); }
// Fixed bytes written as a string literal (they may hold zeros, hence the length).
void append(Bytes &out, const char *bytes, size_t length) { append(out, reinterpret_cast<const uint8_t *>(bytes), length); }
// Big-endian, two bytes: 0x1234 gives 0x12 then 0x34; anything above 65535 keeps only its low 16
// bits.
void appendU16(Bytes &out, size_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
uint16_t readU16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

bool startsWith(const Bytes &b, std::string_view prefix)
{
    return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// The hosts to present: "obfs_param" when set (a comma-separated list, one picked per
// connection; custom headers may follow a '#'), else the node's own name.
struct HostParam {
    std::vector<std::string> hosts;
    std::string headers; // after '#', "\n" or a written "\n" ending each line
};

// Example: "a.com, b.com#X-A: 1\nX-B: 2", with a written "\n", gives hosts "a.com" and "b.com" and
// headers "X-A: 1\r\nX-B: 2". Only spaces are trimmed, and a stray '\r' in the header part is
// dropped.
HostParam hostParam(const TransformContext &c)
{
    HostParam p;
    std::string text = c.obfsParam.empty() ? c.host : c.obfsParam;
    if (const auto hash = text.find('#'); hash != std::string::npos) {
        std::string raw = text.substr(hash + 1);
        text.resize(hash);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
                p.headers += "\r\n";
                ++i;
            } else if (raw[i] == '\n') {
                p.headers += "\r\n";
            } else if (raw[i] != '\r') {
                p.headers += raw[i];
            }
        }
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string host = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!host.empty() && host.front() == ' ')
            host.erase(host.begin());
        while (!host.empty() && host.back() == ' ')
            host.pop_back();
        // Pushed before the comma test, so hosts always has at least one entry, an empty string
        // when the text is empty; pick() relies on that.
        p.hosts.push_back(host);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return p;
}

const std::string &pick(const std::vector<std::string> &list, Entropy &e) { return list[e.u32() % list.size()]; }

// HMAC-SHA1 keyed with the cipher key and the client's id, cut to 10 bytes: how both ends
// of tls1.2_ticket_auth prove they share the password.
void tlsHmac(const TransformContext &c, const Bytes &clientId, const uint8_t *data, size_t length, uint8_t out[10])
{
    // The key is the cipher key followed by the client id, so a MAC made for one id does not
    // verify under another.
    Bytes key = c.key;
    key.insert(key.end(), clientId.begin(), clientId.end());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data, length, digest, &n);
    // Only the first 10 bytes of the 20-byte SHA-1 digest are kept.
    std::memcpy(out, digest, 10);
}

// ---- http_simple, http_post ----

const char *const kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:109.0) Gecko/20100101 Firefox/115.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/118.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
};

// The -1 for a non-hex byte is what ends the escaped run in serverHead.
int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The client's first bytes travel percent-escaped in a GET or POST request line and the rest as
// its body; the server answers with a fixed 200 head. sentHead_ and gotHead_ track the two
// directions separately, and after each head the bytes pass unchanged.
class HttpObfs : public Transform {
public:
    HttpObfs(TransformContext &c, bool post, bool compatible) : c_(c), post_(post), compatible_(compatible) {}

    bool encode(const uint8_t *data, size_t length, Bytes &out) override
    {
        if (sentHead_) {
            append(out, data, length);
            return true;
        }
        if (c_.role == Role::Server)
            return serverHead(data, length, out);
        // sentHead_ stays false here, so an empty write sends nothing and the head waits for real
        // data.
        if (length == 0)
            return true; // the request goes with the first bytes
        // The IV and the start of what follows travel in the request line, %-escaped; the
        // rest is the body.
        const size_t headSize = c_.ivOut.size() + 30;
        size_t inLine = length;
        if (length > headSize + 64)
            inLine = headSize + c_.entropy().u32() % 65;
        const HostParam param = hostParam(c_);
        const std::string &host = pick(param.hosts, c_.entropy());
        std::string head = post_ ? "POST /" : "GET /";
        static const char *digits = "0123456789abcdef";
        // Every byte is escaped, printable or not, because the server decodes only one unbroken
        // run of %XX.
        for (size_t i = 0; i < inLine; ++i) {
            head += '%';
            head += digits[data[i] >> 4];
            head += digits[data[i] & 15];
        }
        head += " HTTP/1.1\r\nHost: " + host;
        if (c_.port != 80) {
            head += ':';
            head += std::to_string(c_.port);
        }
        head += "\r\n";
        // Custom headers replace all built-in ones; the "\r\n\r\n" ends their last line and then
        // the head.
        if (!param.headers.empty()) {
            head += param.headers + "\r\n\r\n";
        } else {
            head += "User-Agent: ";
            // The User-Agent is drawn from the table per connection; the POST boundary is 32
            // characters drawn from 62.
            head += kUserAgents[c_.entropy().u32() % std::size(kUserAgents)];
            head += "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                    "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
            if (post_) {
                static const char *chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
                head += "Content-Type: multipart/form-data; boundary=";
                for (int i = 0; i < 32; ++i)
                    head += chars[c_.entropy().u32() % 62];
                head += "\r\n";
            }
            head += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
        }
        append(out, head);
        // What did not fit in the line follows the head as its body.
        append(out, data + inLine, length - inLine);
        sentHead_ = true;
        return true;
    }

    bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) override
    {
        sendBack = false;
        if (gotHead_) {
            append(out, data, length);
            return true;
        }
        // Nothing is passed on until the whole head has arrived; until then the bytes wait in
        // held_.
        held_.insert(held_.end(), data, data + length);
        return c_.role == Role::Client ? clientHead(out) : serverHead(out);
    }

private:
    // The node's answer: an HTTP head, whose body is the stream.
    bool clientHead(Bytes &out)
    {
        // Fails as soon as five bytes are in that do not begin "HTTP/", without waiting for a
        // whole head.
        if (held_.size() >= 5 && !startsWith(held_, "HTTP/"))
            return false;
        const std::string_view text(reinterpret_cast<const char *>(held_.data()), held_.size());
        const auto end = text.find("\r\n\r\n");
        // An unfinished head is waited for only while it still fits in kMaxObfsHead.
        if (end == std::string_view::npos)
            return held_.size() <= kMaxObfsHead;
        if (end + 4 > kMaxObfsHead)
            return false;
        gotHead_ = true;
        // Bytes after the blank line are already stream data and go out with this call.
        append(out, held_.data() + end + 4, held_.size() - end - 4);
        // Swapping with an empty vector frees the capacity, not just the contents.
        Bytes().swap(held_);
        return true;
    }

    // The server reads the request: the escaped bytes of its line, then its body. A
    // request that is not one (or names a host the node does not serve) is refused, or
    // with "_compatible" taken as plain bytes.
    bool serverHead(Bytes &out)
    {
        // In compatible mode everything held, head included, becomes stream data, and sentHead_
        // keeps this server from ever writing its response head; otherwise returning false refuses
        // the connection.
        auto notMatch = [&] {
            if (!compatible_)
                return false;
            gotHead_ = sentHead_ = true;
            append(out, held_.data(), held_.size());
            Bytes().swap(held_);
            return true;
        };
        // More than 10 bytes are needed before judging, so that a "POST " cut short is not
        // refused.
        if (held_.size() > 10 && !startsWith(held_, "GET ") && !startsWith(held_, "POST "))
            return notMatch();
        const std::string_view text(reinterpret_cast<const char *>(held_.data()), held_.size());
        const auto end = text.find("\r\n\r\n");
        if (end == std::string_view::npos)
            return held_.size() <= kMaxObfsHead ? true : notMatch();
        if (end + 4 > kMaxObfsHead)
            return notMatch();
        // The head is kept through its last line's CRLF so that the Host scan finds every line
        // ended.
        const std::string_view head = text.substr(0, end + 2);
        const std::string_view line = head.substr(0, head.find("\r\n"));
        Bytes decoded;
        // Decoding starts at the first '%' and stops at the first gap: "GET /%0a%1b HTTP/1.1"
        // yields 0a and 1b and stops at the space, and "%0a%zz" yields only 0a.
        for (size_t at = line.find('%'); at != std::string_view::npos && at + 2 < line.size();) {
            const int hi = hexValue(uint8_t(line[at + 1])), lo = hexValue(uint8_t(line[at + 2]));
            if (hi < 0 || lo < 0)
                break;
            decoded.push_back(uint8_t(hi << 4 | lo));
            if (at + 3 >= line.size() || line[at + 3] != '%')
                break;
            at += 3;
        }
        // With obfs_param set, the value of a line starting exactly "Host: ", its port cut off,
        // must equal one listed host.
        if (!c_.obfsParam.empty()) {
            std::string host;
            for (size_t at = 0; at < head.size();) {
                const size_t eol = head.find("\r\n", at);
                const std::string_view l = head.substr(at, eol - at);
                if (l.size() > 6 && l.substr(0, 6) == "Host: ") {
                    host.assign(l.substr(6));
                    break;
                }
                if (eol == std::string_view::npos)
                    break;
                at = eol + 2;
            }
            if (const auto colon = host.find(':'); colon != std::string::npos)
                host.resize(colon);
            const HostParam served = hostParam(c_);
            if (std::find(served.hosts.begin(), served.hosts.end(), host) == served.hosts.end())
                return notMatch();
        }
        // Fewer than four escaped bytes fails even in compatible mode, since notMatch is not
        // consulted.
        if (decoded.size() < 4)
            return false;
        // The line's bytes come first and the body after, rebuilding the order in which the client
        // wrote them.
        append(decoded, held_.data() + end + 4, held_.size() - end - 4);
        gotHead_ = true;
        append(out, decoded.data(), decoded.size());
        Bytes().swap(held_);
        return true;
    }

    // Writes a fixed response head dated from the context's clock, then the first data, on the
    // server's first encode.
    bool serverHead(const uint8_t *data, size_t length, Bytes &out)
    {
        char date[64];
        const std::time_t now = std::time_t(c_.entropy().now());
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        append(out, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\nDate: ");
        append(out, date);
        append(out, "\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n");
        append(out, data, length);
        sentHead_ = true;
        return true;
    }

    TransformContext &c_;
    const bool post_, compatible_;
    bool sentHead_ = false, gotHead_ = false;
    Bytes held_; // the head read so far (bounded by kMaxObfsHead)
};

// ---- random_head ----

class RandomHead : public Transform {
public:
    // The greeting is 4 to 99 random bytes plus the four CRC bytes, so at most 103.
    static constexpr size_t kMaxGreeting = 99 + 4;
    RandomHead(TransformContext &c, bool compatible) : c_(c), compatible_(compatible) {}

    bool encode(const uint8_t *data, size_t length, Bytes &out) override
    {
        if (passing_) {
            append(out, data, length);
            return true;
        }
        // The server's first encode sends its random greeting with no CRC, then its data, and
        // passes everything through after that.
        if (c_.role == Role::Server) {
            // Random bytes answer the client's; it drops whatever comes with them.
            greeting(out, false);
            append(out, data, length);
            passing_ = true;
            return true;
        }
        // The client greets, then holds its bytes back until the node has answered.
        if (held_.size() + length > kMaxHeldBack)
            return false;
        held_.insert(held_.end(), data, data + length);
        // The first encode, even an empty one, sends the greeting, and its bytes wait in held_.
        if (!greeted_) {
            greeted_ = true;
            greeting(out, true);
            return true;
        }
        // Once decode has seen the answer, the next encode flushes all held bytes and turns to
        // plain passing.
        if (answered_) {
            append(out, held_.data(), held_.size());
            Bytes().swap(held_);
            passing_ = true;
        }
        return true;
    }

    bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) override
    {
        sendBack = false;
        if (answered_) {
            append(out, data, length);
            return true;
        }
        // The client takes its whole first read as the node's random answer and drops it; sendBack
        // prompts the encode that releases the held bytes.
        if (c_.role == Role::Client) {
            answered_ = true;
            sendBack = true; // what came is the node's random answer: dropped
            return true;
        }
        // The server: the client's greeting, whose CRC-32 comes out at all ones. Nothing
        // follows it before the answer, so it is all there is; a strict server waits for
        // the rest of one cut short, a compatible one takes a first read that is not one
        // for a client without the obfuscation (as it cannot wait on one that sent little).
        held_.insert(held_.end(), data, data + length);
        // At least five bytes are needed, more than the four CRC bytes alone.
        if (held_.size() >= 5 && uint32_t(::crc32(0, held_.data(), uInt(held_.size()))) == 0xffffffffu) {
            answered_ = true;
            sendBack = true;
            Bytes().swap(held_);
            return true;
        }
        if (compatible_) {
            answered_ = passing_ = true;
            append(out, held_.data(), held_.size());
            Bytes().swap(held_);
            return true;
        }
        // A strict server waits only until kMaxGreeting bytes have come without a match, then
        // fails.
        return held_.size() < kMaxGreeting;
    }

private:
    void greeting(Bytes &out, bool withCrc)
    {
        // u8() % 96 + 4 gives 4 to 99 random bytes.
        const size_t n = c_.entropy().u8() % 96 + 4; // with the CRC at most kMaxGreeting
        const size_t at = out.size();
        out.resize(at + n);
        c_.entropy().fill(out.data() + at, n);
        if (withCrc) {
            // Subtracting from all ones, the four bytes are appended low byte first.
            const uint32_t crc = 0xffffffffu - uint32_t(::crc32(0, out.data() + at, uInt(n)));
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(crc >> (8 * i)));
        }
    }

    TransformContext &c_;
    const bool compatible_;
    bool greeted_ = false, answered_ = false, passing_ = false;
    Bytes held_;
};

// ---- tls1.2_ticket_auth ----

class TlsTicketAuth : public Transform {
public:
    TlsTicketAuth(TransformContext &c, bool compatible) : c_(c), compatible_(compatible) {}

    // Five is the size of the header each record carries.
    size_t overhead() const override { return 5; }

    bool encode(const uint8_t *data, size_t length, Bytes &out) override
    {
        if (state_ == State::Raw) {
            append(out, data, length);
            return true;
        }
        if (state_ == State::Established) {
            records(data, length, out);
            return true;
        }
        // The server answers only after decode has accepted the client's hello, which moves state_
        // to Hello; any earlier encode fails.
        if (c_.role == Role::Server)
            return state_ == State::Hello && serverHello(data, length, out); // never before the client's hello
        // The client: bytes written during the handshake wait in their records.
        if (held_.size() + length > kMaxHeldBack)
            return false;
        // Data written during the handshake is framed now, in records of at most 16 KiB, and held
        // back under kMaxHeldBack.
        for (size_t at = 0; at < length;) {
            const size_t n = std::min<size_t>(length - at, 16 * 1024);
            recordHeader(held_, 0x17, n);
            append(held_, data + at, n);
            at += n;
        }
        // The first encode sends the hello, whatever its length; the bytes it carried wait in
        // held_.
        if (state_ == State::Start) {
            clientHello(out);
            state_ = State::Hello;
        } else if (state_ == State::Hello && length == 0 && helloVerified_) {
            // The node's hello is verified: ChangeCipherSpec, Finished, then what waited.
            const size_t at = out.size();
            // The second record declares 32 bytes: 22 random and the 10-byte MAC.
            append(out, "\x14\x03\x03\x00\x01\x01", 6);
            append(out, "\x16\x03\x03\x00\x20", 5);
            const size_t r = out.size();
            out.resize(r + 22);
            c_.entropy().fill(out.data() + r, 22);
            uint8_t mac[10];
            // The MAC covers both records from at, 6 + 5 + 22 = 33 bytes, the same span
            // readClientFinished checks as 11 + 32 - 10.
            tlsHmac(c_, clientId(), out.data() + at, out.size() - at, mac);
            append(out, mac, 10);
            // The held records follow Finished in the same write.
            append(out, held_.data(), held_.size());
            Bytes().swap(held_);
            state_ = State::Established;
        }
        return true;
    }

    bool decode(const uint8_t *data, size_t length, Bytes &out, bool &sendBack) override
    {
        sendBack = false;
        if (state_ == State::Raw) {
            append(out, data, length);
            return true;
        }
        in_.insert(in_.end(), data, data + length);
        if (c_.role == Role::Client) {
            // Until the node's hello verifies, incoming bytes are handshake; readServerHello
            // removes them, so appData sees only what follows.
            if (state_ != State::Established && !helloVerified_) {
                switch (readServerHello()) {
                case Step::More:
                    return true;
                case Step::Bad:
                    return false;
                case Step::Done:
                    helloVerified_ = true;
                    // sendBack prompts the empty encode that sends ChangeCipherSpec, Finished and
                    // the held records.
                    sendBack = true;
                    break;
                }
            }
            return appData(out);
        }
        if (state_ == State::Start) {
            switch (readClientHello()) {
            case Step::More:
                return true;
            case Step::Bad:
                if (!compatible_)
                    return false;
                // Raw turns both directions into plain passing, and everything read so far is
                // stream data.
                state_ = State::Raw;
                append(out, in_.data(), in_.size());
                Bytes().swap(in_);
                return true;
            case Step::Done:
                state_ = State::Hello;
                // Bytes after the hello stay in in_ for the next call.
                sendBack = true;
                return true;
            }
        }
        // On the server, the client's ChangeCipherSpec and Finished must come before any
        // application records.
        if (!clientFinished_) {
            const Step s = readClientFinished();
            if (s == Step::Bad)
                return false;
            if (s == Step::More)
                return true;
            clientFinished_ = true;
        }
        return appData(out);
    }

private:
    enum class State { Start, Hello, Established, Raw };
    enum class Step { More, Bad, Done };

    // The server uses the id taken from the client's hello. A client without shared state draws 32
    // random bytes once; with shared state one 32-byte id is made under the lock on first use and
    // reused by every connection sharing it.
    const Bytes &clientId()
    {
        if (c_.role == Role::Server)
            return peerId_;
        if (!c_.shared) {
            if (ownId_.empty()) {
                ownId_.resize(32);
                c_.entropy().fill(ownId_.data(), 32);
            }
            return ownId_;
        }
        const std::lock_guard guard(c_.shared->lock);
        if (c_.shared->obfsClientId.size() != 32) {
            c_.shared->obfsClientId.resize(32);
            c_.entropy().fill(c_.shared->obfsClientId.data(), 32);
        }
        return c_.shared->obfsClientId;
    }

    // Type, version bytes 03 03, then the length as two big-endian bytes.
    static void recordHeader(Bytes &out, uint8_t type, size_t length)
    {
        out.push_back(type);
        out.push_back(0x03);
        out.push_back(0x03);
        appendU16(out, length);
    }

    // Application data in records of varied size, as a browser's would be.
    void records(const uint8_t *data, size_t length, Bytes &out)
    {
        // Above 2048 bytes, records of 100 to 4195 bytes are cut off at random; what is left, at
        // most 2048 bytes, goes in one last record.
        while (length > 2048) {
            const size_t n = std::min<size_t>(c_.entropy().u16() % 4096 + 100, length);
            recordHeader(out, 0x17, n);
            append(out, data, n);
            data += n;
            length -= n;
        }
        if (length > 0) {
            recordHeader(out, 0x17, length);
            append(out, data, length);
        }
    }

    // 4 bytes of time, 18 random, 10 of HMAC over those: the hello's "random".
    void authData(Bytes &out, const Bytes &id)
    {
        // Four big-endian time bytes, 18 random bytes and a 10-byte MAC over those 22 make the
        // 32-byte random field.
        const uint32_t now = c_.entropy().now();
        const size_t at = out.size();
        for (int i = 3; i >= 0; --i)
            out.push_back(uint8_t(now >> (8 * i)));
        out.resize(at + 22);
        c_.entropy().fill(out.data() + at + 4, 18);
        uint8_t mac[10];
        tlsHmac(c_, id, out.data() + at, 22, mac);
        append(out, mac, 10);
    }

    void clientHello(Bytes &out)
    {
        const Bytes &id = clientId();
        // The name to present; an address is not sent as a name.
        const HostParam param = hostParam(c_);
        std::string host = param.hosts.empty() ? std::string() : pick(param.hosts, c_.entropy());
        const std::string whole = c_.obfsParam.empty() ? c_.host : c_.obfsParam.substr(0, c_.obfsParam.find('#'));
        if (!whole.empty() && whole.back() >= '0' && whole.back() <= '9')
            host.clear();
        Bytes ticket;
        {
            std::unique_lock<std::mutex> guard;
            // The default-constructed lock holds nothing; only with shared state is the lock
            // taken.
            if (c_.shared)
                guard = std::unique_lock(c_.shared->lock);
            // One ticket per name, 128 to 384 bytes in steps of 16, is made on first use and
            // reused by later hellos for that name.
            Bytes *kept = c_.shared ? &c_.shared->tickets[host] : &ownTicket_;
            if (kept->empty()) {
                kept->resize((c_.entropy().u16() % 17 + 8) * 16);
                c_.entropy().fill(kept->data(), kept->size());
            }
            ticket = *kept;
        }
        Bytes body;
        append(body, "\x03\x03", 2);
        authData(body, id);
        // The session id field carries the client id, which the server reads back as peerId_.
        body.push_back(0x20);
        append(body, id.data(), id.size());
        static const uint8_t suites[] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc,
                                         0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35,
                                         0x00, 0x2f, 0x00, 0x0a, 0x01, 0x00};
        append(body, suites, sizeof suites);
        Bytes ext;
        append(ext, "\xff\x01\x00\x01\x00", 5);
        // server_name
        append(ext, "\x00\x00", 2);
        // Nested lengths: with "a.com" (5 bytes) the extension length is 10, the list length 8,
        // then type 0 and the name length 5.
        appendU16(ext, host.size() + 5);
        appendU16(ext, host.size() + 3);
        ext.push_back(0x00);
        appendU16(ext, host.size());
        append(ext, host);
        append(ext, "\x00\x17\x00\x00", 4);
        append(ext, "\x00\x23", 2);
        // The ticket goes out with its two-byte length.
        appendU16(ext, ticket.size());
        append(ext, ticket.data(), ticket.size());
        static const uint8_t rest[] = {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                                       0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03,
                                       0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00,
                                       0x75, 0x50, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0a, 0x00,
                                       0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};
        append(ext, rest, sizeof rest);
        appendU16(body, ext.size());
        append(body, ext.data(), ext.size());
        append(out, "\x16\x03\x01", 3);
        // Record length is the body plus four: a type byte and a three-byte length whose high byte
        // is always zero.
        appendU16(out, body.size() + 4);
        append(out, "\x01\x00", 2);
        appendU16(out, body.size());
        append(out, body.data(), body.size());
    }

    // The node's ServerHello, maybe a NewSessionTicket, ChangeCipherSpec and Finished, the
    // last ending in an HMAC over all before it.
    Step readServerHello()
    {
        if (in_.size() >= 1 && in_[0] != 0x16)
            return Step::Bad;
        // Once 43 bytes are in, the hello's random is checked: it starts at 11 (a 5-byte record
        // header, a 4-byte handshake header and 2 version bytes), its 22 signed bytes are followed
        // by the MAC at 33 to 42.
        if (in_.size() >= 43) {
            uint8_t mac[10];
            tlsHmac(c_, clientId(), in_.data() + 11, 22, mac);
            if (std::memcmp(mac, in_.data() + 33, 10) != 0)
                return Step::Bad;
        }
        size_t at = 0;
        bool afterChange = false;
        while (at + 5 <= in_.size()) {
            const uint8_t type = in_[at];
            const size_t n = readU16(&in_[at + 3]);
            // Only whole records of types 0x16 and 0x14 are accepted, each within kMaxTlsRecord
            // and all within kMaxObfsHead.
            if ((type != 0x16 && type != 0x14) || n > kMaxTlsRecord || at + 5 + n > kMaxObfsHead)
                return Step::Bad;
            if (at + 5 + n > in_.size())
                break;
            at += 5 + n;
            // The record after a 0x14 record ends the handshake; its last 10 bytes must be the MAC
            // over everything before them, as serverHello writes it.
            if (afterChange) {
                if (type != 0x16 || n < 10)
                    return Step::Bad;
                uint8_t mac[10];
                tlsHmac(c_, clientId(), in_.data(), at - 10, mac);
                if (std::memcmp(mac, in_.data() + at - 10, 10) != 0)
                    return Step::Bad;
                // Application records that arrived in the same read stay in in_ for appData.
                in_.erase(in_.begin(), in_.begin() + long(at));
                return Step::Done;
            }
            // Only the record right before counts, so the check follows the first 0x14 record.
            afterChange = type == 0x14;
        }
        return in_.size() > kMaxObfsHead ? Step::Bad : Step::More;
    }

    Step readClientHello()
    {
        if (in_.size() >= 3 && !startsWith(in_, "\x16\x03\x01"))
            return Step::Bad;
        if (in_.size() < 5)
            return Step::More;
        const size_t n = readU16(&in_[3]);
        if (n > kMaxObfsHead)
            return Step::Bad;
        if (in_.size() < 5 + n)
            return Step::More;
        const uint8_t *p = in_.data() + 5;
        // 01 00 <length>, version 03 03, 32 bytes of "random", session id of 32.
        if (n < 4 + 2 + 32 + 1 + 32 || p[0] != 0x01 || p[1] != 0x00 || readU16(p + 2) != n - 4 || p[4] != 0x03
            || p[5] != 0x03 || p[38] < 32)
            return Step::Bad;
        const uint8_t *verify = p + 6;
        const size_t idLength = p[38];
        if (39 + idLength > n)
            return Step::Bad;
        // The session id becomes the client id that keys every later MAC on this connection.
        peerId_.assign(p + 39, p + 39 + idLength);
        uint8_t mac[10];
        tlsHmac(c_, peerId_, verify, 22, mac);
        if (std::memcmp(mac, verify + 22, 10) != 0)
            return Step::Bad;
        // The hello's time, within a day (or "obfs_param" seconds) of ours.
        long maxSkew = 86400;
        if (!c_.obfsParam.empty()) {
            char *end = nullptr;
            const long v = std::strtol(c_.obfsParam.c_str(), &end, 10);
            if (end && *end == '\0')
                maxSkew = v;
        }
        const uint32_t sent = uint32_t(verify[0]) << 24 | uint32_t(verify[1]) << 16 | uint32_t(verify[2]) << 8 | verify[3];
        // The difference is cast to a signed 32-bit value, so a hello from the future shows as a
        // negative skew.
        const int32_t skew = int32_t(c_.entropy().now() - sent);
        if (maxSkew > 0 && (skew < -maxSkew || skew > maxSkew))
            return Step::Bad;
        // The replay check runs only with shared state, under its lock.
        if (c_.shared) {
            const std::lock_guard guard(c_.shared->lock);
            if (!c_.shared->admitHello(verify))
                return Step::Bad; // a hello seen before: a replay
        }
        in_.erase(in_.begin(), in_.begin() + long(5 + n));
        return Step::Done;
    }

    bool serverHello(const uint8_t *data, size_t length, Bytes &out)
    {
        const size_t at = out.size();
        Bytes body;
        append(body, "\x03\x03", 2);
        authData(body, peerId_);
        body.push_back(0x20);
        append(body, peerId_.data(), peerId_.size());
        append(body, "\xc0\x2f\x00\x00\x05\xff\x01\x00\x01\x00", 10);
        append(out, "\x16\x03\x03", 3);
        appendU16(out, body.size() + 4);
        append(out, "\x02\x00", 2);
        appendU16(out, body.size());
        append(out, body.data(), body.size());
        // When u8() % 9 is 0, a further record with 64 to 390 random bytes, always an even count,
        // follows the hello.
        if (c_.entropy().u8() % 9 < 1) {
            const size_t n = (c_.entropy().u16() % 164) * 2 + 64;
            append(out, "\x16\x03\x03", 3);
            appendU16(out, n + 4);
            append(out, "\x04\x00", 2);
            appendU16(out, n);
            const size_t t = out.size();
            out.resize(t + n);
            c_.entropy().fill(out.data() + t, n);
        }
        append(out, "\x14\x03\x03\x00\x01\x01", 6);
        // The Finished record is 32 or 40 bytes; its MAC covers all records written from at, which
        // is what readServerHello checks.
        const size_t finished = c_.entropy().u8() % 2 ? 40 : 32;
        append(out, "\x16\x03\x03", 3);
        appendU16(out, finished);
        const size_t r = out.size();
        out.resize(r + finished - 10);
        c_.entropy().fill(out.data() + r, finished - 10);
        uint8_t mac[10];
        tlsHmac(c_, peerId_, out.data() + at, out.size() - at, mac);
        append(out, mac, 10);
        // The server turns Established here, so its data goes out in records right after its
        // handshake.
        state_ = State::Established;
        records(data, length, out);
        return true;
    }

    Step readClientFinished()
    {
        static const uint8_t change[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00};
        // The fixed prefix is compared as far as it has arrived, so a wrong byte fails before the
        // rest comes.
        const size_t have = std::min(in_.size(), sizeof change);
        if (std::memcmp(in_.data(), change, have) != 0)
            return Step::Bad;
        if (in_.size() < 11)
            return Step::More;
        // The tenth fixed byte is the high byte of this length, so only Finished records under 256
        // bytes pass.
        const size_t n = readU16(&in_[9]);
        if (n < 10)
            return Step::Bad;
        if (in_.size() < 11 + n)
            return Step::More;
        uint8_t mac[10];
        // The MAC covers everything but its own last 10 bytes; the client's 32-byte Finished makes
        // 43 bytes consumed.
        tlsHmac(c_, peerId_, in_.data(), 11 + n - 10, mac);
        if (std::memcmp(mac, in_.data() + 11 + n - 10, 10) != 0)
            return Step::Bad;
        in_.erase(in_.begin(), in_.begin() + long(11 + n));
        return Step::Done;
    }

    // Application-data records: their bodies are the stream; anything else ends it.
    bool appData(Bytes &out)
    {
        size_t at = 0;
        while (at + 5 <= in_.size()) {
            // Any record other than 0x17 03 03 fails the stream.
            if (in_[at] != 0x17 || in_[at + 1] != 0x03 || in_[at + 2] != 0x03)
                return false;
            const size_t n = readU16(&in_[at + 3]);
            if (n > kMaxTlsRecord)
                return false;
            // A record not yet whole stays in in_ for the next read.
            if (at + 5 + n > in_.size())
                break;
            append(out, in_.data() + at + 5, n);
            at += 5 + n;
        }
        in_.erase(in_.begin(), in_.begin() + long(at));
        if (in_.empty())
            Bytes().swap(in_);
        return true;
    }

    TransformContext &c_;
    const bool compatible_;
    State state_ = State::Start;
    bool helloVerified_ = false, clientFinished_ = false;
    Bytes in_;            // records read but not yet whole (bounded: one record, or the handshake)
    Bytes held_;          // the client's records written during the handshake
    Bytes peerId_;        // the server's view of the client's id
    Bytes ownId_, ownTicket_; // without shared state (tests)
};

} // namespace

// Each factory builds one transform; the Compatible ones let a server that finds no disguise take
// the bytes as plain stream data instead of failing.
std::unique_ptr<Transform> makeHttpSimple(TransformContext &c) { return std::make_unique<HttpObfs>(c, false, false); }
std::unique_ptr<Transform> makeHttpSimpleCompatible(TransformContext &c)
{
    return std::make_unique<HttpObfs>(c, false, true);
}
std::unique_ptr<Transform> makeHttpPost(TransformContext &c) { return std::make_unique<HttpObfs>(c, true, false); }
std::unique_ptr<Transform> makeHttpPostCompatible(TransformContext &c) { return std::make_unique<HttpObfs>(c, true, true); }
std::unique_ptr<Transform> makeRandomHead(TransformContext &c) { return std::make_unique<RandomHead>(c, false); }
std::unique_ptr<Transform> makeRandomHeadCompatible(TransformContext &c) { return std::make_unique<RandomHead>(c, true); }
std::unique_ptr<Transform> makeTlsTicketAuth(TransformContext &c) { return std::make_unique<TlsTicketAuth>(c, false); }
std::unique_ptr<Transform> makeTlsTicketAuthCompatible(TransformContext &c)
{
    return std::make_unique<TlsTicketAuth>(c, true);
}

} // namespace tarnfly::tunnel::obfs
