// Channels and queues of the Application handle against a real redis-server
// that is stopped, restarted and cut off underneath them.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "redis_app.hpp"
#include "redis_server.hpp"

using namespace orvalen;
using namespace orvalen::testing;
using namespace std::chrono_literals;

namespace {

// Lines written through the process logger while it lives, without their
// date and time; `events` also takes entries of the test's own.
class Recorder {
 public:
  // Installs a process-wide log sink for as long as this object lives. Each line loses its
  // 20-character date-and-time prefix and its last character, and is tagged "line: " so it can be
  // told apart from entries the test adds itself through add().
  Recorder() {
    log::set_sink([this](std::string_view line) { add("line: " + std::string(line.substr(20, line.size() - 21))); });
  }
  // Clears the sink, so log lines written after the test no longer reach this destroyed object.
  ~Recorder() { log::set_sink({}); }

  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // Wakes every wait_for caller so it can count the events again.
    changed_.notify_all();
  }

  // Returns a copy taken under the lock, so callers can loop over it while other threads keep
  // adding.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Keeps only logged lines, with their tag removed; entries added by the test, such as "wait",
  // are left out.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const std::string& e : events()) {
      if (e.starts_with("line: ")) out.push_back(e.substr(6));
    }
    return out;
  }

  // Waits until at least n events start with prefix.
  bool wait_for(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    // The predicate counts matching events each time a waiter wakes. It gives false if fewer than
    // n match when the limit runs out (20 s by default).
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                    [&](const std::string& e) { return e.starts_with(prefix); })) >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// What a listener or worker was handed, in order.
class Handled {
 public:
  // Records each item together with the calling thread's id. Tests pass this object as
  // std::ref(handled): it holds a mutex, so it cannot be copied, and this way the test and the
  // subscriber share one instance.
  void operator()(const std::string& item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
  std::set<std::thread::id> threads_;
};

// Waits until the server counts n subscribers on channel.
void wait_for_subscribers(const RedisServer& redis, const std::string& channel, int n = 1) {
  // The cli output of PUBSUB NUMSUB, as compared here, gives the channel and its subscriber count
  // on separate lines, e.g. "ch\n1".
  const std::string want = channel + "\n" + std::to_string(n);
  // Polls at most 2000 times, 5 ms apart, which is about 10 s in all.
  for (int i = 0; i < 2000 && redis.cli({"PUBSUB", "NUMSUB", channel}) != want; ++i) std::this_thread::sleep_for(5ms);
  // Asks once more so that a timeout fails the test and shows the server's last answer.
  ASSERT_EQ(redis.cli({"PUBSUB", "NUMSUB", channel}), want);
}

// Starts from the usual test options and lets the caller change some of them, such as
// ping_interval or the message buffer, before the client is built.
Application app_with(const RedisServer& redis, const std::function<void(redis::ClientOptions&)>& adjust) {
  redis::ClientOptions o = redis_test_options(redis);
  adjust(o);
  return Application(std::shared_ptr<redis::Client>(redis::make_client(std::move(o)).value()));
}

}  // namespace

// Checks that an empty message and a repeated message are each delivered, and that a message on
// another channel is not.
TEST(Channels, ListenerGetsEveryMessageInOrderOnItsOwnThread) {
  RedisServer redis;
  Recorder log;
  const Application app = redis_test_app(redis);
  Handled handled;
  // Written inside the listener thread and read only after join, so the test sees the value
  // without a race.
  std::thread::id listener_thread;
  std::jthread listener([&](std::stop_token stop) {
    listener_thread = std::this_thread::get_id();
    app.Subscribe("website_updated_events", std::ref(handled), stop);
  });
  // A PUBLISH reaches only the clients subscribed at that moment, so the test broadcasts only once
  // the server counts the listener.
  wait_for_subscribers(redis, "website_updated_events");
  for (const char* m : {"a.example", "b.example", "", "a.example"}) app.Broadcast("website_updated_events", m);
  // Goes to a channel nobody listens on: it must neither be delivered nor logged.
  app.Broadcast("website_deleted_events", "elsewhere.example");
  ASSERT_TRUE(handled.wait_for(4));
  // The stop token ends Subscribe; the join makes sure no handler call is still running when the
  // results are compared.
  listener.request_stop();
  listener.join();
  EXPECT_EQ(handled.items(), (std::vector<std::string>{"a.example", "b.example", "", "a.example"}));
  EXPECT_EQ(handled.threads(), std::set<std::thread::id>{listener_thread});
  EXPECT_TRUE(log.lines().empty());  // publishing where nobody listens is no error either
}

