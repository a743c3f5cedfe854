/*
 * Unit tests for the base library: error wrapping and identity, Go-style quoting and duration
 * text, the JSON string escaper used for records, log line formats and whole lines under many
 * threads, and hostname and host-entry checks. The log tests replace the process-wide sink and
 * clear it again afterwards.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/error.hpp"
#include "base/gofmt.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

using namespace orvalen;
using namespace std::chrono_literals;

TEST(Error, WrappingKeepsTheIdentityReachable) {
  const Error nil = Error::of(ErrorId::RedisNil);
  EXPECT_EQ(nil.text(), "redis: nil");
  // Two layers of wrap join their texts with ": " and still report the innermost identity.
  const Error outer = Error::wrap("failed to read key", Error::wrap("failed to get", nil));
  EXPECT_EQ(outer.text(), "failed to read key: failed to get: redis: nil");
  EXPECT_TRUE(outer.is(ErrorId::RedisNil));
  EXPECT_FALSE(outer.is(ErrorId::TransactionFailed));
  EXPECT_EQ(Error::of(ErrorId::TransactionFailed).text(), "redis: transaction failed");
  EXPECT_FALSE(Error("redis: nil").is(ErrorId::RedisNil)) << "identity comes from the value, not the text";
}

TEST(GoFormat, QuoteEscapesAsGoDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gofmt::quote(in), want) << want;
}

TEST(GoFormat, DurationsAsGoPrintsThem) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},          {1s, "1s"},          {8s, "8s"},         {100ms, "100ms"},
      {1500ms, "1.5s"},     {1h, "1h0m0s"},      {61min, "1h1m0s"},  {90s, "1m30s"},
      {1500us, "1.5ms"},    {2us, "2\xC2\xB5s"}, {999ns, "999ns"},   {-2s, "-2s"},
      {3723004ms, "1h2m3.004s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(gofmt::duration(d), want) << want;
}

TEST(Json, StringsEscapedAsRecordsAreWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\b\\f\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFFutf8\xC3", R"("bad\ufffdutf8\ufffd")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    json::append_string(out, in);
    EXPECT_EQ(out, want);
  }
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each formatted line is stored whole, with its trailing newline, for the tests to match.
    log::set_sink([this](std::string_view s) { lines_.emplace_back(s); });
  }
  void TearDown() override { log::set_sink({}); }
  std::vector<std::string> lines_;
};

TEST_F(LogCapture, PlainLineHasDateTimeAndMessage) {
  log::printf("Processing website {}{}", "example.com", gofmt::kEllipsis);
  ASSERT_EQ(lines_.size(), 1u);
  // The line starts with a slash-separated date and a time to the second, and ends in exactly one
  // newline.
  const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Processing website example\.com\xE2\x80\xA6\n$)");
  EXPECT_TRUE(std::regex_match(lines_[0], re)) << lines_[0];
}

TEST_F(LogCapture, StructuredRecordsQuoteTextsThatNeedIt) {
  // A value is quoted only when it is empty or holds a space, '=', a quote or a tab, and durations
  // use the Go form.
  EXPECT_EQ(log::format_record(log::Level::Info, "API response received",
                               {{"url", "https://x/v1.0/website"}, {"status_code", 201}, {"duration", 1500ms}}),
            "INFO API response received url=https://x/v1.0/website status_code=201 duration=1.5s");
  EXPECT_EQ(log::format_record(log::Level::Warn, "failed to parse error body",
                               {{"a", ""}, {"b", "x y"}, {"c", "k=v"}, {"d", "say \"hi\""}, {"e", "\t"}}),
            R"(WARN failed to parse error body a="" b="x y" c="k=v" d="say \"hi\"" e="\t")");
  // The Debug record yields no line, so the single captured line is the Error one.
  log::record(log::Level::Debug, "dropped");
  log::record(log::Level::Error, "Kestrix API client panic", {{"error", "boom"}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(" ERROR Kestrix API client panic error=boom\n"), std::string::npos) << lines_[0];
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::string> lines;
  // The sink is unsynchronised, so this test relies on the logger calling the sink one line at a
  // time.
  log::set_sink([&](std::string_view s) { lines.emplace_back(s); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  log::set_sink({});
  // 8 threads of 200 lines each make 1600 lines.
  ASSERT_EQ(lines.size(), 1600u);
  // Each line must match in full, so a line spliced from two threads fails the match.
  const std::regex re(R"(^\S+ \S+ thread \d line \d+ x{100}\n$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, re)) << l;
}

#include "base/hostnames.hpp"

TEST(Hostnames, IsDomainName) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  // 254 characters: four labels of 63 with dots, the last label trimmed to fit
  const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a');
  // All-digit names such as "12345" fail, while a digit-led label in a mixed name passes. Labels
  // of 64 characters, empty labels and labels that start or end with '-' fail.
  const std::pair<std::string, bool> cases[] = {
      {".", true},
      {"", false},
      {"example.com", true},
      {"example.com.", true},
      {"_srv.example.com", true},
      {"a-b.c", true},
      {"12345", false},
      {"192.168.0.1", false},
      {"1a.2", true},
      {l63 + ".com", true},
      {l64 + ".com", false},
      {"com." + l64, false},
      {"a..b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a.b-", false},
      {".a", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9.com", false},
      {"a;b", false},
      {n253, true},
      {n253 + ".", true},
      {n253 + "a", false},
  };
  // n253 is 63 × 3 + 3 dots + 61 = 253 characters. A trailing dot is still accepted, and one more
  // letter is rejected.
  ASSERT_EQ(n253.size(), 253u);
  for (const auto& [name, want] : cases) EXPECT_EQ(isDomainName(name), want) << name;
}

TEST(Hostnames, HostEntries) {
  struct Case {
    std::string entry;
    bool ok;
    std::string host, port;
    bool safe;
  };
  // Parsing and safety are checked separately. Entries with ';', spaces, braces or '$' parse as
  // hosts but are reported unsafe, while bracketed IPv4 addresses and ports that are 0, above
  // 65535 or not numeric fail to parse.
  const Case cases[] = {
      {"10.0.0.5", true, "10.0.0.5", "", true},
      {"10.0.0.5:8080", true, "10.0.0.5", "8080", true},
      {"2001:db8::5", true, "2001:db8::5", "", true},
      {"[2001:db8::5]:8443", true, "2001:db8::5", "8443", true},
      {"[::1]", true, "::1", "", true},
      {"origin.example.com:443", true, "origin.example.com", "443", true},
      {"localhost", true, "localhost", "", true},
      {"origin.example:0", false, "", "", false},
      {"origin.example:99999", false, "", "", false},
      {"origin.example:http", false, "", "", false},
      {":80", false, "", "", false},
      {"", false, "", "", false},
      {"[10.0.0.1]:80", false, "", "", false},
      {"[::1]x", false, "", "", false},
      {"2001:db8::zz", false, "", "", false},
      {"a.example;return 200", true, "a.example;return 200", "", false},
      {"a.example }", true, "a.example }", "", false},
      {"$host", true, "$host", "", false},
  };
  for (const auto& c : cases) {
    const auto e = parse_host_entry(c.entry);
    EXPECT_EQ(e.has_value(), c.ok) << c.entry;
    if (e && c.ok) {
      EXPECT_EQ(e->host, c.host) << c.entry;
      EXPECT_EQ(e->port, c.port) << c.entry;
    }
    EXPECT_EQ(is_safe_host_entry(c.entry), c.safe) << c.entry;
  }
}
