/*
 * Parses rule-file text into three lists (bypass, proxy, block) and picks a route from them for an
 * address or a host name. Each list holds address ranges and host patterns. Address lines become
 * inclusive [first, last] ranges. `AddressRanges::finish` sorts and merges them, so a lookup is
 * one binary search. Host lines go to a suffix hash set, an exact-name hash set or an RE2 set,
 * depending on how literal they are. `parse` must run its `finish` steps before any lookup. The
 * route checks always run block, then proxy, then bypass, then fall back to the file's mode.
 */
#include "Acl.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <cstring>

namespace tarnfly::tunnel {

namespace {

// Packs 16 network-order bytes into big-endian high and low halves, so comparing the pairs orders
// addresses numerically; "::1" becomes {0, 1}.
AddressRanges::V6 toV6(const uint8_t *b)
{
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i)
        hi = (hi << 8) | b[i];
    for (int i = 8; i < 16; ++i)
        lo = (lo << 8) | b[i];
    return {hi, lo};
}

// Needs ranges sorted by start and non-overlapping, as `finish` leaves them. With [10,20] and
// [30,40] and the value 25, upper_bound lands on [30,40], the step back gives [10,20], and 20 < 25
// yields false. It uses only operator<, so the same code serves uint32_t and V6.
template <typename T>
bool inRanges(const std::vector<std::pair<T, T>> &ranges, const T &value)
{
    // The first range starting after the value; the one before it is the only candidate.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                               [](const T &v, const std::pair<T, T> &r) { return v < r.first; });
    // The value lies below every range's start.
    if (it == ranges.begin())
        return false;
    --it;
    return !(it->second < value);
}

// After sorting, each range folds into the last kept one when it overlaps it or begins right after
// its end (`isNext`). For v4, [1,5] and [6,9] become [1,9].
template <typename T, typename Next>
void merge(std::vector<std::pair<T, T>> &ranges, Next isNext)
{
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<T, T>> out;
    for (const auto &r : ranges) {
        if (!out.empty() && (!(out.back().second < r.first) || isNext(out.back().second, r.first))) {
            // A range lying wholly inside the previous one leaves that range's end unchanged.
            if (out.back().second < r.second)
                out.back().second = r.second;
        } else {
            out.push_back(r);
        }
    }
    ranges.swap(out);
}

// The trailing '\r' is dropped only at the end, so lines of a CRLF file compare the same as LF
// lines.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

uint32_t v4At(const uint8_t *b) { return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]; }

// The IPv4 address an IPv6 address carries, for the forms that reach that IPv4 host:
// mapped (::ffff:a.b.c.d), compatible (::a.b.c.d), the NAT64 well-known prefix
// (64:ff9b::a.b.c.d), 6to4 (2002:AABB:CCDD::/48) and Teredo (2001:0::/32, the client
// address inverted in the last four bytes). A rule for the IPv4 address holds for each.
bool embeddedV4(const uint8_t *ip, uint32_t &out)
{
    static constexpr uint8_t zeros[12] = {};
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(ip, mapped, 12) == 0 || std::memcmp(ip, nat64, 12) == 0)
        out = v4At(ip + 12);
    // "::" and "::1" are IPv6's own, not IPv4-compatible addresses.
    else if (std::memcmp(ip, zeros, 12) == 0 && v4At(ip + 12) > 1)
        out = v4At(ip + 12);
    else if (ip[0] == 0x20 && ip[1] == 0x02)
        out = v4At(ip + 2);
    else if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0 && ip[3] == 0)
        out = ~v4At(ip + 12);
    else
        return false;
    return true;
}

} // namespace

void AddressRanges::finish()
{
    // Without the UINT32_MAX guard, a + 1 would wrap to 0 and count as adjacent to a range
    // starting at 0.
    merge(v4_, [](uint32_t a, uint32_t b) { return a != UINT32_MAX && a + 1 == b; });
    merge(v6_, [](V6 a, V6 b) {
        // Successor of a V6 address: the low half carries into the high half, so {0, MAX} is
        // followed by {1, 0}; the very top address has none.
        V6 n = a.second == UINT64_MAX ? V6{a.first + 1, 0} : V6{a.first, a.second + 1};
        return !(a.first == UINT64_MAX && a.second == UINT64_MAX) && n == b;
    });
}

bool AddressRanges::containsV4(uint32_t address) const { return inRanges(v4_, address); }
bool AddressRanges::containsV6(V6 address) const { return inRanges(v6_, address); }

