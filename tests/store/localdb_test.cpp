// The shared client's set-up from the environment, and the controller's
// start-up as a whole program.

#include "store/localdb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "dnsmasq.hpp"
#include "fixtures.hpp"
#include "redis_server.hpp"

using namespace orvalen;
using namespace orvalen::testing;
using namespace std::chrono_literals;

namespace {

// The controller's executable path comes from the ORVALEN_CONTROLLER macro, not from the
// environment.
std::string controller_binary() {
  return ORVALEN_CONTROLLER;
}

// Runs the controller with only the given REDIS_* variables set.
Process::Options controller_env(const TempDir& dir, std::map<std::string, std::string> env) {
  // The caller's map becomes the child's environment additions. Every listed REDIS_* name that the
  // map does not set goes on the unset list, so values in the test runner's own environment cannot
  // change the child's host, TLS, database or credentials.
  Process::Options o;
  o.env = std::move(env);
  for (const char* v : {"REDIS_HOST", "REDIS_SSL", "REDIS_DATABASE", "REDIS_USER", "REDIS_PASSWORD"}) {
    if (!o.env.contains(v)) o.unset_env.push_back(v);
  }
  // stdout and stderr go to separate files in the temporary directory, so a test can check each
  // stream on its own, even while the process is still running.
  o.stdout_path = dir.str() + "/stdout";
  o.stderr_path = dir.str() + "/stderr";
  return o;
}

}  // namespace

// The accepted texts allow at most one leading sign. "-0" counts as 0, and negative numbers pass
// this parse.
TEST(LocalDB, DatabaseNumberIsAWholeBase10Text) {
  const std::pair<std::string, long long> valid[] = {{"", 0}, {"7", 7}, {"+7", 7}, {"-1", -1}, {"0", 0}, {"-0", 0}};
  for (const auto& [text, number] : valid) EXPECT_EQ(parse_database(text).value(), number) << text;

  // Spaces on either side, two signs, a bare sign and a hex prefix are syntax errors. Twenty nines
  // exceed long long's maximum of about 9.2e18, so that case is a range error instead. Each
  // message quotes the input unchanged.
  const std::pair<std::string, std::string> invalid[] = {
      {" 7", R"(invalid REDIS_DATABASE value " 7": invalid syntax)"},
      {"7 ", R"(invalid REDIS_DATABASE value "7 ": invalid syntax)"},
      {"seven", R"(invalid REDIS_DATABASE value "seven": invalid syntax)"},
      {"+-7", R"(invalid REDIS_DATABASE value "+-7": invalid syntax)"},
      {"+", R"(invalid REDIS_DATABASE value "+": invalid syntax)"},
      {"0x7", R"(invalid REDIS_DATABASE value "0x7": invalid syntax)"},
      {"99999999999999999999", R"(invalid REDIS_DATABASE value "99999999999999999999": value out of range)"},
  };
  for (const auto& [text, message] : invalid) EXPECT_EQ(parse_database(text).error().text(), message) << text;
}

TEST(LocalDB, OptionsFollowTheEnvironmentRules) {
  Settings s;
  s.redis_host = "";
  // With an empty host and the other Settings left at their defaults, the options fall back to
  // localhost:6379, plain TCP, database 0 and no credentials.
  redis::ClientOptions o = redis_options(s).value();
  EXPECT_EQ(o.address, "localhost:6379");
  EXPECT_FALSE(o.tls);
  EXPECT_EQ(o.database, 0);
  EXPECT_EQ(o.user, "");
  EXPECT_EQ(o.password, "");

  // TLS needs the exact lowercase text "yes". Other capitalisations, "true", "1" and a trailing
  // space all leave it off.
  for (const std::string ssl : {"YES", "Yes", "true", "1", "yes "}) {
    s.redis_ssl = ssl;
    EXPECT_FALSE(redis_options(s).value().tls) << ssl;
  }
  s.redis_ssl = "yes";
  s.redis_host = "redis.internal:6380";
  s.redis_database = "+3";
  s.redis_user = "u";
  s.redis_password = "p";
  o = redis_options(s).value();
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.address, "redis.internal:6380");
  EXPECT_EQ(o.database, 3);
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.password, "p");
  // The figures that shape the system's behaviour.
  EXPECT_EQ(o.max_retries, 10);
  EXPECT_EQ(o.min_backoff, 100ms);
  EXPECT_EQ(o.max_backoff, 5s);
  EXPECT_EQ(o.connect_timeout, 5s);
  EXPECT_EQ(o.read_timeout, 3s);
  EXPECT_EQ(o.pool_timeout, 4s);
}

