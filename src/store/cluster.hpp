#pragma once
// Cluster membership: this node's public addresses, asked of a public DNS
// resolver that answers a special name with the asker's address, and the two
// member sets in the store.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvalen {

// Where and how the public-address look-up asks.
struct ResolverConfig {
  std::string address;                      // the resolver's IP address (IPv4 or IPv6), without port or brackets
  int port = 53;                            // its UDP port
  std::string name;                         // the name it answers with the asker's own address
  std::chrono::milliseconds timeout{5000};  // wait for the answer to one attempt
  int attempts = 2;                         // attempts per look-up, at least 1
};

// A resolver as the settings write it: "addr", "addr:port" or "[addr]:port".
// Fills address and port; an error names what is wrong.
Result<ResolverConfig> parse_resolver(std::string_view text);

// Applies the per-query time-out and attempts that resolv.conf text sets in
// an "options" line ("timeout:n" seconds, "attempts:n"); values it does not
// set stay as they are.
void apply_resolv_conf_options(std::string_view resolv_conf, ResolverConfig& config);

// This node's public IPv4 address in dotted-decimal text: the first A record
// that the resolver gives for config.name, asked over UDP. Errors:
// "failed to lookup public IPv4: %w" around the resolver's error, or
// "no public IPv4 address found" for an answer without address.
Result<std::string> GetOutboundIP(const ResolverConfig& config);
// The same with AAAA records, in canonical compressed IPv6 text
// ("failed to lookup public IPv6: %w", "no public IPv6 address found").
Result<std::string> GetOutboundIPv6(const ResolverConfig& config);

// The look-ups with the node's settings (CLUSTER_RESOLVER_IPV4 or _IPV6,
// CLUSTER_MYIP_NAME) and the per-query limits of /etc/resolv.conf.
Result<std::string> GetOutboundIP();
Result<std::string> GetOutboundIPv6();

}  // namespace orvalen