bool addAddressRule(std::string_view line, AddressRanges &ranges)
{
    if (line.size() > 64)
        return false;
    std::string text(line);
    int prefix = -1;
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit))
            return false;
        prefix = std::stoi(bits);
        text.resize(slash);
    }
    uint8_t buf[16] = {};
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
        if (prefix > 32)
            return false;
        const uint32_t a = (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) | buf[3];
        const int p = prefix < 0 ? 32 : prefix;
        // A /0 is handled apart because shifting a 32-bit value by 32 is undefined; its mask 0
        // covers every address.
        const uint32_t mask = p == 0 ? 0 : ~uint32_t(0) << (32 - p);
        ranges.addV4(a & mask, (a & mask) | ~mask);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        if (prefix > 128)
            return false;
        const int p = prefix < 0 ? 128 : prefix;
        AddressRanges::V6 a = toV6(buf);
        // The prefix is split over the two halves: /72 keeps every high bit and the top 8 low
        // bits, while /64 keeps the high half and none of the low one.
        const uint64_t hiMask = p >= 64 ? UINT64_MAX : p == 0 ? 0 : ~uint64_t(0) << (64 - p);
        const uint64_t loMask = p <= 64 ? 0 : p == 128 ? UINT64_MAX : ~uint64_t(0) << (128 - p);
        ranges.addV6({a.first & hiMask, a.second & loMask}, {(a.first & hiMask) | ~hiMask, (a.second & loMask) | ~loMask});
        return true;
    }
    return false;
}

HostPatterns::HostPatterns() = default;
HostPatterns::~HostPatterns() = default;
HostPatterns::HostPatterns(HostPatterns &&) noexcept = default;
HostPatterns &HostPatterns::operator=(HostPatterns &&) noexcept = default;

namespace {
// Matching is case-insensitive, so patterns meet hosts in any case. Errors are not logged because
// an invalid pattern only makes `add` return false.
RE2::Options setOptions()
{
    RE2::Options o;
    o.set_log_errors(false);
    o.set_case_sensitive(false);
    // Tens of thousands of patterns need more than RE2's default budget for one automaton.
    o.set_max_mem(int64_t(512) << 20);
    return o;
}
} // namespace

namespace {

// The domain a pattern's body spells literally ("example\.com" -> "example.com"), lower
// case; none when the body holds anything but name characters and escaped dots.
std::optional<std::string> literalDomain(std::string_view body)
{
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\\' && i + 1 < body.size() && body[i + 1] == '.') {
            out += '.';
            ++i;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += c;
        } else if (c >= 'A' && c <= 'Z') {
            out += char(c - 'A' + 'a');
        } else {
            return std::nullopt;
        }
    }
    if (out.empty() || out.front() == '.' || out.back() == '.')
        return std::nullopt;
    return out;
}

// Narrows `s` only when both the prefix and the suffix are present; otherwise `s` is left
// untouched.
bool strip(std::string_view &s, std::string_view prefix, std::string_view suffix)
{
    if (s.size() < prefix.size() + suffix.size() || s.substr(0, prefix.size()) != prefix
        || s.substr(s.size() - suffix.size()) != suffix)
        return false;
    s = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
    return true;
}

} // namespace

// Four spellings of "this domain or any subdomain" followed by "$" with a literal body go to
// `suffixes_`, so "(^|\.)example\.com$" stores "example.com". "^literal$" goes to `exact_`.
// Anything else enters the RE2 set unanchored. A repeated literal still raises `count_`, though
// the set keeps one copy.
bool HostPatterns::add(std::string_view pattern)
{
    for (const std::string_view prefix : {"(^|\\.)", "(?:^|\\.)", "^(.*\\.)?", "^(?:.*\\.)?"}) {
        std::string_view body = pattern;
        if (strip(body, prefix, "$"))
            if (const auto domain = literalDomain(body)) {
                suffixes_.insert(*domain);
                ++count_;
                return true;
            }
    }
    if (std::string_view body = pattern; strip(body, "^", "$"))
        if (const auto domain = literalDomain(body)) {
            exact_.insert(*domain);
            ++count_;
            return true;
        }
    // The set is built lazily, so a file of literal domains alone never builds an RE2 automaton.
    if (!set_)
        set_ = std::make_unique<re2::RE2::Set>(setOptions(), RE2::UNANCHORED);
    std::string error;
    // RE2 returns a negative index for an invalid expression; the error text is discarded.
    if (set_->Add(re2::StringPiece(pattern.data(), pattern.size()), &error) < 0)
        return false;
    ++count_;
    ++regexCount_;
    return true;
}

// With no expressions there is nothing to compile. Compile fails when the automaton exceeds the
// `max_mem` budget, and `parse` then reports the file as unusable.
bool HostPatterns::finish()
{
    if (!set_ || regexCount_ == 0)
        return true;
    compiled_ = set_->Compile();
    return compiled_;
}

