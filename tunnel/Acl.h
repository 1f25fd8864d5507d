#pragma once

// The rule file (the ACL format the common Shadowsocks clients read) and the decision it
// makes for one connection. Addresses are looked up in sorted, merged ranges; host
// patterns of one list are matched together in a single RE2 set, so a file of tens of
// thousands of lines costs a connection one pass over its host name.

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>


namespace tarnfly::tunnel {

// Address ranges of one family, kept as sorted, non-overlapping [first, last] pairs.
class AddressRanges {
public:
    using V6 = std::pair<uint64_t, uint64_t>;
    void addV4(uint32_t first, uint32_t last) { v4_.emplace_back(first, last); }
    void addV6(V6 first, V6 last) { v6_.emplace_back(first, last); }
    void finish(); // sorts and merges; lookups need it
    bool containsV4(uint32_t address) const;
    bool containsV6(V6 address) const;
    bool empty() const { return v4_.empty() && v6_.empty(); }
    size_t size() const { return v4_.size() + v6_.size(); }

private:
    std::vector<std::pair<uint32_t, uint32_t>> v4_;
    std::vector<std::pair<V6, V6>> v6_;
};

class HostPatterns {
public:
    HostPatterns();
    ~HostPatterns();
    HostPatterns(HostPatterns &&) noexcept;
    HostPatterns &operator=(HostPatterns &&) noexcept;
    // False when the pattern is no valid regular expression (the line is skipped).
    bool add(std::string_view pattern);
    bool finish();
    bool matches(std::string_view host) const;
    size_t size() const { return count_; }

private:
    // Most lines of real rule files are a domain and its subdomains ("(^|\.)example\.com$")
    // or one exact host; those are looked up by the host's suffixes in a hash set, and only
    // true expressions go to the RE2 set, whose cost grows with the number of patterns.
    std::unordered_set<std::string> suffixes_, exact_;
    std::unique_ptr<re2::RE2::Set> set_;
    size_t count_ = 0;
    size_t regexCount_ = 0;
    bool compiled_ = false;
};

struct AclList {
    AddressRanges addresses;
    HostPatterns hosts;
};

class Acl {
public:
    enum class Route { Proxy, Direct, Block };

    struct ParseResult {
        size_t lines = 0;
        size_t skipped = 0;   // lines that were neither an address nor a valid pattern
        std::string error;    // set when the file as a whole cannot be used
    };
    // Reads rule-file text (bounded by the caller). Without a mode line the default is
    // "proxy all", the safer side for a user who asked for a tunnel.
    ParseResult parse(std::string_view text);

    bool bypassByDefault() const { return bypassAll_; }

    // The route for an address (4 or 16 bytes in network order).
    Route routeAddress(const uint8_t *ip, size_t length) const;
    // The route for a host name by host patterns alone; `decided` is false when no host
    // rule matched and the mode's default (or an address look-up) must decide.
    Route routeHost(std::string_view host, bool &decided) const;
    // True when the address is on the proxy list (used for names resolved in bypass mode).
    bool addressOnProxyList(const uint8_t *ip, size_t length) const;

    size_t ruleCount() const;

private:
    bool bypassAll_ = false;
    AclList bypass_, proxy_, block_;
};

// Parses "a.b.c.d", "a.b.c.d/n", an IPv6 text or "v6/n" into ranges; false if it is none.
bool addAddressRule(std::string_view line, AddressRanges &ranges);

} // namespace tarnfly::tunnel
