// Load and the versioned save of website records against a real redis-server.

#include "store/website_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "redis_app.hpp"
#include "redis_server.hpp"

using namespace orvalen;
using namespace orvalen::testing;

namespace {

// Each test gets its own redis-server. redis_ is declared before client_, and members are built in
// declaration order, so the server exists before the constructor makes a client from its options.
class WebsiteStore : public ::testing::Test {
 protected:
  WebsiteStore() : client_(redis::make_client(redis_test_options(redis_)).value()) {}

  redis::Client& client() { return *client_; }
  // Both helpers read through redis-cli, not the client under test. stored returns the raw text
  // under the domain's key. queue returns website_queue as redis-cli prints it: one entry reads as
  // the bare domain, and an empty list reads as "".
  std::string stored(const std::string& domain) { return redis_.cli({"GET", "ic:domain:" + domain}); }
  std::string queue() { return redis_.cli({"LRANGE", "website_queue", "0", "-1"}); }

  RedisServer redis_;
  std::unique_ptr<redis::Client> client_;
};

// Builds a minimal record with the given domain and Version, with both status fields set to
// "online".
Website record(const std::string& domain, std::uint64_t version) {
  Website w;
  w.Name = domain;
  w.Status = "online";
  w.IntState = "online";
  w.Version = version;
  return w;
}

// Wraps a client so that every transaction sees another writer change the
// watched key just before its EXEC.
class ConflictingClient final : public redis::Client {
 public:
  // Holds references only, so inner, other and the caller must outlive this object.
  ConflictingClient(redis::Client& inner, redis::Client& other, std::string key)
      : inner_(inner), other_(other), key_(std::move(key)) {}

  int attempts() const { return attempts_; }

  Result<redis::Reply> command(const redis::Args& args) override { return inner_.command(args); }
  Result<void> watch(const redis::Args& keys, const std::function<Result<void>(redis::Transaction&)>& fn) override {
    // inner_.watch may run this lambda once per attempt. Counting here gives the number of tries
    // Save made.
    return inner_.watch(keys, [&](redis::Transaction& tx) {
      ++attempts_;
      Interfering wrapped(tx, *this);
      return fn(wrapped);
    });
  }
  Result<std::string> blocking_pop(std::string_view key, std::stop_token stop) override {
    return inner_.blocking_pop(key, stop);
  }
  std::unique_ptr<redis::Subscription> subscribe(std::string_view channel) override {
    return inner_.subscribe(channel);
  }
  const redis::ClientOptions& options() const override { return inner_.options(); }

 private:
  struct Interfering final : redis::Transaction {
    Interfering(redis::Transaction& inner, ConflictingClient& client) : tx(inner), owner(client) {}
    Result<redis::Reply> command(const redis::Args& args) override { return tx.command(args); }
    // The write goes through a separate client, so the server sees the watched key changed by
    // another connection, and the EXEC that follows aborts.
    Result<std::vector<redis::Reply>> exec(const std::vector<redis::Args>& commands) override {
      EXPECT_TRUE(owner.other_.set(owner.key_, "written by someone else"));
      return tx.exec(commands);
    }
    redis::Transaction& tx;
    ConflictingClient& owner;
  };

  redis::Client& inner_;
  redis::Client& other_;
  std::string key_;
  std::atomic<int> attempts_{0};
};

}  // namespace

TEST_F(WebsiteStore, LoadAppliesTheDecodingRuleAndThePausedRule) {
  // The cases show the decoding rule. A missing int_state takes the status ("new" gives "new"),
  // except that a paused status gives "online". A stored int_state is kept when the status is
  // paused ("ready"). A stored int_state of "paused" under status "online" gives "online".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // stored member texts, IntState, Status
      {R"("status":"paused")", "online", "paused"},
      {R"("status":"paused","int_state":"ready")", "ready", "paused"},
      {R"("status":"new")", "new", "new"},
      {R"("status":"online","int_state":"paused")", "online", "online"},
  };
  for (const auto& [members, int_state, status] : cases) {
    ASSERT_TRUE(client().set("ic:domain:a.example", R"({"domain":"a.example",)" + members + "}"));
    Result<Website> w = Load("a.example", client());
    ASSERT_TRUE(w) << members;
    EXPECT_EQ(w->IntState, int_state) << members;
    EXPECT_EQ(w->Status, status) << members;
  }

  // A missing key keeps the client's nil error. A stored JSON null and a quoted version both fail
  // to load.
  EXPECT_EQ(Load("missing.example", client()).error().text(), "redis: nil");
  EXPECT_TRUE(Load("missing.example", client()).error().is(ErrorId::RedisNil));
  ASSERT_TRUE(client().set("ic:domain:null.example", "null"));
  EXPECT_FALSE(Load("null.example", client()));
  ASSERT_TRUE(client().set("ic:domain:bad.example", R"({"version":"3"})"));
  EXPECT_FALSE(Load("bad.example", client()));
}

