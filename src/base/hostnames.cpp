/*
 * Validates domain names and splits upstream or node entries into host and port, with inet_pton
 * deciding what counts as an IP address; is_safe_host_entry joins the parsing to those checks.
 */
#include "base/hostnames.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace orvalen {

bool isDomainName(std::string_view s) {
  if (s == ".") return true;
  if (s.empty() || s.size() > 254) return false;
  // A 254-character name is allowed only when its last character is the root dot.
  if (s.size() == 254 && s.back() != '.') return false;
  char last = '.';
  // Records whether any letter, underscore or hyphen appeared, because an all-digit name is
  // rejected at the end.
  bool non_numeric = false;
  std::size_t part_len = 0;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++part_len;
    } else if (c >= '0' && c <= '9') {
      ++part_len;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part_len;
      non_numeric = true;
    } else if (c == '.') {
      // A dot may not follow another dot or a hyphen, and each finished label needs 1 to 63
      // characters; for example "a..b" fails here.
      if (last == '.' || last == '-') return false;
      if (part_len > 63 || part_len == 0) return false;
      part_len = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || part_len > 63) return false;
  return non_numeric;
}

namespace {

bool is_ipv4(std::string_view s) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool is_ipv6(std::string_view s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

bool valid_port(std::string_view p) {
  // More than five characters is rejected before parsing, and from_chars must consume every
  // character, so "80x" and "+80" both fail.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

}  // namespace

bool is_ip_address(std::string_view s) { return is_ipv4(s) || is_ipv6(s); }

std::optional<HostEntry> parse_host_entry(std::string_view entry) {
  HostEntry out;
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = entry.substr(1, close - 1);
    if (!is_ipv6(out.host)) return std::nullopt;
    out.ipv6 = true;
    const std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':' || !valid_port(rest.substr(1))) return std::nullopt;
    out.port = rest.substr(1);
    return out;
  }
  // Two or more colons without brackets can only be a bare IPv6 address, which carries no port.
  const auto colons = std::count(entry.begin(), entry.end(), ':');
  if (colons >= 2) {
    if (!is_ipv6(entry)) return std::nullopt;
    out.host = entry;
    out.ipv6 = true;
    return out;
  }
  if (colons == 1) {
    const auto colon = entry.find(':');
    out.host = entry.substr(0, colon);
    if (!valid_port(entry.substr(colon + 1))) return std::nullopt;
    out.port = entry.substr(colon + 1);
  } else {
    out.host = entry;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool is_safe_host_entry(std::string_view entry) {
  const auto parsed = parse_host_entry(entry);
  if (!parsed) return false;
  // "." passes isDomainName but is refused as a host here.
  return parsed->ipv6 || is_ipv4(parsed->host) || (isDomainName(parsed->host) && parsed->host != ".");
}

}  // namespace orvalen