bool HostPatterns::matches(std::string_view host) const
{
    if (!suffixes_.empty() || !exact_.empty()) {
        // Only the hash lookups see this lowered copy of at most 255 characters; the RE2 set gets
        // the host unchanged and relies on its case-insensitive option.
        std::string lower(host.substr(0, 255));
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        if (exact_.count(lower))
            return true;
        // "a.b.example.com", then "b.example.com", "example.com", "com".
        for (size_t from = 0; from < lower.size();) {
            if (suffixes_.count(lower.substr(from)))
                return true;
            const size_t dot = lower.find('.', from);
            if (dot == std::string::npos)
                break;
            from = dot + 1;
        }
    }
    // Without a successful compile the set is absent or unusable, so only the hash sets can have
    // matched.
    if (!compiled_)
        return false;
    return set_->Match(re2::StringPiece(host.data(), host.size()), nullptr);
}

// Reads line by line, and every line counts in `lines`, including blank and comment lines. Mode
// headers set `bypassAll_`, and the last one wins. List headers switch the target list. After
// reading, each list is finished, and the first host set that fails to compile ends parsing with
// an error.
Acl::ParseResult Acl::parse(std::string_view text)
{
    ParseResult result;
    AclList *current = &bypass_; // lines before any list header are bypass rules, as the common clients read them
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without a newline is still handled, after which the text is empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++result.lines;
        if (line.empty() || line.front() == '#')
            continue;
        if (line == "[proxy_all]" || line == "[accept_all]") {
            bypassAll_ = false;
        } else if (line == "[bypass_all]" || line == "[reject_all]") {
            bypassAll_ = true;
        } else if (line == "[bypass_list]" || line == "[black_list]") {
            current = &bypass_;
        } else if (line == "[proxy_list]" || line == "[white_list]") {
            current = &proxy_;
        } else if (line == "[outbound_block_list]") {
            current = &block_;
        } else if (line.front() == '[' && line.back() == ']') {
            ++result.skipped; // a section we do not know: its lines still land in the last list
        } else if (!addAddressRule(line, current->addresses) && !current->hosts.add(line)) {
            ++result.skipped;
        }
    }
    for (AclList *list : {&bypass_, &proxy_, &block_}) {
        list->addresses.finish();
        if (!list->hosts.finish()) {
            result.error = "the host patterns of the rule file do not fit the matcher's memory";
            return result;
        }
    }
    return result;
}

Acl::Route Acl::routeAddress(const uint8_t *ip, size_t length) const
{
    uint32_t embedded = 0;
    const bool carries = length == 16 && embeddedV4(ip, embedded);
    auto on = [&](const AclList &list) {
        if (length == 4)
            return list.addresses.containsV4(v4At(ip));
        return list.addresses.containsV6(toV6(ip)) || (carries && list.addresses.containsV4(embedded));
    };
    if (on(block_))
        return Route::Block;
    // An explicit proxy rule wins over a bypass rule: when the two lists overlap, carrying
    // the traffic through the node is the choice that leaks nothing.
    if (on(proxy_))
        return Route::Proxy;
    if (on(bypass_))
        return Route::Direct;
    return bypassAll_ ? Route::Direct : Route::Proxy;
}

// The same proxy-list lookup `routeAddress` makes, without the block and bypass lists or the
// default.
bool Acl::addressOnProxyList(const uint8_t *ip, size_t length) const
{
    if (length == 4)
        return proxy_.addresses.containsV4(v4At(ip));
    uint32_t embedded = 0;
    return proxy_.addresses.containsV6(toV6(ip)) || (embeddedV4(ip, embedded) && proxy_.addresses.containsV4(embedded));
}

Acl::Route Acl::routeHost(std::string_view host, bool &decided) const
{
    // "example.com." is the same host as "example.com" to every resolver; the rules must
    // see it so too.
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    // `decided` starts true so that each early return reports a host rule matched; only the
    // fall-through clears it.
    decided = true;
    if (block_.hosts.matches(host))
        return Route::Block;
    if (proxy_.hosts.matches(host))
        return Route::Proxy;
    if (bypass_.hosts.matches(host))
        return Route::Direct;
    decided = false;
    return bypassAll_ ? Route::Direct : Route::Proxy;
}

// Address entries count as stored, so after `finish` two adjacent rules merged into one range
// count once; host patterns count per accepted line.
size_t Acl::ruleCount() const
{
    size_t n = 0;
    for (const AclList *l : {&bypass_, &proxy_, &block_})
        n += l->addresses.size() + l->hosts.size();
    return n;
}

} // namespace tarnfly::tunnel