TEST_F(WebsiteStore, SaveFollowsTheVersionRule) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no key
    std::uint64_t version;              // of the record being saved
    bool written;
    std::uint64_t stored_after;
  };
  // A written save stores the saved record's version plus one (4 gives 5, 0 gives 1) and queues
  // the domain. A stored version newer than the saved one writes nothing, yet Save still succeeds.
  // Version 0 writes even over a stored 9. Unparsable text and a quoted version behave like a
  // missing key.
  const Case cases[] = {
      {"same version", R"({"version":4})", 4, true, 5},
      {"stored is newer", R"({"version":6})", 4, false, 6},
      {"version 0 always writes", R"({"version":9})", 0, true, 1},
      {"no key", std::nullopt, 3, true, 4},
      {"stored text is not JSON", "not json at all", 2, true, 3},
      {"stored version is quoted", R"({"version":"3"})", 2, true, 3},
      {"stored is older", R"({"version":2})", 4, true, 5},
  };
  for (const Case& c : cases) {
    // The flush clears both the key and website_queue, so each case's queue check sees only its
    // own save.
    redis_.flush();
    if (c.stored) {
      ASSERT_TRUE(client().set("ic:domain:v.example", *c.stored));
    }
    const Website w = record("v.example", c.version);
    const Website before = w;
    ASSERT_TRUE(Save(w, client())) << c.name;
    // Save gets the record by const reference. Only the stored copy carries the raised version.
    EXPECT_EQ(w, before) << c.name;  // the caller's record, Version included, is untouched
    EXPECT_EQ(stored_version(stored("v.example")), c.stored_after) << c.name;
    EXPECT_EQ(queue(), c.written ? "v.example" : "") << c.name;
    if (c.written) {
      Website expected = w;
      expected.Version = c.stored_after;
      // The stored text must equal MarshalJSON of the saved record with its version replaced by
      // the stored one.
      EXPECT_EQ(stored("v.example"), expected.MarshalJSON()) << c.name;
    }
  }
}

TEST_F(WebsiteStore, SavingTheSameRecordTwiceWritesOnce) {
  const Website w = record("twice.example", 1);
  ASSERT_TRUE(Save(w, client()));
  ASSERT_TRUE(Save(w, client()));  // stale now: stored 2 > 1
  EXPECT_EQ(stored_version(stored("twice.example")), 2u);
  EXPECT_EQ(queue(), "twice.example");
}

TEST_F(WebsiteStore, TenConflictsInARowFailTheSave) {
  auto other = redis::make_client(redis_test_options(redis_)).value();
  ConflictingClient conflicting(client(), *other, "ic:domain:c.example");
  // Every attempt meets a conflict, so Save stops after ten tries with TransactionFailed. Nothing
  // of its own is stored, and nothing is queued.
  const Result<void> r = Save(record("c.example", 1), conflicting);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorId::TransactionFailed));
  EXPECT_EQ(r.error().text(), "redis: transaction failed");
  EXPECT_EQ(conflicting.attempts(), 10);
  EXPECT_EQ(stored("c.example"), "written by someone else");
  EXPECT_EQ(queue(), "");
}

TEST_F(WebsiteStore, ConcurrentSavesWriteOncePerLoadedVersion) {
  ASSERT_TRUE(client().set("ic:domain:race.example", R"({"domain":"race.example","version":1})"));
  constexpr int kThreads = 8;

  // Copies of one loaded record, saved at once: exactly one lands.
  const Website loaded = Load("race.example", client()).value();
  // The threads spin until go is set, so their saves start together and compete for the same
  // watched key.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Website copy = loaded;
      copy.UserId = "copy-" + std::to_string(t);
      while (!go) std::this_thread::yield();
      const Result<void> saved = Save(copy, client());
      EXPECT_TRUE(saved) << saved.error().text();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  threads.clear();
  // One save wins and raises the stored version from 1 to 2. The other seven are now stale, so
  // they succeed without writing, and the queue holds a single entry.
  EXPECT_EQ(stored_version(stored("race.example")), 2u);
  EXPECT_EQ(queue(), "race.example");

  // Load and save in a loop on every thread: each written save raises the
  // version by one and queues the domain once, so two saves prepared from
  // one version never both land.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Website w = Load("race.example", client()).value();
        w.UserId = "loop-" + std::to_string(t);
        const Result<void> saved = Save(w, client());
        // Under this much contention a save may run out of attempts; it then
        // wrote and queued nothing.
        EXPECT_TRUE(saved || saved.error().is(ErrorId::TransactionFailed)) << saved.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::uint64_t version = stored_version(stored("race.example"));
  EXPECT_GT(version, 2u);
  // The first phase left version 2 and one queue entry. Each later written save adds one to both,
  // so the queue length stays at version minus one.
  EXPECT_EQ(redis_.cli({"LLEN", "website_queue"}), std::to_string(version - 1));
}
