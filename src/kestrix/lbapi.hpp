#pragma once
// The records in which the Kestrix service describes a website, and the rule
// by which a node derives a website's load-balancer settings from the
// website's options in the shared store. Kept in a namespace of its own: the
// service's Website is not the shared website record.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "store/application.hpp"
#include "store/website.hpp"

namespace orvalen::lbapi {

// The issuer, certificate and key of the shared record's certificate; the
// other fields of the shared certificate are not carried.
struct Certificate {
  std::string Issuer;   // "issuer"
  std::string Public;   // "public"
  std::string Private;  // "private"

  bool operator==(const Certificate&) const = default;
};

// Every key is always written; "certificate" only when present.
struct LoadBalancerSettings {
  bool UpstreamsUseHttps = false;                 // "upstreams_use_https"
  bool EnableHttp3 = false;                       // "enable_http3"
  bool ForceHttps = false;                        // "force_https"
  bool CacheStaticFiles = false;                  // "cache_static_files"
  bool CacheDynamicPages = false;                 // "cache_dynamic_pages"
  bool DdosProtection = false;                    // "ddos_protection"
  bool DdosProtectionAdvanced = false;            // "ddos_protection_advanced"
  bool KestrixProtection = false;                 // "kestrix_protection"
  std::string CertsIssuer;                        // "certs_issuer": "letsencrypt", "zerossl", "custom" or ""
  bool ForceSubdomainsRedirect = false;           // "force_subdomains_redirect"
  bool EarlyHints = false;                        // "early_hints"
  std::string Webhook;                            // "webhook"
  std::optional<lbapi::Certificate> Certificate;  // "certificate"

  bool operator==(const LoadBalancerSettings&) const = default;
  std::string MarshalJSON() const;
};

// A value read from a database column, as a database layer hands it over.
// Only the bytes alternative holds website settings.
using ColumnValue = std::variant<std::nullptr_t, std::int64_t, double, bool, std::vector<std::uint8_t>, std::string>;

struct WebsiteSettings {
  std::optional<std::map<std::string, bool>> Rulesets;      // "rulesets" (null when absent)
  std::optional<std::map<std::string, std::string>> Rules;  // "rules": rule name to value (null when absent)
  std::optional<LoadBalancerSettings> Loadbalancer;         // "loadbalancer", written only when present
  std::string CustomRules;  // "custom_rules": one JSON value, written only when not empty

  bool operator==(const WebsiteSettings&) const = default;
  std::string MarshalJSON() const;

  // Fills the record in place from a column's bytes: members present in the
  // JSON replace fields, maps gain the decoded entries, and afterwards only
  // rules named in known_rules stay. Any other kind of value is refused.
  Result<void> Scan(const ColumnValue& value);
};

// The service's website record as it is read from JSON, before the local
// settings are put in. Website has exactly the same fields and keys.
struct LocalWebsite {
  std::string Domain;                       // "domain", written only when not empty
  TextList Subdomain;                       // "subdomain"
  std::string UserId;                       // "user_id", written only when not empty
  TextList Ip;                              // "ip"
  TextList Tag;                             // "tag"
  std::string Status;                       // "status", written only when not empty
  std::optional<WebsiteSettings> Settings;  // "settings", written only when present

  bool operator==(const LocalWebsite&) const = default;
  std::string MarshalJSON() const;

  // The plain decoder: members matched by key, exactly first and then
  // without regard to letter case; a member of the wrong type fails.
  Result<void> UnmarshalJSON(std::string_view json);
};

// Reads the text stored under a key; the store's error when it can't.
using RecordReader = std::function<Result<std::string>(const std::string& key)>;

struct Website : LocalWebsite {
  // Decodes like LocalWebsite, then replaces whatever the JSON carried under
  // "loadbalancer" by the settings derived from the local store (read through
  // records; an empty reader counts as a store that can't be read). On a
  // decoding error the record is left as it was.
  Result<void> UnmarshalJSON(std::string_view json, const RecordReader& records);
};

// The rule names the model accepts.
inline constexpr std::array<std::string_view, 8> known_rules = {
    "search_engines",  "social_networks",  "services_and_payments", "humans",
    "security_issues", "content_scrapers", "emulated_humans",       "suspicious_behaviour",
};

// The settings used when a website's record cannot be read.
LoadBalancerSettings FallbackSettings();

// The settings that a website's options (and certificate) describe.
LoadBalancerSettings SettingsFromRecord(const orvalen::Website& record);

// The settings of the website stored under "ic:domain:" + domain. Never
// fails: a store or decoding failure gives FallbackSettings().
LoadBalancerSettings GetLocalWebsiteSettings(const RecordReader& records, std::string_view domain);
// The same, reading the shared store through app.
LoadBalancerSettings GetLocalWebsiteSettings(const Application& app, std::string_view domain);

}  // namespace orvalen::lbapi