TEST(Channels, QuietSubscriptionIsKeptAliveWithPing) {
  RedisServer redis;
  // A 50 ms ping interval gives about eight pings during the 400 ms pause below.
  const Application app = app_with(redis, [](redis::ClientOptions& o) { o.ping_interval = 50ms; });
  Handled handled;
  std::jthread listener([&](std::stop_token stop) { app.Subscribe("ch", std::ref(handled), stop); });
  wait_for_subscribers(redis, "ch");
  std::this_thread::sleep_for(400ms);
  const std::string stats = redis.cli({"INFO", "commandstats"});
  const std::smatch calls = [&] {
    std::smatch m;
    // INFO commandstats reports a line such as "cmdstat_ping:calls=8,...", from which the call
    // count is taken.
    std::regex_search(stats, m, std::regex(R"(cmdstat_ping:calls=(\d+))"));
    return m;
  }();
  ASSERT_FALSE(calls.empty()) << stats;
  // At least 3 of the roughly 8 pings leaves room for slow scheduling.
  EXPECT_GE(std::stoi(calls[1]), 3);
  // The pubsub connection is still there and still subscribed to one channel.
  EXPECT_EQ(redis.cli({"CLIENT", "LIST", "TYPE", "pubsub"}).find("sub=1") != std::string::npos, true);
  app.Broadcast("ch", "still there");
  ASSERT_TRUE(handled.wait_for(1));
  EXPECT_EQ(handled.items(), std::vector<std::string>{"still there"});  // PING replies are not passed on
}

TEST(Channels, ListenerResumesAfterARestartWithoutALineOfOurs) {
  RedisServer redis;
  Recorder log;
  const Application app = redis_test_app(redis);
  Handled handled;
  std::jthread listener([&](std::stop_token stop) { app.Subscribe("maintainance_reload", std::ref(handled), stop); });
  wait_for_subscribers(redis, "maintainance_reload");
  app.Broadcast("maintainance_reload", "before");
  ASSERT_TRUE(handled.wait_for(1));

  // Stopping the server drops the listener's connection. The listener must reconnect and subscribe
  // again by itself.
  redis.stop();
  std::this_thread::sleep_for(300ms);
  redis.start();
  // Publishing before the listener has subscribed again would lose "after".
  wait_for_subscribers(redis, "maintainance_reload");
  app.Broadcast("maintainance_reload", "after");
  ASSERT_TRUE(handled.wait_for(2));
  EXPECT_EQ(handled.items(), (std::vector<std::string>{"before", "after"}));
  // Reconnecting after a restart must not write any log line.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(Channels, MessagePublishedWhileTheListenerIsCutOffIsLost) {
  RedisServer redis;
  const Application app = redis_test_app(redis);
  Handled handled;
  std::jthread listener([&](std::stop_token stop) { app.Subscribe("ch", std::ref(handled), stop); });
  wait_for_subscribers(redis, "ch");
  app.Broadcast("ch", "before");

  // Cut the listener's connection and publish in the same breath.
  Result<void> cut = app.client().watch({"unrelated"}, [](redis::Transaction& tx) -> Result<void> {
    Result<std::vector<redis::Reply>> r = tx.exec({{"CLIENT", "KILL", "TYPE", "pubsub"}, {"PUBLISH", "ch", "lost"}});
    if (!r) return fail(r.error());
    // CLIENT KILL TYPE pubsub answers with the number of clients closed: just the listener.
    EXPECT_EQ(r->at(0).integer, 1);
    // PUBLISH answers with the number of receivers.
    EXPECT_EQ(r->at(1).integer, 0);  // nobody was listening
    return {};
  });
  ASSERT_TRUE(cut) << cut.error().text();

  wait_for_subscribers(redis, "ch");
  app.Broadcast("ch", "after");
  ASSERT_TRUE(handled.wait_for(2));
  // Gives a late "lost" time to show up before the list is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handled.items(), (std::vector<std::string>{"before", "after"}));
}

