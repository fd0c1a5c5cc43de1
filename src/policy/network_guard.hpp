// Which network addresses a fetch made for a model may connect to.
//
// A page (or a redirect) must not point the agent at the user's own machine
// or network: loopback, link-local (cloud metadata at 169.254.169.254),
// private, unique-local, carrier-grade NAT, multicast and unspecified
// addresses are refused unless the user allows the host by name.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvan::policy {

// Whether the address is one a fetch must not reach on its own (IPv4, IPv6,
// and IPv4 inside IPv6 in its mapped, compatible and NAT64 forms).
bool is_internal_address(const sockaddr* address);

// A check for http::Request::allow_address: public addresses pass, and so do
// the addresses the `allowed_hosts` resolve to (resolved once, here).
std::function<bool(const sockaddr*)> fetch_address_guard(
    const std::vector<std::string>& allowed_hosts);

}  // namespace quorvan::policy
