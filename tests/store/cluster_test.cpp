/*
 * Tests outbound-address discovery and cluster membership against a local dnsmasq resolver and a
 * real redis-server. parse_resolver turns a setting text into an address and port, and
 * apply_resolv_conf_options reads a timeout and attempt count from resolv.conf-style text.
 * GetOutboundIP and GetOutboundIPv6 ask that resolver for the configured name and return the first
 * address in canonical text. SelfRegisterClusterMember adds the results to the sets
 * settings:cluster:ipv4 and settings:cluster:ipv6 and logs each registration. IsClusterMember
 * checks an address against both sets.
 */
#include "store/cluster.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "dnsmasq.hpp"
#include "redis_app.hpp"
#include "store/application.hpp"

using namespace orvalen;
using namespace std::chrono_literals;
using orvalen::testing::Dnsmasq;
using orvalen::testing::RedisServer;

namespace {

// The name every lookup asks for unless a test passes another one.
constexpr const char* kName = "myip.test";

// Parses the resolver text and sets the name to look up. A text that fails to parse is reported as
// a test failure.
ResolverConfig resolver(const std::string& server, std::string name = kName) {
  auto config = parse_resolver(server);
  EXPECT_TRUE(config.has_value()) << server;
  config->name = std::move(name);
  return *config;
}

// The log lines written while it lives, without their date and time.
class LogLines {
 public:
  // Unlike the lines in the channel tests, each line keeps its trailing newline, so the expected
  // lines end in "\n".
  LogLines() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line.substr(20));  // "2006/01/02 15:04:05 "
    });
  }
  // Clears the sink so later log lines do not reach this object.
  ~LogLines() { log::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

TEST(ResolverConfig, SettingTextsGiveAddressAndPort) {
  // A bare address gets port 53. A port may follow an IPv4 address, or an IPv6 address written in
  // brackets.
  const std::tuple<std::string, std::string, int> valid[] = {
      {"208.67.222.222", "208.67.222.222", 53},     {"127.0.0.1:5353", "127.0.0.1", 5353},
      {"2620:119:35::35", "2620:119:35::35", 53},   {"[::1]:5353", "::1", 5353},
      {"[2620:119:35::35]", "2620:119:35::35", 53},
  };
  for (const auto& [text, address, port] : valid) {
    const auto config = parse_resolver(text);
    ASSERT_TRUE(config.has_value()) << text << ": " << config.error().text();
    EXPECT_EQ(config->address, address);
    EXPECT_EQ(config->port, port);
  }
  // Rejected: empty text, a host name, an empty port, ports 0 and 65536 (outside 1–65535),
  // trailing characters, a bracket left open, a port without its colon, and an IPv4 address with
  // three parts.
  for (const char* text : {"", "resolver.example", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:53x",
                           "[::1", "[::1]5353", "[::1]:", "::1:5353x", "1.2.3:53"}) {
    EXPECT_FALSE(parse_resolver(text).has_value()) << text;
  }
}

TEST(ResolverConfig, HostOptionsSetTimeoutAndAttempts) {
  struct Case {
    const char* resolv_conf;
    std::chrono::milliseconds timeout;
    int attempts;
  };
  // The text without options keeps 5 s and 2 attempts. A later options line sets what it names,
  // zeros are raised to 1 s and 1 attempt, and lines starting with "#" are ignored.
  const Case cases[] = {
      {"nameserver 10.0.0.1\n", 5s, 2},
      {"options timeout:3 attempts:4\n", 3s, 4},
      {"options rotate\noptions attempts:1\n", 5s, 1},
      {"options timeout:0 attempts:0\n", 1s, 1},
      {"# options timeout:9\n", 5s, 2},
  };
  for (const auto& c : cases) {
    ResolverConfig config;
    apply_resolv_conf_options(c.resolv_conf, config);
    EXPECT_EQ(config.timeout, c.timeout) << c.resolv_conf;
    EXPECT_EQ(config.attempts, c.attempts) << c.resolv_conf;
  }
}

TEST(OutboundAddress, FirstAnsweredAddressInCanonicalText) {
  // The IPv6 record is given written out in full; the lookup must return it in its short form,
  // "2001:db8::7".
  Dnsmasq dns({.records = {{kName, "203.0.113.7"}, {kName, "2001:0db8:0000:0000:0000:0000:0000:0007"}}});
  const auto v4 = GetOutboundIP(resolver(dns.ipv4_server()));
  ASSERT_TRUE(v4.has_value()) << v4.error().text();
  EXPECT_EQ(*v4, "203.0.113.7");
  const auto v6 = GetOutboundIPv6(resolver(dns.ipv6_server()));
  ASSERT_TRUE(v6.has_value()) << v6.error().text();
  EXPECT_EQ(*v6, "2001:db8::7");
}

TEST(OutboundAddress, AnswersWithoutAddressOrWithoutName) {
  Dnsmasq dns({.records = {{kName, "203.0.113.7"}, {"v6only.test", "2001:db8::9"}}});
  // kName has only an IPv4 record, so the IPv6 lookup gets an answer without an address.
  const auto v6 = GetOutboundIPv6(resolver(dns.ipv6_server()));
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().text(), "no public IPv6 address found");
  const auto v4 = GetOutboundIP(resolver(dns.ipv4_server(), "v6only.test"));
  ASSERT_FALSE(v4.has_value());
  EXPECT_EQ(v4.error().text(), "no public IPv4 address found");

  // A name that does not exist is the resolver's final word: asked once.
  const auto missing = GetOutboundIP(resolver(dns.ipv4_server(), "nowhere.test"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "failed to lookup public IPv4: lookup nowhere.test on " + dns.ipv4_server() + ": Domain name not found");
  // Counts the A queries for the name in dnsmasq's log: a "not found" answer must not be asked
  // again.
  const std::string log = dns.log();
  std::size_t asked = 0;
  for (auto at = log.find("query[A] nowhere.test"); at != std::string::npos;
       at = log.find("query[A] nowhere.test", at + 1))
    ++asked;
  EXPECT_EQ(asked, 1u);
}

TEST(OutboundAddress, UnreachableResolverFailsTheLookup) {
  // Nothing listens on this port, so the resolver cannot be reached.
  const int port = orvalen::testing::free_port();  // nothing listens there
  const auto v4 = GetOutboundIP(resolver("127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(v4.has_value());
  EXPECT_EQ(v4.error().text(), "failed to lookup public IPv4: lookup myip.test on 127.0.0.1:" + std::to_string(port) +
                                   ": Could not contact DNS servers");
  // The error keeps the underlying resolver error as its cause.
  ASSERT_NE(v4.error().cause(), nullptr);
  const auto v6 = GetOutboundIPv6(resolver("[::1]:" + std::to_string(port)));
  ASSERT_FALSE(v6.has_value());
  EXPECT_TRUE(v6.error().text().starts_with("failed to lookup public IPv6: lookup myip.test on [::1]:"))
      << v6.error().text();
}

TEST(OutboundAddress, SilentResolverIsAskedOncePerAttemptThenTimesOut) {
  // A UDP socket that takes the queries and never answers.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding to port 0 lets the kernel choose a port; getsockname then reads back which one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ResolverConfig config = resolver(server);
  // Three attempts of 200 ms each keep the test to about 600 ms.
  config.timeout = 200ms;
  config.attempts = 3;
  const auto v4 = GetOutboundIP(config);
  ASSERT_FALSE(v4.has_value());
  EXPECT_EQ(v4.error().text(),
            "failed to lookup public IPv4: lookup myip.test on " + server + ": Timeout while contacting DNS servers");
  int queries = 0;
  char buffer[512];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++queries;
  ::close(fd);
  // One query per attempt, with no extra tries.
  EXPECT_EQ(queries, 3);
}

TEST(ClusterMember, BothAddressesRegisteredOncePerFamilyOverRestarts) {
  RedisServer redis;
  Dnsmasq dns({.records = {{kName, "203.0.113.7"}, {kName, "2001:db8::7"}}});
  const Application app = orvalen::testing::redis_test_app(redis);
  LogLines log;
  // A second registration must not add a second member to either set, but it logs both lines
  // again.
  ASSERT_TRUE(app.SelfRegisterClusterMember(resolver(dns.ipv4_server()), resolver(dns.ipv6_server())).has_value());
  ASSERT_TRUE(app.SelfRegisterClusterMember(resolver(dns.ipv4_server()), resolver(dns.ipv6_server())).has_value());
  EXPECT_EQ(redis.cli({"SMEMBERS", "settings:cluster:ipv4"}), "203.0.113.7");
  EXPECT_EQ(redis.cli({"SMEMBERS", "settings:cluster:ipv6"}), "2001:db8::7");
  const std::vector<std::string> once = {"Instance IPv4 address registered in the cluster: 203.0.113.7\n",
                                         "Instance IPv6 address registered in the cluster: 2001:db8::7\n"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(log.lines(), twice);
}

TEST(ClusterMember, FailedIPv6LookupIsSkippedAndIPv4Failures) {
  RedisServer redis;
  Dnsmasq dns({.records = {{kName, "203.0.113.7"}}});
  const Application app = orvalen::testing::redis_test_app(redis);
  const std::string unreachable = "127.0.0.1:" + std::to_string(orvalen::testing::free_port());
  {
    LogLines log;
    // An IPv6 lookup that fails is logged and skipped, and the call still succeeds.
    ASSERT_TRUE(app.SelfRegisterClusterMember(resolver(dns.ipv4_server()), resolver(unreachable)).has_value());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Instance IPv4 address registered in the cluster: 203.0.113.7\n",
                               "Skipping instance IPv6 address registration in the cluster: failed to lookup public "
                               "IPv6: lookup myip.test on " +
                                   unreachable + ": Could not contact DNS servers\n",
                           }));
    EXPECT_EQ(redis.cli({"EXISTS", "settings:cluster:ipv6"}), "0");
  }
  {
    LogLines log;
    // An IPv4 lookup that fails makes the whole call fail, and nothing is logged.
    const auto failed = app.SelfRegisterClusterMember(resolver(unreachable), resolver(dns.ipv6_server()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              "failed to get the instance IPv4 address: failed to lookup public IPv4: lookup myip.test on " +
                  unreachable + ": Could not contact DNS servers");
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // The store refuses the member: nothing is logged as registered.
    redis.cli({"SET", "settings:cluster:ipv4", "not a set"});
    LogLines log;
    // The IPv4 key now holds a string, so the store refuses the add with WRONGTYPE.
    const auto failed = app.SelfRegisterClusterMember(resolver(dns.ipv4_server()), resolver(dns.ipv6_server()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with(
        "failed to register the instance IPv4 address in the cluster: WRONGTYPE Operation against a key holding the "
        "wrong kind of value"))
        << failed.error().text();
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(ClusterMember, MembershipIsByExactTextInEitherSet) {
  RedisServer redis;
  const Application app = orvalen::testing::redis_test_app(redis);
  redis.cli({"SADD", "settings:cluster:ipv4", "203.0.113.7"});
  redis.cli({"SADD", "settings:cluster:ipv6", "2001:db8::7"});
  // Matching is by exact text: the same address in another form or in upper case is not a member.
  const std::pair<std::string, bool> cases[] = {
      {"203.0.113.7", true},      {"2001:db8::7", true},
      {"2001:db8:0:0::7", false},  // the same address, not in canonical form
      {"2001:DB8::7", false},     {"198.51.100.1", false},
  };
  for (const auto& [address, member] : cases) {
    const auto got = app.IsClusterMember(address);
    ASSERT_TRUE(got.has_value()) << address << ": " << got.error().text();
    EXPECT_EQ(*got, member) << address;
  }
  // Both sets are asked, whatever the first answered.
  redis.cli({"CONFIG", "RESETSTAT"});
  ASSERT_TRUE(app.IsClusterMember("203.0.113.7").value());
  EXPECT_NE(redis.cli({"INFO", "commandstats"}).find("cmdstat_sismember:calls=2,"), std::string::npos);
}

TEST(ClusterMember, FailedQueryIsNoMembership) {
  RedisServer redis;
  const Application app = orvalen::testing::redis_test_app(redis);
  redis.cli({"SADD", "settings:cluster:ipv4", "203.0.113.7"});
  redis.cli({"SET", "settings:cluster:ipv6", "not a set"});
  // The IPv4 set does match, but the IPv6 key holds a string, so the check fails as a whole and
  // gives no answer.
  const auto got = app.IsClusterMember("203.0.113.7");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "failed to check IPv6 membership: WRONGTYPE Operation against a key holding the wrong kind of value");

  redis.cli({"DEL", "settings:cluster:ipv6"});
  // With the IPv4 key holding a string, the error names the IPv4 check.
  redis.cli({"SET", "settings:cluster:ipv4", "not a set"});
  const auto first = app.IsClusterMember("2001:db8::7");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().text().starts_with("failed to check IPv4 membership: WRONGTYPE")) << first.error().text();
}