TEST(Channels, SubscriptionMadeWhileTheServerIsDownTakesEffectLater) {
  RedisServer redis;
  const Application app = redis_test_app(redis);
  // The listener starts while nothing accepts connections, so it has to keep trying until the
  // server is back.
  redis.stop();
  Handled handled;
  std::jthread listener([&](std::stop_token stop) { app.Subscribe("ch", std::ref(handled), stop); });
  std::this_thread::sleep_for(300ms);
  redis.start();
  wait_for_subscribers(redis, "ch");
  app.Broadcast("ch", "hello");
  ASSERT_TRUE(handled.wait_for(1));
  EXPECT_EQ(handled.items(), std::vector<std::string>{"hello"});
}

TEST(Channels, MessagesBeyondTheBufferAreDroppedWhenTheHandlerStaysBusy) {
  RedisServer redis;
  Recorder log;
  const Application app = app_with(redis, [](redis::ClientOptions& o) {
    // Two messages may wait while the handler is busy; a third waits 100 ms before it is dropped.
    o.message_buffer = 2;
    o.message_drop_after = 100ms;
  });
  std::atomic<bool> open{false};
  Handled handled;
  std::jthread listener([&](std::stop_token stop) {
    app.Subscribe(
        "ch",
        [&](const std::string& m) {
          handled(m);
          // Blocks the handler until the test sets open, for at most 4000 × 5 ms = 20 s.
          for (int i = 0; i < 4000 && !open; ++i) std::this_thread::sleep_for(5ms);  // busy until let go
        },
        stop);
  });
  wait_for_subscribers(redis, "ch");
  for (const char* m : {"m1", "m2", "m3", "m4", "m5"}) app.Broadcast("ch", m);
  // m1 is in the handler, m2 and m3 wait in the buffer, m4 and m5 find no room.
  ASSERT_TRUE(log.wait_for("line: ", 2));
  open = true;
  ASSERT_TRUE(handled.wait_for(3));
  // Leaves time for a dropped message to arrive, which would make the comparison fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handled.items(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>(2, "Dropped a message on channel ch: its handler has been busy for 100ms"));
}

TEST(Channels, RefusedSubscriptionIsLoggedOnceAndTriedAgainAfterPauses) {
  RedisServer redis;
  // resetchannels followed by "&other" lets this user use only the channel pattern "other", so
  // SUBSCRIBE ch is answered with NOPERM.
  redis.cli({"ACL", "SETUSER", "listener", "on", ">pw", "~*", "+@all", "resetchannels", "&other"});
  Recorder log;
  const Application app = app_with(redis, [](redis::ClientOptions& o) {
    o.user = "listener";
    o.password = "pw";
  });
  // Counts the connections the server has accepted in total, taken from INFO stats.
  const auto connections = [&] {
    const std::string info = redis.cli({"INFO", "stats"});
    std::smatch m;
    std::regex_search(info, m, std::regex(R"(total_connections_received:(\d+))"));
    return std::stoi(m[1]);
  };
  const int before = connections();
  Handled handled;
  std::jthread listener([&](std::stop_token stop) { app.Subscribe("ch", std::ref(handled), stop); });
  std::this_thread::sleep_for(500ms);
  listener.request_stop();
  listener.join();
  // Several refusals within the 500 ms still give only one log line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Subscription to ch refused: NOPERM")) << log.lines()[0];
  // Tried again, 100 ms apart rather than in a tight loop.
  EXPECT_GE(connections() - before, 2);
  // With pauses of 100 ms, 500 ms allows about five attempts. The bounds 2 and 8 leave room for
  // timing and for the cli's own connections.
  EXPECT_LE(connections() - before, 8);
}

TEST(Channels, FailedPublishIsLoggedAndTheCallerGoesOn) {
  RedisServer redis;
  Recorder log;
  const Application app = redis_test_app(redis);
  redis.stop();
  // Broadcast gives nothing back; the failure can be seen only in the log.
  app.Broadcast("website_updated_events", "a.example");
  ASSERT_EQ(log.lines().size(), 1u);
  // The line names the server's address and the error from the socket.
  EXPECT_EQ(log.lines()[0], "Unable to publish message: connect to " + redis.address() + ": Connection refused");
}

