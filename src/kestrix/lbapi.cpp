/*
 * Decodes and encodes the service's website records and derives load-balancer settings from the
 * local store. Decoders walk each JSON object and match every member against a key table with
 * match_key; for load-balancer members, kSwitches pairs each table index with a bool
 * pointer-to-member, so one table drives reading, writing and deriving from the shared record's
 * options. Writers emit keys through json::Writer in fixed order. Website::UnmarshalJSON decodes
 * like LocalWebsite, then overwrites Loadbalancer with GetLocalWebsiteSettings, which returns
 * FallbackSettings whenever the store or the record can't be read.
 */
#include "kestrix/lbapi.hpp"

#include <algorithm>

#include "base/json_writer.hpp"
#include "kestrix/json_read.hpp"

namespace orvalen::lbapi {
namespace {

using kestrix::json_read::element;
using kestrix::json_read::match_key;
using kestrix::json_read::read_bool;
using kestrix::json_read::read_text;
using kestrix::json_read::read_text_list;
using kestrix::json_read::type_error;

// The positions here are the case labels 0, 1 and 2 in decode_certificate.
constexpr std::array<std::string_view, 3> kCertificateKeys = {"issuer", "public", "private"};

// Members of LoadBalancerSettings in JSON order. The ten switches carry the
// names of the website options they are derived from.
constexpr std::array<std::string_view, 13> kLoadBalancerKeys = {
    "upstreams_use_https",
    "enable_http3",
    "force_https",
    "cache_static_files",
    "cache_dynamic_pages",
    "ddos_protection",
    "ddos_protection_advanced",
    "kestrix_protection",
    "certs_issuer",
    "force_subdomains_redirect",
    "early_hints",
    "webhook",
    "certificate",
};
// These must equal the positions in kLoadBalancerKeys that have no switch; write_loadbalancer
// loops up to kCertificate and treats every non-switch index below it as CertsIssuer or Webhook.
constexpr std::size_t kCertsIssuer = 8;
constexpr std::size_t kWebhook = 11;
constexpr std::size_t kCertificate = 12;

// The switch behind each member of kLoadBalancerKeys (none for the others).
constexpr std::array<bool LoadBalancerSettings::*, 13> kSwitches = {
    &LoadBalancerSettings::UpstreamsUseHttps,
    &LoadBalancerSettings::EnableHttp3,
    &LoadBalancerSettings::ForceHttps,
    &LoadBalancerSettings::CacheStaticFiles,
    &LoadBalancerSettings::CacheDynamicPages,
    &LoadBalancerSettings::DdosProtection,
    &LoadBalancerSettings::DdosProtectionAdvanced,
    &LoadBalancerSettings::KestrixProtection,
    nullptr,
    &LoadBalancerSettings::ForceSubdomainsRedirect,
    &LoadBalancerSettings::EarlyHints,
    nullptr,
    nullptr,
};

// Positions are the case labels of decode_settings_into.
constexpr std::array<std::string_view, 4> kSettingsKeys = {"rulesets", "rules", "loadbalancer", "custom_rules"};

// Positions are the case labels 0 to 6 of LocalWebsite::UnmarshalJSON.
constexpr std::array<std::string_view, 7> kWebsiteKeys = {"domain", "subdomain", "user_id", "ip",
                                                          "tag",    "status",    "settings"};

Result<void> not_object(element e, std::string_view what, std::string_view want) {
  return fail(type_error(e, what, want));
}

Result<void> decode_certificate(element e, std::optional<Certificate>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return not_object(e, "certificate", "Certificate");
  // An existing certificate is filled in place, so members absent from the JSON keep their earlier
  // values.
  if (!out) out.emplace();
  for (auto field : obj) {
    Result<void> st;
    // Unknown keys fall to default, leaving st in its default state, which the check below does
    // not treat as a failure.
    switch (match_key(kCertificateKeys, field.key)) {
      case 0: st = read_text(field.value, "certificate.issuer", out->Issuer); break;
      case 1: st = read_text(field.value, "certificate.public", out->Public); break;
      case 2: st = read_text(field.value, "certificate.private", out->Private); break;
      default: break;
    }
    if (!st) return st;
  }
  return {};
}

Result<void> decode_loadbalancer(element e, std::optional<LoadBalancerSettings>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return not_object(e, "loadbalancer", "LoadBalancerSettings");
  if (!out) out.emplace();
  LoadBalancerSettings& lb = *out;
  for (auto field : obj) {
    const int found = match_key(kLoadBalancerKeys, field.key);
    // match_key gives a negative value for a key that matches no table entry; such members are
    // skipped.
    if (found < 0) continue;
    const auto i = static_cast<std::size_t>(found);
    // The path, such as "loadbalancer.webhook", names the member in a type error.
    const std::string what = "loadbalancer." + std::string(kLoadBalancerKeys[i]);
    Result<void> st;
    // A non-null kSwitches entry marks a bool member; otherwise the index is 8, 11 or 12.
    if (kSwitches[i] != nullptr) {
      st = read_bool(field.value, what, lb.*kSwitches[i]);
    } else if (i == kCertsIssuer) {
      st = read_text(field.value, what, lb.CertsIssuer);
    } else if (i == kWebhook) {
      st = read_text(field.value, what, lb.Webhook);
    } else {
      st = decode_certificate(field.value, lb.Certificate);
    }
    if (!st) return st;
  }
  return {};
}

// Maps read into an existing map keep the entries they held; null empties.
template <typename V, typename ReadValue>
Result<void> decode_map(element e, std::string_view what, std::string_view want,
                        std::optional<std::map<std::string, V>>& out, ReadValue read_value) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return not_object(e, what, want);
  if (!out) out.emplace();
  for (auto field : obj) {
    // Each value starts default-initialized, and the read_ helpers leave it alone on null, so a
    // null map value becomes false or "".
    V value{};
    if (auto st = read_value(field.value, what, value); !st) return st;
    (*out)[std::string(field.key)] = std::move(value);
  }
  return {};
}

// The member's JSON text, kept as one compact value.
std::string raw_value(element e) {
  return simdjson::minify(e);
}

Result<void> decode_settings_into(element e, WebsiteSettings& s) {
  // A null settings member leaves s unchanged.
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return not_object(e, "settings", "WebsiteSettings");
  for (auto field : obj) {
    Result<void> st;
    switch (match_key(kSettingsKeys, field.key)) {
      case 0: st = decode_map(field.value, "settings.rulesets", "map[string]bool", s.Rulesets, read_bool); break;
      case 1: st = decode_map(field.value, "settings.rules", "map[string]string", s.Rules, read_text); break;
      case 2: st = decode_loadbalancer(field.value, s.Loadbalancer); break;
      // custom_rules is kept as compact text whatever its JSON type, so it never fails decoding.
      case 3: s.CustomRules = raw_value(field.value); break;
      default: break;
    }
    if (!st) return st;
  }
  return {};
}

// Writes a JSON value that came in as raw text the way it has always been
// written: compact, with "<", ">", "&", U+2028 and U+2029 escaped (they can
// only stand inside strings, so replacing them everywhere is safe).
void write_raw(json::Writer& w, std::string_view raw) {
  simdjson::dom::parser parser;
  auto parsed = kestrix::json_read::parse(parser, raw);
  // Text that parses is written compactly; text that does not parse is written as it stands.
  const std::string compact = parsed ? simdjson::minify(*parsed) : std::string(raw);
  std::string out;
  out.reserve(compact.size());
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < compact.size() && compact[i + 1] == '\x80' &&
               (compact[i + 2] == '\xA8' || compact[i + 2] == '\xA9')) {
      out += compact[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  w.raw(out);
}

void write_loadbalancer(json::Writer& w, const LoadBalancerSettings& lb) {
  w.begin_object();
  // Keys 0 to 11 are always written in table order: ten switches, plus CertsIssuer at 8 and
  // Webhook at 11.
  for (std::size_t i = 0; i < kCertificate; ++i) {
    w.key(kLoadBalancerKeys[i]);
    if (kSwitches[i] != nullptr) {
      w.boolean(lb.*kSwitches[i]);
    } else {
      w.string(i == kCertsIssuer ? lb.CertsIssuer : lb.Webhook);
    }
  }
  if (lb.Certificate) {
    w.key("certificate").begin_object();
    w.key("issuer").string(lb.Certificate->Issuer);
    w.key("public").string(lb.Certificate->Public);
    w.key("private").string(lb.Certificate->Private);
    w.end_object();
  }
  w.end_object();
}

void write_settings(json::Writer& w, const WebsiteSettings& s) {
  w.begin_object();
  // rulesets and rules always appear, as null when absent; std::map writes their keys in sorted
  // order.
  w.key("rulesets");
  if (s.Rulesets) {
    w.begin_object();
    for (const auto& [k, v] : *s.Rulesets) w.key(k).boolean(v);
    w.end_object();
  } else {
    w.null();
  }
  w.key("rules");
  if (s.Rules) {
    w.begin_object();
    for (const auto& [k, v] : *s.Rules) w.key(k).string(v);
    w.end_object();
  } else {
    w.null();
  }
  if (s.Loadbalancer) {
    w.key("loadbalancer");
    write_loadbalancer(w, *s.Loadbalancer);
  }
  // An empty CustomRules stands for "no member", so the key is left out.
  if (!s.CustomRules.empty()) {
    w.key("custom_rules");
    write_raw(w, s.CustomRules);
  }
  w.end_object();
}

// Maps the stored option code to an issuer name; "0" and "2" both give "letsencrypt", and any
// other code, including an unset option, gives "".
std::string certs_issuer(std::string_view code) {
  if (code == "0" || code == "2") return "letsencrypt";
  if (code == "1") return "zerossl";
  if (code == "3") return "custom";
  return "";
}

}  // namespace

std::string LoadBalancerSettings::MarshalJSON() const {
  json::Writer w;
  write_loadbalancer(w, *this);
  return w.take();
}

std::string WebsiteSettings::MarshalJSON() const {
  json::Writer w;
  write_settings(w, *this);
  return w.take();
}

Result<void> WebsiteSettings::Scan(const ColumnValue& value) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value);
  // Only the byte alternative is accepted; a text column value is refused as well.
  if (bytes == nullptr) return fail("cannot scan website settings: the value is not a byte sequence");
  simdjson::dom::parser parser;
  auto root =
      kestrix::json_read::parse(parser, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!root) return fail(root.error());
  // Decoding writes into *this directly, so on a failing member the members decoded before it stay
  // changed.
  if (auto st = decode_settings_into(*root, *this); !st) return st;
  // Filtering runs after decoding, so entries kept from before and newly decoded ones are both
  // checked: "humans" stays, an unlisted name is dropped.
  if (Rules) {
    std::erase_if(*Rules, [](const auto& entry) {
      return std::find(known_rules.begin(), known_rules.end(), entry.first) == known_rules.end();
    });
  }
  return {};
}

