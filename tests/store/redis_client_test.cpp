// The Redis client against real redis-servers (plain, TLS, ACL) and against
// loopback peers that refuse, hang up, stay silent or answer "try again".

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fake_redis.hpp"
#include "fixtures.hpp"
#include "redis_app.hpp"
#include "redis_server.hpp"
#include "store/localdb.hpp"
#include "store/redis/client.hpp"

using namespace orvalen;
using namespace orvalen::testing;
using namespace std::chrono_literals;

namespace {

// Records the client's retry waits instead of sleeping through them.
struct WaitLog {
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> waits;

  void attach(redis::ClientOptions& o) {
    o.retry_sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mutex);
      waits.push_back(d);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return waits.size();
  }
};

redis::ClientOptions quick(const std::string& address) {
  redis::ClientOptions o;
  o.address = address;
  o.connect_try_pause = 1ms;
  o.min_backoff = 1ms;
  o.max_backoff = 5ms;
  return o;
}

std::unique_ptr<redis::Client> client_for(redis::ClientOptions o) {
  Result<std::unique_ptr<redis::Client>> c = redis::make_client(std::move(o));
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

// Sets SSL_CERT_FILE for one test, so OpenSSL's default roots are the test CA.
class TrustedCA {
 public:
  explicit TrustedCA(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustedCA() { ::unsetenv("SSL_CERT_FILE"); }
};

long long client_id(redis::Client& c) {
  return c.command({"CLIENT", "ID"}).value().integer;
}

}  // namespace

TEST(RedisClient, PlainCommandsAndTheirReplies) {
  RedisServer redis;
  auto c = client_for(quick(redis.address()));
  ASSERT_TRUE(c->ping());
  ASSERT_TRUE(c->set("k", "v\r\n\0x"));
  EXPECT_EQ(c->get("k").value(), "v\r\n\0x");
  ASSERT_TRUE(c->hset("h", "f", "1"));
  EXPECT_EQ(c->hget("h", "f").value(), "1");

  // A missing key or field is the nil identity; a deleted missing key is fine.
  EXPECT_TRUE(c->get("nope").error().is(ErrorId::RedisNil));
  EXPECT_EQ(c->hget("h", "nope").error().text(), "redis: nil");
  EXPECT_TRUE(c->del("nope"));

  // The server's error reply is returned with its own text, and at once.
  WaitLog log;
  auto o = quick(redis.address());
  log.attach(o);
  auto c2 = client_for(o);
  const Result<std::string> wrong = c2->get("h");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(log.count(), 0u);

  EXPECT_EQ(c->sadd("s", "a").value(), 1);
  EXPECT_TRUE(c->sismember("s", "a").value());
  EXPECT_FALSE(c->sismember("s", "b").value());
  EXPECT_EQ(c->lpush("l", "x").value(), 1);
  EXPECT_EQ(c->publish("nobody", "x").value(), 0);
}

TEST(RedisClient, TlsVerifiesTheServerAgainstTheTrustedRoots) {
  RedisServer redis = RedisServer::with_tls();
  const TrustedCA trust(redis.ca_file());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto o = quick(host + ":" + std::to_string(redis.port()));
    o.tls = true;
    auto c = client_for(o);
    ASSERT_TRUE(c->set("k", "over tls")) << host;
    EXPECT_EQ(c->get("k").value(), "over tls");
  }

  // Plain TCP to a TLS port does not get an answer it can use.
  auto plain = quick(redis.address());
  plain.read_timeout = 200ms;
  plain.max_retries = 0;
  EXPECT_FALSE(client_for(plain)->ping());
}

TEST(RedisClient, TlsRefusesACertificateForAnotherNameAtOnce) {
  RedisServer redis = RedisServer::with_tls({"redis.example"});
  const TrustedCA trust(redis.ca_file());
  WaitLog log;
  auto o = quick("localhost:" + std::to_string(redis.port()));
  o.tls = true;
  log.attach(o);
  const Result<void> r = client_for(o)->ping();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("127.0.0.1:" + std::to_string(redis.port())), std::string::npos);
  EXPECT_EQ(log.count(), 0u);
}