TEST(Queues, ItemsAreHandledFirstInFirstOutAndNotDeduplicated) {
  RedisServer redis;
  Recorder log;
  const Application app = redis_test_app(redis);
  Handled handled;
  std::jthread worker([&](std::stop_token stop) { app.QueueSubscribe("website_queue", std::ref(handled), stop); });

  // An empty queue: the worker waits, silently.
  std::this_thread::sleep_for(300ms);
  // The worker waits on the empty queue without handing out anything or logging.
  EXPECT_TRUE(handled.items().empty());
  EXPECT_TRUE(log.lines().empty());

  for (const char* d : {"a.example", "a.example", "b.example", "a.example"})
    ASSERT_TRUE(app.QueuePush("website_queue", d));
  ASSERT_TRUE(handled.wait_for(4));
  EXPECT_EQ(handled.items(), (std::vector<std::string>{"a.example", "a.example", "b.example", "a.example"}));
  // Items are taken off the list as they are handed to the worker.
  EXPECT_EQ(redis.cli({"LLEN", "website_queue"}), "0");
  EXPECT_TRUE(log.lines().empty());

  // QueuePush hands back the store's error.
  ASSERT_TRUE(app.SetDatabaseValue("not_a_list", "x"));
  EXPECT_TRUE(app.QueuePush("not_a_list", "y").error().text().starts_with("WRONGTYPE"));
}

TEST(Queues, WorkerLogsOneLinePerFailedWaitAndResumes) {
  RedisServer redis;
  Recorder log;
  const Application app = app_with(redis, [&](redis::ClientOptions& o) {
    // Every retry pause adds a "wait" entry to the same event list as the log lines. This keeps
    // their order, so the loop below can count the pauses between lines.
    o.retry_sleep = [&](std::chrono::nanoseconds d) {
      log.add("wait");
      std::this_thread::sleep_for(d);
    };
  });
  Handled handled;
  std::jthread worker([&](std::stop_token stop) { app.QueueSubscribe("website_queue", std::ref(handled), stop); });
  ASSERT_TRUE(app.QueuePush("website_queue", "before.example"));
  ASSERT_TRUE(handled.wait_for(1));

  redis.stop();
  // Three lines mean three rounds of retries have each failed.
  ASSERT_TRUE(log.wait_for("line: ", 3));
  redis.start();
  ASSERT_TRUE(app.QueuePush("website_queue", "after.example"));
  ASSERT_TRUE(handled.wait_for(2));
  EXPECT_EQ(handled.items(), (std::vector<std::string>{"before.example", "after.example"}));

  // Every line follows a wait that used up all its retries: ten waits since
  // the line before. (The pushes above use the same client; they succeed
  // without a wait.)
  const std::regex line(R"(127\.0\.0\.1:\d+: .+, reconnecting\.\.\.)");
  int waits = 0;
  int lines = 0;
  // Each logged line must come after exactly 10 waits since the line before it; the counter is
  // reset at every line.
  for (const std::string& e : log.events()) {
    if (e == "wait") {
      ++waits;
      continue;
    }
    // Drops the "line: " tag.
    const std::string text = e.substr(6);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_TRUE(text.starts_with(redis.address() + ": ")) << text;
    EXPECT_EQ(waits, 10) << text;
    waits = 0;
    ++lines;
  }
  EXPECT_GE(lines, 3);
  // The waits after the last line are those of the round that ended in success once the server was
  // back, so they stay at 10 or fewer.
  EXPECT_LE(waits, 10);  // the wait that succeeded once the server was back
}

TEST(Queues, TwoWorkersShareOneQueueWithoutHandlingAnItemTwice) {
  RedisServer redis;
  const Application app = redis_test_app(redis);
  Handled first, second;
  std::jthread worker1([&](std::stop_token stop) { app.QueueSubscribe("q", std::ref(first), stop); });
  std::jthread worker2([&](std::stop_token stop) { app.QueueSubscribe("q", std::ref(second), stop); });
  constexpr int kItems = 300;
  // Pushes 300 distinct items, "0" to "299", so any duplicate can be seen.
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(app.QueuePush("q", std::to_string(i)));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Polls for up to 20 s until the two workers together have handled every item.
  while (first.items().size() + second.items().size() < kItems && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  // Leaves time for an item handled twice to be recorded.
  std::this_thread::sleep_for(50ms);
  // A multiset keeps duplicates. The size check catches extra items and the per-item counts catch
  // repeats.
  std::multiset<std::string> all;
  for (const std::string& i : first.items()) all.insert(i);
  for (const std::string& i : second.items()) all.insert(i);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(all.count(std::to_string(i)), 1u) << i;
}