std::string LocalWebsite::MarshalJSON() const {
  json::Writer w;
  w.begin_object();
  // Empty strings are omitted, while the three lists are always keyed.
  if (!Domain.empty()) w.key("domain").string(Domain);
  w.key("subdomain");
  w.string_list(Subdomain);
  if (!UserId.empty()) w.key("user_id").string(UserId);
  w.key("ip");
  w.string_list(Ip);
  w.key("tag");
  w.string_list(Tag);
  if (!Status.empty()) w.key("status").string(Status);
  if (Settings) {
    w.key("settings");
    write_settings(w, *Settings);
  }
  w.end_object();
  return w.take();
}

Result<void> LocalWebsite::UnmarshalJSON(std::string_view json) {
  simdjson::dom::parser parser;
  auto root = kestrix::json_read::parse(parser, json);
  if (!root) return fail(root.error());
  // A JSON null leaves the record unchanged.
  if (root->is_null()) return {};
  simdjson::dom::object obj;
  if (root->get_object().get(obj) != simdjson::SUCCESS) return not_object(*root, "the website", "Website");
  for (auto field : obj) {
    Result<void> st;
    switch (match_key(kWebsiteKeys, field.key)) {
      case 0: st = read_text(field.value, "domain", Domain); break;
      case 1: st = read_text_list(field.value, "subdomain", Subdomain); break;
      case 2: st = read_text(field.value, "user_id", UserId); break;
      case 3: st = read_text_list(field.value, "ip", Ip); break;
      case 4: st = read_text_list(field.value, "tag", Tag); break;
      case 5: st = read_text(field.value, "status", Status); break;
      case 6:
        // Null clears the settings; an object decodes into the existing settings, so members
        // absent from it keep their earlier values.
        if (field.value.is_null()) {
          Settings.reset();
        } else {
          if (!Settings) Settings.emplace();
          st = decode_settings_into(field.value, *Settings);
        }
        break;
      default: break;
    }
    if (!st) return st;
  }
  return {};
}

