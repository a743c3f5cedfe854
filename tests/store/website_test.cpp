/*
 * Checks the Website record's JSON form: MarshalJSON must produce exact bytes, and decode_website
 * must read them back into an equal record. decode_website must also accept any case in member
 * names, nulls and unknown members, and reject wrong member types with a message naming the
 * member. stored_version reads only the version member and yields 0 when it is absent, null or not
 * an unsigned integer, or when the text is not a JSON object. full_record supplies the fully
 * populated record for both the encoding and round-trip tests.
 */
#include <gtest/gtest.h>

#include "store/website.hpp"

using namespace orvalen;

namespace {

// Every written member is set to a non-empty value, including the largest 64-bit version and a
// negative last_updated, so the encoding and round-trip tests reach each field at an extreme.
Website full_record() {
  Website w;
  w.Name = "example.com";
  w.Subdomains = std::vector<std::string>{"www", "shop"};
  w.Upstreams = std::vector<std::string>{"10.0.0.1:8080", "[::1]:443"};
  w.Options = std::map<std::string, std::string>{{"webhook", "https://hook.example/x?a=1&b=2"}, {"early_hints", "1"}};
  w.Status = "online";
  w.Certificate = Certificate{"ISSUER\n", "PUBLIC\n", "PRIVATE\n", "CSR\n", -42};
  w.KXnodes = std::vector<std::string>{"192.0.2.1"};
  w.EarlyHintsURIs = std::vector<std::string>{"/a.css", "/b.js"};
  // This is 2^64 − 1, so the encoder must print it unsigned and the decoder must read it back
  // without overflow.
  w.Version = 18446744073709551615ULL;
  w.IntState = "online";
  w.UserId = "u-1";
  return w;
}

}  // namespace

// The first two records separate absence from emptiness: a default record writes null for each
// optional member, while emplaced but empty ones write [] or {}. An emplaced certificate writes
// empty strings and a zero last_updated, and user_id is written only when set, as in full_record.
TEST(WebsiteEncode, ExactBytes) {
  Website empty;
  Website present_empty;
  present_empty.Name = "a.b";
  present_empty.Subdomains.emplace();
  present_empty.Upstreams.emplace();
  present_empty.Options.emplace();
  present_empty.Certificate.emplace();
  present_empty.KXnodes.emplace();
  present_empty.EarlyHintsURIs.emplace();
  Website escapes;
  escapes.Name = "<x>&\xE2\x80\xA8\xE2\x80\xA9\xFF\"\n\x01";
  // Keys are written in byte order regardless of insertion: "B" (0x42) sorts before "a" and "b",
  // and the two-byte é sorts last and is written raw, not escaped.
  escapes.Options = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xC3\xA9", "4"}};
  escapes.IPv4 = "192.0.2.1";  // never written
  escapes.IPv6 = "::1";

  const std::pair<Website, std::string> cases[] = {
      {empty,
       R"({"domain":"","subdomains":null,"upstreams":null,"options":null,"status":"","certificate":null,)"
       R"("servers":null,"early_hints_uris":null,"version":0,"int_state":""})"},
      {present_empty,
       R"({"domain":"a.b","subdomains":[],"upstreams":[],"options":{},"status":"","certificate":)"
       R"({"issuer":"","public":"","private":"","csr":"","last_updated":0},"servers":[],"early_hints_uris":[],)"
       R"("version":0,"int_state":""})"},
      {escapes,
       R"({"domain":"\u003cx\u003e\u0026\u2028\u2029\ufffd\"\n\u0001","subdomains":null,"upstreams":null,)"
       "\"options\":{\"B\":\"3\",\"a\":\"1\",\"b\":\"2\",\"\xC3\xA9\":\"4\"},"
       R"("status":"","certificate":null,"servers":null,"early_hints_uris":null,"version":0,"int_state":""})"},
      {full_record(),
       R"({"domain":"example.com","subdomains":["www","shop"],"upstreams":["10.0.0.1:8080","[::1]:443"],)"
       R"("options":{"early_hints":"1","webhook":"https://hook.example/x?a=1\u0026b=2"},"status":"online",)"
       R"("certificate":{"issuer":"ISSUER\n","public":"PUBLIC\n","private":"PRIVATE\n","csr":"CSR\n",)"
       R"("last_updated":-42},"servers":["192.0.2.1"],"early_hints_uris":["/a.css","/b.js"],)"
       R"("version":18446744073709551615,"int_state":"online","user_id":"u-1"})"},
  };
  // Whole strings are compared, so member order and spacing are part of what is tested.
  for (const auto& [record, want] : cases) EXPECT_EQ(record.MarshalJSON(), want);
}

TEST(WebsiteDecode, RoundTripOfAFullRecord) {
  const Website w = full_record();
  const auto back = decode_website(w.MarshalJSON());
  // On failure the decoder's error text is shown before the record comparison is skipped.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, w);
}

