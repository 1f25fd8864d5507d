// The body of a plain HTTP request through the proxy, followed byte by byte so that exactly
// the body reaches the target (see BodyFramer in HttpProxy.h).
#include "HttpProxy.h"

#include <algorithm>
#include <cctype>

namespace tarnfly::tunnel::http {

// A request with no body leaves state_ at its Done default, so take() claims nothing; a
// length-framed one counts down contentLength, and a chunked one starts by reading a size line.
BodyFramer::BodyFramer(const Request &request)
{
    if (request.body == Request::Body::Length) {
        state_ = State::Data;
        left_ = request.contentLength;
        byLength_ = true;
    } else if (request.body == Request::Body::Chunked) {
        state_ = State::Size;
    }
}

// Returns how many leading bytes belong to the body; the loop stops at Done, so a count below
// length marks where the body ended. A byte that turns the framing Bad is still counted.
size_t BodyFramer::take(const uint8_t *data, size_t length)
{
    // Chunk extensions and trailers are relayed but bounded: no real client sends more.
    constexpr size_t kMaxLineBytes = kMaxHead;
    size_t i = 0;
    while (i < length && state_ != State::Done && state_ != State::Bad) {
        const char c = char(data[i]);
        switch (state_) {
        case State::Data: {
            // Whole runs of data are skipped at once; continue bypasses the ++i below, since i has
            // already moved past them.
            const size_t n = size_t(std::min<uint64_t>(left_, length - i));
            left_ -= n;
            i += n;
            if (left_ == 0)
                state_ = byLength_ ? State::Done : State::DataCr;
            continue;
        }
        case State::Size:
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                // Fifteen hex digits keep left_ below 2^60, so multiplying by 16 and adding cannot
                // overflow; "1a" gives 1, then 1*16+10 = 26.
                if (++digits_ > 15)
                    state_ = State::Bad;
                else
                    left_ = left_ * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
            } else if (digits_ == 0) {
                state_ = State::Bad;
            } else if (c == ';' || c == ' ' || c == '\t') {
                state_ = State::Ext;
            } else if (c == '\r') {
                state_ = State::SizeLf;
            } else if (c == '\n') {
                // A bare LF is taken like CRLF; a size of zero is the last chunk, which trailers
                // follow.
                state_ = left_ == 0 ? State::TrailerStart : State::Data;
            } else {
                state_ = State::Bad;
            }
            break;
        // lineBytes_ is never reset, so kMaxLineBytes bounds all extension and trailer bytes of
        // one body together, not each line.
        case State::Ext:
            if (c == '\r')
                state_ = State::SizeLf;
            else if (c == '\n')
                state_ = left_ == 0 ? State::TrailerStart : State::Data;
            else if (++lineBytes_ > kMaxLineBytes)
                state_ = State::Bad;
            break;
        case State::SizeLf:
            state_ = c != '\n' ? State::Bad : left_ == 0 ? State::TrailerStart : State::Data;
            break;
        case State::DataCr:
            state_ = c == '\r' ? State::DataLf : c == '\n' ? State::Size : State::Bad;
            if (state_ == State::Size)
                digits_ = 0;
            break;
        case State::DataLf:
            state_ = c == '\n' ? State::Size : State::Bad;
            digits_ = 0;
            break;
        case State::TrailerStart:
            // An empty line right after the last chunk or a trailer ends the body; any other byte
            // starts a trailer line.
            state_ = c == '\r' ? State::EndLf : c == '\n' ? State::Done : State::Trailer;
            if (state_ == State::Trailer && ++lineBytes_ > kMaxLineBytes)
                state_ = State::Bad;
            break;
        case State::Trailer:
            if (c == '\n')
                state_ = State::TrailerStart;
            else if (++lineBytes_ > kMaxLineBytes)
                state_ = State::Bad;
            break;
        case State::EndLf:
            state_ = c == '\n' ? State::Done : State::Bad;
            break;
        case State::Done:
        case State::Bad:
            break;
        }
        ++i;
    }
    return i;
}

} // namespace tarnfly::tunnel::http
