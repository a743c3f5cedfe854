/*
 * Tests of the load-balancer settings derived from a stored website record, and of the JSON
 * encoding and decoding of the service's website objects. SettingsFromRecord turns a record's
 * string options and certificate into LoadBalancerSettings, and FallbackSettings gives the values
 * used when no record can be read. Website::UnmarshalJSON decodes a service answer and then
 * replaces its load-balancer settings with ones read through a RecordReader. WebsiteSettings::Scan
 * decodes a byte column and filters its rules. Most checks compare whole values or exact JSON
 * text, so a change in field order or escaping shows up as a failure.
 */
#include "kestrix/lbapi.hpp"

#include <gtest/gtest.h>

using orvalen::Error;
using orvalen::ErrorId;
using orvalen::Result;
using namespace orvalen::lbapi;

namespace {

// Builds a record named example.com that carries only the given options, so each case varies just
// the option map.
orvalen::Website record_with(std::map<std::string, std::string> options) {
  orvalen::Website w;
  w.Name = "example.com";
  w.Options = std::move(options);
  return w;
}

// Copies the characters into a byte vector, the only column form Scan accepts; a std::string
// holding the same text is refused (see RefusesWhatIsNotBytes).
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace

TEST(LocalSettings, SwitchesAreOnOnlyForExactlyOne) {
  // Only the exact string "1" turns a switch on: force_https is set, while enable_http3 given
  // "true" stays off, so the result equals a default-built value with just ForceHttps changed.
  const LoadBalancerSettings s = SettingsFromRecord(record_with({{"force_https", "1"}, {"enable_http3", "true"}}));
  LoadBalancerSettings want;
  want.ForceHttps = true;
  EXPECT_EQ(s, want);

  // Each near-miss, including padded and doubled forms, leaves the switch off, which rules out any
  // trimming or number parsing.
  for (const std::string off : {"", "0", "true", "yes", " 1", "11", "1 "}) {
    EXPECT_FALSE(SettingsFromRecord(record_with({{"kestrix_protection", off}})).KestrixProtection) << off;
  }

  std::map<std::string, std::string> all;
  for (const char* key : {"upstreams_use_https", "enable_http3", "force_https", "cache_static_files",
                          "cache_dynamic_pages", "ddos_protection", "ddos_protection_advanced", "kestrix_protection",
                          "force_subdomains_redirect", "early_hints"}) {
    all[key] = "1";
  }
  all["webhook"] = "https://hook.example/x?a=1&b=2";
  const LoadBalancerSettings on = SettingsFromRecord(record_with(all));
  EXPECT_EQ(on.MarshalJSON(),
            R"({"upstreams_use_https":true,"enable_http3":true,"force_https":true,"cache_static_files":true,)"
            R"("cache_dynamic_pages":true,"ddos_protection":true,"ddos_protection_advanced":true,)"
            R"("kestrix_protection":true,"certs_issuer":"","force_subdomains_redirect":true,"early_hints":true,)"
            R"("webhook":"https://hook.example/x?a=1\u0026b=2"})");
}

TEST(LocalSettings, CertsIssuerCodes) {
  // Codes map as 0 and 2 to letsencrypt, 1 to zerossl and 3 to custom; an unknown code, an empty
  // string, a zero-padded "01" and an absent option all give an empty issuer.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"0", "letsencrypt"}, {"1", "zerossl"},   {"2", "letsencrypt"}, {"3", "custom"}, {"4", ""}, {"", ""},
      {"01", ""},           {std::nullopt, ""},
  };
  for (const auto& [code, want] : cases) {
    std::map<std::string, std::string> options;
    // std::nullopt means the option is not in the map at all, which is a different case from an
    // empty value.
    if (code) options["certs_issuer"] = *code;
    EXPECT_EQ(SettingsFromRecord(record_with(options)).CertsIssuer, want) << code.value_or("(absent)");
  }
}

TEST(LocalSettings, CertificateCopiesThreeParts) {
  orvalen::Website w = record_with({});
  // Without a certificate the settings carry none. With one, only the first three fields are kept
  // (CSR and the fifth field are dropped), and they encode under issuer, public and private.
  EXPECT_FALSE(SettingsFromRecord(w).Certificate);
  w.Certificate = orvalen::Certificate{"CHAIN", "CERT", "KEY", "CSR", 1700000000};
  const LoadBalancerSettings s = SettingsFromRecord(w);
  ASSERT_TRUE(s.Certificate);
  EXPECT_EQ(*s.Certificate, (Certificate{"CHAIN", "CERT", "KEY"}));
  EXPECT_NE(s.MarshalJSON().find(R"("certificate":{"issuer":"CHAIN","public":"CERT","private":"KEY"})"),
            std::string::npos);
}

TEST(LocalSettings, FallbackWhenTheStoreCannotBeRead) {
  // The fallback is pinned field by field: force_https, cache_static_files, kestrix_protection and
  // force_subdomains_redirect are on, the issuer is letsencrypt, and everything else is off or
  // empty.
  const LoadBalancerSettings fallback = FallbackSettings();
  EXPECT_EQ(fallback.MarshalJSON(),
            R"({"upstreams_use_https":false,"enable_http3":false,"force_https":true,"cache_static_files":true,)"
            R"("cache_dynamic_pages":false,"ddos_protection":false,"ddos_protection_advanced":false,)"
            R"("kestrix_protection":true,"certs_issuer":"letsencrypt","force_subdomains_redirect":true,)"
            R"("early_hints":false,"webhook":""})");
  // A RecordReader built with no function still yields the fallback rather than a failure.
  EXPECT_EQ(GetLocalWebsiteSettings(RecordReader{}, "example.com"), fallback);
}

TEST(ServiceWebsite, EncodingLeavesOutWhatIsEmpty) {
  // Unset lists encode as null, not omitted, while an empty list encodes as []; an empty domain
  // and an unset loadbalancer or custom_rules are left out.
  EXPECT_EQ(LocalWebsite{}.MarshalJSON(), R"({"subdomain":null,"ip":null,"tag":null})");

  Website w;
  w.Domain = "example.com";
  w.Subdomain = std::vector<std::string>{};
  w.UserId = "u1";
  w.Ip = std::vector<std::string>{"192.0.2.1"};
  w.Status = "active";
  w.Settings.emplace();
  EXPECT_EQ(w.MarshalJSON(), R"({"domain":"example.com","subdomain":[],"user_id":"u1","ip":["192.0.2.1"],"tag":null,)"
                             R"("status":"active","settings":{"rulesets":null,"rules":null}})");

  WebsiteSettings s;
  s.Rulesets = std::map<std::string, bool>{{"b", false}, {"a", true}};
  s.Rules = std::map<std::string, std::string>{};
  s.Loadbalancer = FallbackSettings();
  s.CustomRules = "{ \"x\" : [1, \"<&>\"] }";
  EXPECT_EQ(s.MarshalJSON(), R"({"rulesets":{"a":true,"b":false},"rules":{},"loadbalancer":)" +
                                 FallbackSettings().MarshalJSON() +
                                 R"(,"custom_rules":{"x":[1,"\u003c\u0026\u003e"]}})");
}

TEST(ServiceWebsite, DecodingPutsTheLocalSettingsInPlace) {
  // Whether settings are missing, null or given with values of their own, decoding ends with a
  // settings object whose loadbalancer equals the fallback, since this reader finds no record.
  const std::string answers[] = {
      R"({"domain":"example.com"})",
      R"({"domain":"example.com","settings":null})",
      R"({"domain":"example.com","settings":{"loadbalancer":{"force_https":false,"kestrix_protection":false,)"
      R"("certs_issuer":"zerossl","webhook":"https://evil.example"}}})",
  };
  for (const std::string& answer : answers) {
    Website w;
    ASSERT_TRUE(w.UnmarshalJSON(answer, RecordReader{})) << answer;
    ASSERT_TRUE(w.Settings) << answer;
    EXPECT_EQ(w.Settings->Loadbalancer, FallbackSettings()) << answer;
  }

  // The reader is asked for the record's own key; without a domain the bare
  // prefix.
  std::vector<std::string> keys;
  // Records each key it is asked for and answers as if the store had no such key (RedisNil), so
  // the decoded settings fall back.
  const RecordReader reader = [&](const std::string& key) -> Result<std::string> {
    keys.push_back(key);
    return fail(Error::of(ErrorId::RedisNil));
  };
  Website w;
  // Field names match without regard to case and unknown fields are skipped; a "null" document
  // also succeeds and still consults the reader, with the key built from an empty domain.
  ASSERT_TRUE(w.UnmarshalJSON(R"({"DOMAIN":"shop.example","Tag":["t"],"unknown":{"x":1}})", reader));
  Website nameless;
  ASSERT_TRUE(nameless.UnmarshalJSON("null", reader));
  EXPECT_EQ(keys, (std::vector<std::string>{"ic:domain:shop.example", "ic:domain:"}));
  EXPECT_EQ(w.Domain, "shop.example") << "keys match without regard to case";
  EXPECT_EQ(w.Tag, std::vector<std::string>{"t"});
}

TEST(ServiceWebsite, DecodingErrorsLeaveTheRecordAlone) {
  Website w;
  w.Domain = "kept.example";
  // Failures are a wrong element type, a scalar where a list belongs, a string where a bool
  // belongs, a wrong map value, a top-level array and truncated text; after each one, the earlier
  // Domain and absent Settings must be unchanged, so nothing is written partially.
  const std::string broken[] = {
      R"({"domain":"x","ip":[1,2]})",
      R"({"domain":"x","ip":"192.0.2.1"})",
      R"({"domain":"x","settings":{"loadbalancer":{"force_https":"yes"}}})",
      R"({"domain":"x","settings":{"rulesets":{"a":1}}})",
      R"([{"domain":"x"}])",
      R"({"domain":"x")",
  };
  for (const std::string& text : broken) {
    EXPECT_FALSE(w.UnmarshalJSON(text, RecordReader{})) << text;
    EXPECT_EQ(w.Domain, "kept.example") << text;
    EXPECT_FALSE(w.Settings) << text;
  }
}

TEST(Scan, FiltersRulesToKnownNames) {
  WebsiteSettings s;
  // Only known rule names survive: "robots" and the differently cased "Humans" are dropped, while
  // rulesets are kept as given.
  ASSERT_TRUE(s.Scan(bytes(R"({"rules":{"humans":"allow","robots":"deny","Humans":"x"},"rulesets":{"a":true}})")));
  EXPECT_EQ(s.Rules, (std::map<std::string, std::string>{{"humans", "allow"}}));
  EXPECT_EQ(s.Rulesets, (std::map<std::string, bool>{{"a", true}}));

  // Maps gain entries, other fields are replaced only when present.
  ASSERT_TRUE(s.Scan(bytes(R"({"rules":{"search_engines":"allow"},"custom_rules":[1, 2]})")));
  // The second scan adds search_engines to the existing rules and leaves rulesets alone because
  // the text has none; custom_rules is kept as compact JSON, so the space in [1, 2] disappears.
  EXPECT_EQ(s.Rules, (std::map<std::string, std::string>{{"humans", "allow"}, {"search_engines", "allow"}}));
  EXPECT_EQ(s.Rulesets, (std::map<std::string, bool>{{"a", true}}));
  EXPECT_EQ(s.CustomRules, "[1,2]");

  const WebsiteSettings before = s;
  // A "null" column succeeds and changes nothing.
  ASSERT_TRUE(s.Scan(bytes("null")));
  EXPECT_EQ(s, before) << "null leaves the record as it was";
}

TEST(Scan, RefusesWhatIsNotBytes) {
  WebsiteSettings s;
  // A string holding JSON, a null, an integer and a bool are all refused with the same message,
  // and none of them alters the value.
  for (const ColumnValue& v : {ColumnValue{std::string(R"({"rules":{}})")}, ColumnValue{nullptr},
                               ColumnValue{std::int64_t{1}}, ColumnValue{true}}) {
    const Result<void> st = s.Scan(v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "cannot scan website settings: the value is not a byte sequence");
  }
  EXPECT_EQ(s, WebsiteSettings{});

  // A decoding error is passed on and nothing is filtered afterwards.
  const Result<void> st = s.Scan(bytes(R"({"rules":{"robots":"deny"},"rulesets":[]})"));
  // The array for rulesets makes decoding fail, yet the already decoded "robots" rule stays,
  // because filtering runs only after a successful decode.
  ASSERT_FALSE(st);
  EXPECT_EQ(s.Rules, (std::map<std::string, std::string>{{"robots", "deny"}}));
}