// Each case pairs an input text with a check over the decoded record, and SCOPED_TRACE tags any
// failure with that text.
TEST(WebsiteDecode, AcceptedTexts) {
  struct Case {
    std::string text;
    std::function<void(const Website&)> check;
  };
  const Case cases[] = {
      {R"({"DOMAIN":"a.com","Int_State":"setup","Upstreams":["u"]})",
       [](const Website& w) {
         EXPECT_EQ(w.Name, "a.com");
         EXPECT_EQ(w.IntState, "setup");
         EXPECT_EQ(w.Upstreams, (std::vector<std::string>{"u"}));
       }},
      // exact match wins over a case-insensitive one only by position: the last member read sets the field
      {R"({"domain":"first","Domain":"second"})", [](const Website& w) { EXPECT_EQ(w.Name, "second"); }},
      {R"({"domain":null,"subdomains":null,"options":null,"certificate":null,"version":null,"unknown":{"x":[1]}})",
       [](const Website& w) {
         // An explicit null leaves each field at its default, as if the member were absent.
         EXPECT_EQ(w.Name, "");
         EXPECT_FALSE(w.Subdomains);
         EXPECT_FALSE(w.Options);
         EXPECT_FALSE(w.Certificate);
         EXPECT_EQ(w.Version, 0u);
       }},
      {R"({"subdomains":[],"options":{},"certificate":{}})",
       [](const Website& w) {
         // An empty array or object yields an engaged but empty optional, unlike null.
         ASSERT_TRUE(w.Subdomains);
         EXPECT_TRUE(w.Subdomains->empty());
         ASSERT_TRUE(w.Options);
         EXPECT_TRUE(w.Options->empty());
         EXPECT_TRUE(w.Certificate);
       }},
      // the state rule: empty int_state takes status; "paused" is left to Load
      {R"({"status":"paused"})",
       [](const Website& w) {
         // With int_state absent, the decoder copies status into it, and status itself is kept.
         EXPECT_EQ(w.IntState, "paused");
         EXPECT_EQ(w.Status, "paused");
       }},
      {R"({"status":"paused","int_state":"ready"})", [](const Website& w) { EXPECT_EQ(w.IntState, "ready"); }},
      {R"({"status":"new","int_state":""})", [](const Website& w) { EXPECT_EQ(w.IntState, "new"); }},
      {R"({"certificate":{"PUBLIC":"p","last_updated":-5}})",
       [](const Website& w) {
         // Certificate members are matched case-insensitively too, as "PUBLIC" shows.
         EXPECT_EQ(w.Certificate->Public, "p");
         EXPECT_EQ(w.Certificate->LastUpdated, -5);
       }},
      {"{\"domain\":\"bad\xFF\xFE\"}", [](const Website& w) { EXPECT_EQ(w.Name, "bad\xEF\xBF\xBD\xEF\xBF\xBD"); }},
      {R"({"domain":"\u003c\ud83d\ude00"})", [](const Website& w) { EXPECT_EQ(w.Name, "<\xF0\x9F\x98\x80"); }},
      {R"( {"version":18446744073709551615} )",
       [](const Website& w) { EXPECT_EQ(w.Version, 18446744073709551615ULL); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto w = decode_website(c.text);
    ASSERT_TRUE(w) << w.error().text();
    c.check(*w);
  }
}

// Expected messages are matched as substrings, so some cases pin only the member name. The cases
// for "not json" and the empty text check that parse errors carry the record prefix.
TEST(WebsiteDecode, RejectedTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "cannot decode website record: the stored value is null"},
      {R"({"version":"3"})", "member \"version\": expected an unsigned integer, got string"},
      {R"({"version":-1})", "member \"version\": expected an unsigned integer, got number"},
      {R"({"version":1.5})", "member \"version\""},
      {R"({"options":{"a":1}})", "member \"options\": expected a string, got number"},
      {R"({"options":[]})", "member \"options\": expected an object of strings, got array"},
      {R"({"upstreams":"a"})", "member \"upstreams\""},
      {R"({"upstreams":[1]})", "member \"upstreams\""},
      {R"({"certificate":"x"})", "member \"certificate\""},
      {R"({"certificate":{"last_updated":"1"}})", "member \"last_updated\""},
      {R"({"domain":true})", "member \"domain\""},
      {"[]", "expected an object, got array"},
      {"not json", "cannot decode website record: "},
      {"", "cannot decode website record: "},
  };
  for (const auto& [text, want] : cases) {
    const auto w = decode_website(text);
    ASSERT_FALSE(w) << text;
    EXPECT_NE(w.error().text().find(want), std::string::npos) << text << " -> " << w.error().text();
  }
}

// Only the version member is inspected, so a wrongly typed domain next to it still yields 9.
TEST(WebsiteDecode, StoredVersion) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {R"({"version":6,"domain":"x"})", 6},
      {R"({"VERSION":7})", 7},
      {R"({"version":"3"})", 0},
      {R"({"version":-3})", 0},
      {R"({"version":null})", 0},
      {R"({"domain":"x"})", 0},
      {R"({"domain":1,"version":9})", 9},  // only "version" is read
      {"not json", 0},
      {"null", 0},
      {"[1]", 0},
  };
  // Every failure path yields 0 rather than an error, so the result cannot tell a bad text from a
  // record with no version.
  for (const auto& [text, want] : cases) EXPECT_EQ(stored_version(text), want) << text;
}
