#pragma once
// Host names and host entries ("host", "host:port", "[v6]:port", bare v6) as
// the records carry them for upstreams and Kestrix nodes.

#include <optional>
#include <string>
#include <string_view>

namespace orvalen {

// A domain name in presentation form (ASCII only): labels of letters, digits,
// "_" and "-" of at most 63 characters, at most 254 characters with a final
// ".", not all digits. "." alone is valid.
bool isDomainName(std::string_view s);

// One upstream or node entry split into host and port.
struct HostEntry {
  std::string host;  // without brackets: "10.0.0.5", "2001:db8::5", "origin.example"
  std::string port;  // "" when the entry has none
  bool ipv6 = false; // host is an IPv6 address
};

// Splits an entry of the forms host, host:port, [IPv6]:port, [IPv6] and bare
// IPv6. Returns nothing when the form is broken (empty host, port not a
// number from 1 to 65535, bracket without an IPv6 address inside).
std::optional<HostEntry> parse_host_entry(std::string_view entry);

// True when entry parses and its host is an IP address or a domain name by
// isDomainName, so it can stand in a configuration file without changing
// what the file says.
bool is_safe_host_entry(std::string_view entry);

// True for an IPv4 address in dotted-decimal form or an IPv6 address.
bool is_ip_address(std::string_view s);

}  // namespace orvalen