TEST(RedisClient, TlsRefusesAServerItDoesNotTrust) {
  RedisServer redis = RedisServer::with_tls();
  const TrustedCA trust("/nonexistent/ca.pem");
  auto o = quick(redis.address());
  o.tls = true;
  const Result<void> r = client_for(o)->ping();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
}

TEST(RedisClient, AuthenticatesAsTheConfiguredUser) {
  RedisServer acl = RedisServer::with_user("controller", "s3cret");
  auto o = quick(acl.address());
  o.user = "controller";
  o.password = "s3cret";
  ASSERT_TRUE(client_for(o)->set("k", "v"));
  EXPECT_EQ(acl.cli({"GET", "k"}), "v");

  // A wrong password is the server's refusal, not worth a retry.
  WaitLog log;
  o.password = "wrong";
  log.attach(o);
  const Result<void> r = client_for(o)->ping();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("WRONGPASS")) << r.error().text();
  EXPECT_EQ(log.count(), 0u);

  // A password without a user is the password of the user "default".
  RedisServer protected_default = RedisServer::with_password("pw");
  auto d = quick(protected_default.address());
  d.password = "pw";
  EXPECT_TRUE(client_for(d)->ping());

  // A user without a password sends no AUTH at all (AUTH with an empty
  // password would fail on this open server).
  RedisServer open;
  auto u = quick(open.address());
  u.user = "someone";
  EXPECT_TRUE(client_for(u)->ping());
}

TEST(RedisClient, SelectsTheConfiguredDatabaseOnEveryConnection) {
  RedisServer redis;
  const std::pair<std::string, std::string> cases[] = {{"7", "7"}, {"+7", "7"}, {"-1", "0"}, {"", "0"}};
  for (const auto& [text, db] : cases) {
    Settings s;
    s.redis_host = redis.address();
    s.redis_database = text;
    Result<std::shared_ptr<redis::Client>> c = initLocalDB(s);
    ASSERT_TRUE(c) << text;
    ASSERT_TRUE((*c)->set("where", text));
    EXPECT_EQ(redis.cli({"-n", db, "GET", "where"}), text) << text;
    redis.flush();
  }

  // A second connection of the same client selects it again.
  auto o = quick(redis.address());
  o.database = 3;
  auto c = client_for(o);
  std::vector<std::thread> many;
  for (int i = 0; i < 4; ++i) many.emplace_back([&, i] { ASSERT_TRUE(c->set("k" + std::to_string(i), "x")); });
  for (auto& t : many) t.join();
  EXPECT_EQ(redis.cli({"-n", "3", "DBSIZE"}), "4");
}

TEST(RedisClient, RefusedConnectionIsTriedElevenTimesWithGrowingWaits) {
  WaitLog log;
  auto o = quick("127.0.0.1:" + std::to_string(free_port()));
  o.min_backoff = 100ms;
  o.max_backoff = 5s;
  log.attach(o);
  const Result<void> r = client_for(o)->ping();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("connect to 127.0.0.1:")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(": Connection refused")) << r.error().text();
  ASSERT_EQ(log.waits.size(), 10u);
  for (std::size_t i = 0; i < log.waits.size(); ++i) {
    const auto n = static_cast<int>(i) + 1;
    EXPECT_GE(log.waits[i], 100ms) << n;
    EXPECT_LT(log.waits[i], std::min<std::chrono::nanoseconds>(100ms * (1 + (1 << n)), 5001ms)) << n;
  }
}

TEST(RedisClient, RetryBackoffStaysWithinItsBounds) {
  for (int n = 1; n <= 10; ++n) {  // a command is retried at most 10 times
    const auto upper = std::min<std::chrono::nanoseconds>(100ms * (1LL + (1LL << n)), 5s);
    std::chrono::nanoseconds lo = upper, hi{0};
    for (int i = 0; i < 2000; ++i) {
      const auto d = redis::retry_backoff(n, 100ms, 5s);
      ASSERT_GE(d, 100ms) << n;
      ASSERT_LE(d, upper) << n;
      if (n < 5) {
        ASSERT_LT(d, upper) << n;
      }
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    // Random, not fixed: the samples spread over the range.
    EXPECT_LT(lo, 100ms + (upper - 100ms) / 4) << n;
    EXPECT_GT(hi, 100ms + (upper - 100ms) * 3 / 4) << n;
  }
  EXPECT_EQ(redis::retry_backoff(3, 0ms, 5s), 0ns);
}

TEST(RedisClient, ClosedConnectionsAreSentAgainOnNewConnections) {
  FakeRedis peer(FakeRedis::Mode::Close);
  const Result<void> r = client_for(quick(peer.address()))->ping();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(peer.address()), std::string::npos) << r.error().text();
  EXPECT_EQ(peer.connections(), 11);
}

