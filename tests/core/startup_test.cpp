// Start-up as a whole program: the built controller against a real Redis
// server and a real DNS server playing the public-address resolver.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "dnsmasq.hpp"
#include "redis_server.hpp"

using namespace orvalen::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kName = "myip.test";

// Starts the built controller with the given store and resolvers. unset_env removes optional
// settings the host might have, so each run sees only what the test sets, and extra_env is applied
// last and overrides. Output goes to files in a temporary directory, and log() reads stderr.
struct Controller {
  TempDir dir;
  std::unique_ptr<Process> process;

  Controller(const RedisServer& redis, const std::string& resolver_ipv4, const std::string& resolver_ipv6,
             const std::map<std::string, std::string>& extra_env = {}) {
    Process::Options o;
    o.env = {{"REDIS_HOST", redis.address()},
             {"CLUSTER_RESOLVER_IPV4", resolver_ipv4},
             {"CLUSTER_RESOLVER_IPV6", resolver_ipv6},
             {"CLUSTER_MYIP_NAME", kName}};
    for (const auto& [name, value] : extra_env) o.env[name] = value;
    o.unset_env = {"REDIS_SSL", "REDIS_DATABASE", "REDIS_USER", "REDIS_PASSWORD", "EARLY_HINTS_REFRESH"};
    o.stdout_path = dir.str() + "/stdout";
    o.stderr_path = dir.str() + "/stderr";
    process = std::make_unique<Process>(std::vector<std::string>{ORVALEN_CONTROLLER}, o);
  }

  std::string log() const { return read_file(dir.str() + "/stderr"); }

  // Waits until the log holds text (or the controller has ended).
  bool wait_for_log(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (log().find(text) != std::string::npos) return true;
      if (!process->running()) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The log lines without their date and time, which must be there.
  std::vector<std::string> messages() const { return log_messages(log()); }
};

const std::string kRunning = "Kestrix Orvalen Controller is running\xE2\x80\xA6";
const std::string kApplying = "Applying websites configuration\xE2\x80\xA6";
const std::string kApplied = "Websites configuration applied";

// The lines of start-up itself: without those of the immediate apply run,
// which goes on beside the rest of start-up.
std::vector<std::string> startup_lines(std::vector<std::string> lines) {
  // Both apply lines are dropped whatever their position, since the apply run interleaves with the
  // start-up lines in no fixed order.
  std::erase_if(lines, [](const std::string& l) { return l == kApplying || l == kApplied; });
  return lines;
}

}  // namespace

// Starts the controller twice on the same store. Both starts must log the same lines, and
// afterwards each set holds exactly one address, so registering an address again does not add a
// second member.
TEST(Startup, RegistersBothAddressesThenRuns) {
  RedisServer redis;
  Dnsmasq dns({.records = {{kName, "203.0.113.7"}, {kName, "2001:db8::7"}}});
  for (int start = 0; start < 2; ++start) {
    Controller controller(redis, dns.ipv4_server(), dns.ipv6_server());
    ASSERT_TRUE(controller.wait_for_log(kRunning)) << controller.log();
    EXPECT_EQ(startup_lines(controller.messages()), (std::vector<std::string>{
                                                        "Instance IPv4 address registered in the cluster: 203.0.113.7",
                                                        "Instance IPv6 address registered in the cluster: 2001:db8::7",
                                                        kRunning,
                                                    }));
    // -1 means the process had not ended after 200 ms.
    EXPECT_EQ(controller.process->wait_for(200ms), -1) << "keeps running";
  }
  EXPECT_EQ(redis.cli({"SMEMBERS", "settings:cluster:ipv4"}), "203.0.113.7");
  EXPECT_EQ(redis.cli({"SMEMBERS", "settings:cluster:ipv6"}), "2001:db8::7");
}

// The DNS server answers only for IPv4. The missing IPv6 address is logged as a skipped
// registration, and start-up still reaches the running line.
TEST(Startup, GoesOnWithoutAPublicIPv6Address) {
  RedisServer redis;
  Dnsmasq dns({.records = {{kName, "203.0.113.7"}}});
  Controller controller(redis, dns.ipv4_server(), dns.ipv6_server());
  ASSERT_TRUE(controller.wait_for_log(kRunning)) << controller.log();
  EXPECT_EQ(startup_lines(controller.messages()),
            (std::vector<std::string>{
                "Instance IPv4 address registered in the cluster: 203.0.113.7",
                "Skipping instance IPv6 address registration in the cluster: no public IPv6 "
                "address found",
                kRunning,
            }));
}

// One apply run at once, and the queue worker takes what waited in the queue
// while no controller ran.
TEST(Startup, AppliesAtOnceAndWorksTheQueueThatWaited) {
  RedisServer redis;
  // Pushed before the controller starts, so the worker must take an item that was already waiting.
  redis.cli({"LPUSH", "website_queue", "gone.example"});
  Dnsmasq dns({.records = {{kName, "203.0.113.7"}}});
  Controller controller(redis, dns.ipv4_server(), dns.ipv6_server());
  ASSERT_TRUE(controller.wait_for_log("Website gone.example processed")) << controller.log();
  ASSERT_TRUE(controller.wait_for_log(kApplied)) << controller.log();
  std::vector<std::string> lines = controller.messages();
  const auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
  EXPECT_LT(at(kApplying), at(kApplied));
  EXPECT_LT(at("Processing website gone.example\xE2\x80\xA6"), at("Website gone.example processed"));
  // The running line appears once even though the apply run and the queue work go on beside
  // start-up.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kRunning), 1);
  EXPECT_EQ(redis.cli({"LLEN", "website_queue"}), "0");
}

// Exit status 2 with the parse error as the last line, and neither the apply line nor the running
// line logged.
TEST(Startup, AnUnusableRefreshIntervalEndsWithStatus2BeforeAnythingRuns) {
  RedisServer redis;
  Dnsmasq dns({.records = {{kName, "203.0.113.7"}}});
  Controller controller(redis, dns.ipv4_server(), dns.ipv6_server(), {{"EARLY_HINTS_REFRESH", "@hourly"}});
  EXPECT_EQ(controller.process->wait_for(20s), 2);
  const std::vector<std::string> lines = controller.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            R"(EARLY_HINTS_REFRESH: invalid schedule "@hourly": only "@every <duration>" is supported)");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kApplying), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kRunning), 0);
}

TEST(Startup, UnreachableResolverEndsWithStatus1BeforeAnythingRuns) {
  RedisServer redis;
  // A port from free_port() that nothing listens on, so every lookup fails.
  const std::string resolver = "127.0.0.1:" + std::to_string(free_port());
  Controller controller(redis, resolver, resolver);
  EXPECT_EQ(controller.process->wait_for(20s), 1);
  // The lookup error is the only line logged, stdout stays empty, and no IPv4 set is created in
  // the store.
  EXPECT_EQ(controller.messages(),
            (std::vector<std::string>{"Can't register the cluster member, failed to get the instance IPv4 address: "
                                      "failed to lookup public IPv4: lookup myip.test on " +
                                      resolver + ": Could not contact DNS servers"}));
  EXPECT_EQ(read_file(controller.dir.str() + "/stdout"), "");
  EXPECT_EQ(redis.cli({"EXISTS", "settings:cluster:ipv4"}), "0");
}