Result<void> Website::UnmarshalJSON(std::string_view json, const RecordReader& records) {
  // Decoding into a fresh LocalWebsite means a failure leaves *this untouched; only on success is
  // the base part replaced.
  LocalWebsite local;
  if (auto st = local.UnmarshalJSON(json); !st) return st;
  static_cast<LocalWebsite&>(*this) = std::move(local);
  // Settings are created when absent, so after success Loadbalancer is always present and whatever
  // the JSON carried there is discarded.
  if (!Settings) Settings.emplace();
  Settings->Loadbalancer = GetLocalWebsiteSettings(records, Domain);
  return {};
}

// Every member not set here stays false or "".
LoadBalancerSettings FallbackSettings() {
  LoadBalancerSettings s;
  s.ForceHttps = true;
  s.CacheStaticFiles = true;
  s.KestrixProtection = true;
  s.CertsIssuer = "letsencrypt";
  s.ForceSubdomainsRedirect = true;
  return s;
}

LoadBalancerSettings SettingsFromRecord(const orvalen::Website& record) {
  LoadBalancerSettings s;
  for (std::size_t i = 0; i < kSwitches.size(); ++i) {
    // Each switch takes the option of the same name; the three non-switch entries are filled
    // separately below.
    if (kSwitches[i] != nullptr) s.*kSwitches[i] = record.option_on(kLoadBalancerKeys[i]);
  }
  s.Webhook = record.option("webhook");
  s.CertsIssuer = certs_issuer(record.option("certs_issuer"));
  if (record.Certificate) {
    // Only issuer, certificate and key are carried over from the shared record.
    s.Certificate = Certificate{record.Certificate->Issuer, record.Certificate->Public, record.Certificate->Private};
  }
  return s;
}

LoadBalancerSettings GetLocalWebsiteSettings(const RecordReader& records, std::string_view domain) {
  if (!records) return FallbackSettings();
  // A domain "example.com" is looked up under "ic:domain:example.com".
  const Result<std::string> text = records("ic:domain:" + std::string(domain));
  if (!text) return FallbackSettings();
  const Result<orvalen::Website> record = decode_website(*text);
  if (!record) return FallbackSettings();
  return SettingsFromRecord(*record);
}

LoadBalancerSettings GetLocalWebsiteSettings(const Application& app, std::string_view domain) {
  // The lambda holds app by reference, which is enough because the reader is used only within this
  // call.
  return GetLocalWebsiteSettings([&app](const std::string& key) { return app.GetDatabaseValue(key); }, domain);
}

}  // namespace orvalen::lbapi
