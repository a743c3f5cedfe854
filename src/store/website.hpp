#pragma once
// The website record: one per customer website, stored as JSON under
// "ic:domain:" + domain, handed to the site template and sent to webhooks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvalen {

struct Certificate {
  std::string Issuer;       // "issuer": the issuing authority's chain, PEM
  std::string Public;       // "public": the website's certificate, PEM
  std::string Private;      // "private": its private key, PEM
  std::string CSR;          // "csr": carried, not used
  std::int64_t LastUpdated = 0;  // "last_updated": carried, not used

  bool operator==(const Certificate&) const = default;
};

// A list or map that may be absent (written as null) or present and empty
// (written as [] or {}).
using TextList = std::optional<std::vector<std::string>>;
using OptionMap = std::optional<std::map<std::string, std::string>>;

struct Website {
  std::string Name;                  // "domain"
  TextList Subdomains;               // "subdomains"
  TextList Upstreams;                // "upstreams"
  OptionMap Options;                 // "options" (switches are "1" and "0")
  std::string Status;                // "status"
  std::optional<orvalen::Certificate> Certificate;  // "certificate"
  TextList KXnodes;                  // "servers"
  TextList EarlyHintsURIs;           // "early_hints_uris"
  std::uint64_t Version = 0;         // "version": save counter
  std::string IntState;              // "int_state": lifecycle state
  std::string UserId;                // "user_id", left out when empty
  std::string IPv4;                  // in memory only
  std::string IPv6;                  // in memory only

  bool operator==(const Website&) const = default;

  // The JSON form: members in the order above, no white space.
  std::string MarshalJSON() const;

  // Decodes a stored text into this record (which should be fresh), then
  // applies the rule "empty IntState takes Status". The JSON literal null is
  // an error, never an absent record.
  Result<void> UnmarshalJSON(std::string_view text);

  // The value of option key, or "" when absent.
  std::string option(std::string_view key) const;

  // True when option key is exactly "1".
  bool option_on(std::string_view key) const { return option(key) == "1"; }
};

// Decodes a stored text into a new record (UnmarshalJSON).
Result<Website> decode_website(std::string_view text);

// The "version" member of a stored text, or 0 when the text is not JSON or
// the member is missing or not an unsigned integer.
std::uint64_t stored_version(std::string_view text);

}  // namespace orvalen