TEST(RedisClient, ServerAnswersThatMeanTryAgainAreRetried) {
  const std::pair<std::string, bool> cases[] = {
      {"LOADING Redis is loading the dataset in memory", true},
      {"READONLY You can't write against a read only replica.", true},
      {"MASTERDOWN Link with MASTER is down", true},
      {"CLUSTERDOWN The cluster is down", true},
      {"TRYAGAIN Multiple keys request during rehashing of slot", true},
      {"NOREPLICAS Not enough good replicas to write.", true},
      {"ERR max number of clients reached", true},
      {"ERR syntax error", false},
      {"NOAUTH Authentication required.", false},
  };
  for (const auto& [text, retried] : cases) {
    FakeRedis peer(FakeRedis::Mode::Script, {"-" + text, "-" + text, "+PONG"});
    WaitLog log;
    auto o = quick(peer.address());
    log.attach(o);
    const Result<void> r = client_for(o)->ping();
    if (retried) {
      EXPECT_TRUE(r) << text;
      EXPECT_EQ(peer.commands(), 3) << text;
      EXPECT_EQ(log.count(), 2u) << text;
      EXPECT_EQ(peer.connections(), 1) << text;  // an error reply leaves the connection in use
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().text(), text);
      EXPECT_EQ(peer.commands(), 1) << text;
    }
  }
}

TEST(RedisClient, ReplyTimeoutIsRetriedButNotForTheBlockingPop) {
  FakeRedis peer(FakeRedis::Mode::Silent);
  auto o = quick(peer.address());
  o.read_timeout = 30ms;
  const auto c = client_for(o);
  const Result<void> r = c->ping();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read from " + peer.address() + ": i/o timeout");
  EXPECT_EQ(peer.connections_reaching(11), 11);  // a connection that timed out is never reused

  // BRPOP 0 waits far beyond the read time-out, on its one connection,
  // until the caller stops it.
  std::stop_source stop;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_FALSE(c->blocking_pop("q", stop.get_token()));
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned);
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(peer.connections_reaching(12), 12);
}

TEST(RedisClient, ConnectTimeoutEndsTheCommandAtOnce) {
  // A listener with a full accept queue drops further connection requests.
  FakeRedis peer(FakeRedis::Mode::Close, {}, 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(peer.address().substr(10))));
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  WaitLog log;
  auto o = quick(peer.address());
  o.connect_timeout = 200ms;
  log.attach(o);
  const Result<void> r = client_for(o)->ping();
  ::close(filler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connect to " + peer.address() + ": i/o timeout");
  EXPECT_EQ(log.count(), 0u);
}

TEST(RedisClient, PoolLendsAtMostItsSizeAndWaitsForAFreeConnection) {
  RedisServer redis;
  auto o = quick(redis.address());
  o.pool_size = 3;
  const auto c = client_for(o);
  constexpr int kThreads = 12, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(c->command({"INCR", "n"}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->get("n").value(), std::to_string(kThreads * kEach));
  // At most our three connections and redis-cli's own.
  const std::string list = redis.cli({"CLIENT", "LIST"});
  EXPECT_LE(std::count(list.begin(), list.end(), '\n') + 1, 4) << list;

  // With every connection lent out for good, a command waits for one, then
  // fails after its retries with the pool's time-out.
  auto small = quick(redis.address());
  small.pool_size = 1;
  small.pool_timeout = 20ms;
  small.max_retries = 2;
  const auto single = client_for(small);
  std::stop_source stop;
  std::thread holder([&] { (void)single->blocking_pop("never", stop.get_token()); });
  while (redis.cli({"CLIENT", "LIST"}).find("cmd=brpop") == std::string::npos) std::this_thread::sleep_for(5ms);
  const Result<void> r = single->ping();
  stop.request_stop();
  holder.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "redis: connection pool timeout");
  EXPECT_TRUE(single->ping());  // the connection came back (cut, so replaced)
}