TEST(LocalDB, SharedClientIsBuiltOnceAndProvenOnce) {
  RedisServer redis;
  ::setenv("REDIS_HOST", redis.address().c_str(), 1);
  // Both calls must return one object. The server's statistics must show exactly one PING, and the
  // trailing comma in the search text rules out counts such as 10. So the connection check runs
  // only when the shared client is first built.
  const std::shared_ptr<redis::Client> first = DBWithContext();
  const std::shared_ptr<redis::Client> second = DBWithContext();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(redis.cli({"INFO", "commandstats"}).find("cmdstat_ping:calls=1,"), std::string::npos);
}

TEST(Startup, ControllerRunsOnceRedisAnswers) {
  RedisServer redis;
  // The resolver that tells the controller its public address at start-up.
  Dnsmasq dns({.records = {{"myip.test", "203.0.113.7"}}});
  TempDir dir;
  Process controller({controller_binary()}, controller_env(dir, {{"REDIS_HOST", redis.address()},
                                                                 {"CLUSTER_RESOLVER_IPV4", dns.ipv4_server()},
                                                                 {"CLUSTER_RESOLVER_IPV6", dns.ipv6_server()},
                                                                 {"CLUSTER_MYIP_NAME", "myip.test"}}));
  // stderr is polled for the running line until it appears or ten seconds pass.
  const std::string running = "Kestrix Orvalen Controller is running\xE2\x80\xA6\n";
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The start-up apply run goes on beside the rest of start-up, so its
  // lines may come before or after the running line.
  while (read_file(dir.str() + "/stderr").find(running) == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  // regex_match must cover the whole log. Each line therefore has to begin with a "YYYY/MM/DD
  // HH:MM:SS " stamp and end in a newline, and any unstamped output fails the check.
  const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)+)");
  const std::string log = read_file(dir.str() + "/stderr");
  EXPECT_TRUE(log.find(running) != std::string::npos && std::regex_match(log, line)) << log;
  // -1 is taken as the process not having exited within the 200 ms.
  EXPECT_EQ(controller.wait_for(200ms), -1);  // and keeps running
}

TEST(Startup, InvalidDatabaseEndsWithStatus2) {
  TempDir dir;
  Process controller({controller_binary()}, controller_env(dir, {{"REDIS_DATABASE", "seven"}}));
  EXPECT_EQ(controller.wait(), 2);
  // The whole of stderr must equal the error text that parse_database gives for "seven", followed
  // by one newline.
  EXPECT_EQ(read_file(dir.str() + "/stderr"), "invalid REDIS_DATABASE value \"seven\": invalid syntax\n");
  EXPECT_EQ(read_file(dir.str() + "/stdout"), "");
}

// Real time, with the production back-off: eleven tries of PING and ten
// random waits of at least 100 ms each (about half a minute in all).
TEST(Startup, UnreachableRedisEndsWithStatus2AfterTheRetries) {
  TempDir dir;
  // free_port supplies a port with no listener, so every connection attempt is refused.
  const std::string address = "127.0.0.1:" + std::to_string(free_port());
  const auto started = std::chrono::steady_clock::now();
  Process controller({controller_binary()}, controller_env(dir, {{"REDIS_HOST", address}}));
  EXPECT_EQ(controller.wait(), 2);
  // The one-second floor shows that the retries and their waits really ran, instead of the process
  // ending on the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(read_file(dir.str() + "/stderr"),
            "failed to connect to Redis: connect to " + address + ": Connection refused\n");
}
