/*
 * Decides whether a socket address points at the user's own machine or network, and builds the
 * check that fetches made for a model run before connecting. internal_v4 tests IPv4 prefixes.
 * internal_v6 tests IPv6 prefixes and sends any IPv4 address carried inside an IPv6 one back
 * through the IPv4 test. address_key turns an address into a family-tagged byte string. The
 * allowed hosts are resolved once, when the guard is built, and each later connect is matched
 * against them with a set lookup, ignoring ports.
 */
#include "policy/network_guard.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

namespace quorvan::policy {
namespace {

bool internal_v4(std::uint32_t a) {  // host byte order
  auto in = [a](std::uint32_t net, int bits) {
    // The bits == 0 branch avoids shifting a 32-bit value by 32, which C++ leaves undefined.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8)      // "this" network, 0.0.0.0
         || in(0x7f000000, 8)   // loopback
         || in(0x0a000000, 8)   // private
         || in(0xac100000, 12)  // private
         || in(0xc0a80000, 16)  // private
         || in(0xa9fe0000, 16)  // link-local
         || in(0x64400000, 10)  // carrier-grade NAT
         || in(0xc0000000, 24)  // protocol assignments
         || in(0xe0000000, 4)   // multicast
         || in(0xf0000000, 4);  // reserved, broadcast
}

using Bytes = std::array<std::uint8_t, 16>;

bool internal_v6(const Bytes& b) {
  // Rebuilds the four bytes at `offset`, which are in network order, into a host-order value, so
  // an embedded IPv4 address is judged by the same ranges.
  auto v4_at = [&b](int offset) {
    return internal_v4(std::uint32_t{b[offset]} << 24 | std::uint32_t{b[offset + 1]} << 16 |
                       std::uint32_t{b[offset + 2]} << 8 | b[offset + 3]);
  };
  bool zero_head = true;  // first 10 bytes zero
  for (int i = 0; i < 10; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && b[10] == 0xff && b[11] == 0xff) return v4_at(12);  // ::ffff:a.b.c.d
  if (zero_head && b[10] == 0 && b[11] == 0) {
    return true;  // ::, ::1 and the IPv4-compatible ::a.b.c.d (deprecated)
  }
  // Aggregate initialization zero-fills the other eight bytes, so comparing all twelve matches
  // exactly 64:ff9b::/96, and the last four bytes are the IPv4 address.
  static const std::uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::memcmp(b.data(), nat64, 12) == 0) return v4_at(12);  // 64:ff9b::/96
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;       // link-local fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                       // unique-local fc00::/7
  if (b[0] == 0xff) return true;                                // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;       // site-local (deprecated)
  return false;
}

// The key is the family tag followed by the raw address bytes in network order, so ports and scope
// ids play no part; other families give an empty key.
std::string address_key(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string("6") + std::string(reinterpret_cast<const char*>(&in->sin6_addr), 16);
  }
  return {};
}

}  // namespace

bool is_internal_address(const sockaddr* address) {
  // The IPv4 address is turned into host order for internal_v4, and the IPv6 bytes are copied into
  // an array so that internal_v6 can index them.
  if (address->sa_family == AF_INET) {
    return internal_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    Bytes b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return internal_v6(b);
  }
  return true;  // anything else (unix sockets) is never fetched
}

std::function<bool(const sockaddr*)> fetch_address_guard(
    const std::vector<std::string>& allowed_hosts) {
  auto allowed = std::make_shared<std::set<std::string>>();
  for (const auto& host : allowed_hosts) {
    std::string name = host;
    // Strips the brackets from an IPv6 literal written as in a URL, so "[::1]" resolves as "::1".
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A host that does not resolve is skipped without notice and so allows nothing; resolution
    // happens only here, so later changes in DNS are not seen.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) continue;
    for (addrinfo* a = found; a; a = a->ai_next) allowed->insert(address_key(a->ai_addr));
    ::freeaddrinfo(found);
  }
  return [allowed](const sockaddr* address) {
    return !is_internal_address(address) || allowed->count(address_key(address)) > 0;
  };
}

}  // namespace quorvan::policy