TEST(RedisClient, IdleConnectionsAreClosedAfterTheIdleTime) {
  RedisServer redis;
  auto o = quick(redis.address());
  o.idle_timeout = 100ms;
  const auto c = client_for(o);
  const long long first = client_id(*c);
  EXPECT_EQ(client_id(*c), first);  // reused while fresh
  std::this_thread::sleep_for(250ms);
  EXPECT_NE(client_id(*c), first);
}

TEST(RedisClient, ServerRestartIsHealedInsideTheClient) {
  RedisServer redis;
  auto o = quick(redis.address());
  o.min_backoff = 50ms;  // at least half a second of retries
  o.max_backoff = 200ms;
  const auto c = client_for(o);
  ASSERT_TRUE(c->set("k", "before"));

  // Idle pooled connections die with the server; the next command notices.
  redis.restart();
  EXPECT_TRUE(c->get("k").error().is(ErrorId::RedisNil));  // nothing persisted
  ASSERT_TRUE(c->set("k", "after"));

  // A command sent while the server is down succeeds once it is back.
  redis.stop();
  std::thread writer([&] { EXPECT_TRUE(c->set("k", "during")); });
  std::this_thread::sleep_for(300ms);
  redis.start();
  writer.join();
  EXPECT_EQ(c->get("k").value(), "during");
}

TEST(RedisClient, TransactionFailsWhenAWatchedKeyChanges) {
  RedisServer redis;
  const auto c = client_for(quick(redis.address()));
  const auto other = client_for(quick(redis.address()));
  ASSERT_TRUE(c->set("k", "1"));

  const Result<void> r = c->watch({"k"}, [&](redis::Transaction& tx) -> Result<void> {
    EXPECT_EQ(tx.command({"GET", "k"}).value().str, "1");
    EXPECT_TRUE(other->set("k", "2"));
    Result<std::vector<redis::Reply>> done = tx.exec({{"SET", "k", "3"}, {"LPUSH", "q", "x"}});
    if (!done) return fail(done.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorId::TransactionFailed));
  EXPECT_EQ(r.error().text(), "redis: transaction failed");
  EXPECT_EQ(c->get("k").value(), "2");
  EXPECT_EQ(redis.cli({"LLEN", "q"}), "0");

  // Without interference the queued commands run and their replies come back.
  const Result<void> ok = c->watch({"k"}, [&](redis::Transaction& tx) -> Result<void> {
    Result<std::vector<redis::Reply>> done = tx.exec({{"SET", "k", "3"}, {"LPUSH", "q", "x"}});
    EXPECT_TRUE(done);
    if (done) {
      EXPECT_EQ(done->at(1).integer, 1);
    }
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(c->get("k").value(), "3");
}

TEST(RedisClient, WatchIsReleasedWhenTheAttemptEndsWithoutExec) {
  RedisServer redis;
  auto o = quick(redis.address());
  o.pool_size = 1;  // the next transaction gets the same connection
  const auto c = client_for(o);
  const auto other = client_for(quick(redis.address()));

  const Result<void> given_up =
      c->watch({"k"}, [](redis::Transaction&) -> Result<void> { return fail("changed my mind"); });
  EXPECT_EQ(given_up.error().text(), "changed my mind");
  ASSERT_TRUE(other->set("k", "changed"));

  // Were "k" still watched, this EXEC would fail.
  const Result<void> next = c->watch({"j"}, [](redis::Transaction& tx) -> Result<void> {
    Result<std::vector<redis::Reply>> done = tx.exec({{"SET", "j", "1"}});
    if (!done) return fail(done.error());
    return {};
  });
  EXPECT_TRUE(next) << next.error().text();

  // A command the server refuses inside MULTI aborts the whole transaction
  // with that command's own error.
  const Result<void> refused = c->watch({"j"}, [](redis::Transaction& tx) -> Result<void> {
    Result<std::vector<redis::Reply>> done = tx.exec({{"SET", "j", "2"}, {"NOSUCHCOMMAND"}});
    if (!done) return fail(done.error());
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("ERR unknown command")) << refused.error().text();
  EXPECT_EQ(c->get("j").value(), "1");
}
