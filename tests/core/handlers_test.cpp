// The handlers of the queue, the two periodic jobs and the channels, against
// a real Redis server, a fake Kestrix service, loopback upstreams and
// webhooks, files under a temporary root and a stand-in sudo.

#include "core/handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/lifecycle.hpp"
#include "core_harness.hpp"

using namespace orvalen;
using namespace orvalen::core;
using namespace orvalen::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Lines = std::vector<std::string>;

namespace {

// The exact line the sudo script in CoreEnvironment appends for each reload (it echoes its
// arguments), which sudo_calls() is compared against.
const std::string kReload = "/usr/bin/systemctl reload nginx.service";

// The messages of one channel, as they arrive.
class ChannelRecorder {
 public:
  // Subscribes on a jthread and returns only after Redis reports a subscriber on channel, because
  // Redis pub/sub drops messages published while nobody listens. The optional also callback runs
  // on the subscriber thread before the message is stored, which lets a test read the store at the
  // moment an event arrives.
  ChannelRecorder(const Application& app, RedisServer& redis, std::string_view channel,
                  std::function<void(const std::string&)> also = {}) {
    // channel is copied into the lambda because the caller's string_view may not outlive the
    // thread; app and this are captured by reference.
    thread_ = std::jthread([&, channel = std::string(channel), also](std::stop_token stop) {
      app.Subscribe(
          channel,
          [&](const std::string& m) {
            if (also) also(m);
            std::lock_guard lock(mutex_);
            messages_.push_back(m);
          },
          stop);
    });
    while (redis.cli({"PUBSUB", "NUMSUB", std::string(channel)}).ends_with("\n0")) std::this_thread::sleep_for(5ms);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool wait_for(std::size_t count) {
    // Polls every 5 ms for up to 2000 rounds (about ten seconds), then reports whether at least
    // count messages arrived.
    for (int i = 0; i < 2000 && messages().size() < count; ++i) std::this_thread::sleep_for(5ms);
    return messages().size() >= count;
  }

 private:
  // Guards messages_, which the subscriber thread appends to while the test reads it.
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::jthread thread_;  // last: stops before the messages go
};

// The lines of a log that a handler writes itself (not those of the
// webhook threads, the lifecycle's registration, the service client or the
// Early Hints fetch).
Lines handler_lines(const Lines& all) {
  // Prefixes of lines written on other threads or by steps the handlers call. Dropping them leaves
  // an order that does not depend on thread timing, which the exact-order comparisons below rely
  // on.
  static const char* const others[] = {"Calling webhook",          "Webhook ",
                                       "Contacting upstream",      "Failed to contact",
                                       "Early Hints URLs updated", "Registering localhost",
                                       "localhost was registered", "localhost is ready"};
  Lines out;
  // Client records go first (through without_client_records), then every line that starts with one
  // of the prefixes.
  for (const auto& l : without_client_records(all))
    if (std::none_of(std::begin(others), std::end(others), [&](const char* p) { return l.starts_with(p); }))
      out.push_back(l);
  return out;
}

// Counts exact matches only; it is used to poll for how often a line has appeared so far.
std::size_t count_of(const Lines& lines, const std::string& text) {
  return std::count(lines.begin(), lines.end(), text);
}

// A website whose files the site template can render.
Website shop(std::string name, std::string state) {
  Website ws;
  ws.Name = std::move(name);
  ws.Upstreams = std::vector<std::string>{"192.0.2.10:8080"};
  ws.KXnodes = std::vector<std::string>{"192.0.2.10"};
  ws.Status = "online";
  ws.IntState = std::move(state);
  // Version 3 is the baseline the tests compare against: one save raises it to 4, as the hourly
  // job test checks.
  ws.Version = 3;
  return ws;
}

class Handlers : public CoreTest {};

TEST_F(Handlers, QueueItemForAMissingWebsite) {
  LogCapture log;
  // Nothing is stored under this name. The handler logs the redis nil error and still logs
  // completion instead of failing.
  processQueuedWebsite(app_, "missing.example");
  EXPECT_THAT(log.messages(), ElementsAre("Processing website missing.example\u2026",
                                          "Can't get website missing.example from the database, redis: nil",
                                          "Website missing.example processed"));
}

TEST_F(Handlers, QueueItemForAnOnlineWebsiteChangesNothing) {
  WebhookReceiver hook;
  Website ws = local_website("online");
  ws.Version = 5;
  ws.Options = std::map<std::string, std::string>{{"webhook", hook.url()}};
  store(ws);
  LogCapture log;
  processQueuedWebsite(app_, "localhost");
  std::this_thread::sleep_for(200ms);  // room for a webhook thread that should not exist
  EXPECT_THAT(log.messages(), ElementsAre("Processing website localhost\u2026",
                                          "Got website localhost config version 5", "Website localhost processed"));
  // Version, queue and webhook are all untouched: an online record takes no step, so nothing is
  // saved, queued or announced.
  EXPECT_EQ(stored("localhost").Version, 5u);
  EXPECT_EQ(redis_.cli({"LLEN", "website_queue"}), "0");
  EXPECT_TRUE(hook.bodies().empty());
}

// The loop through the store: every save queues the next step, and the event
// that makes the nodes render the website follows the save of the version
// that went online.
TEST_F(Handlers, NewWebsiteWithCertificateGoesOnlineThroughTheQueue) {
  WebhookReceiver hook;
  Website ws = local_website("new");
  ws.Certificate = test_certificate();
  ws.Options = std::map<std::string, std::string>{{"webhook", hook.url()}};
  // Stored at version 1 in state new. Each save raises the version, so new→setup→ready→online
  // takes three saves and ends at version 4.
  store(ws);

  std::mutex seen_mutex;
  std::vector<std::pair<std::string, std::uint64_t>> seen_at_event;  // what a node loads on the event
  // The callback reads the record as the event arrives, so it sees what a node would load.
  // Expecting online at version 4 shows that the publish follows the save of that version.
  ChannelRecorder updates(app_, redis_, kWebsiteUpdatedEvents, [&](const std::string& domain) {
    const Website now = app_.GetWebsite(domain).value();
    std::lock_guard lock(seen_mutex);
    seen_at_event.emplace_back(now.IntState, now.Version);
  });
  LogCapture log;
  // QueueSubscribe runs processQueuedWebsite for each domain popped from the queue until a stop is
  // requested. Each save re-queues the domain, which is what drives the loop.
  std::jthread worker([&](std::stop_token stop) {
    app_.QueueSubscribe(
        kWebsiteQueue, [&](const std::string& d) { processQueuedWebsite(app_, d); }, stop);
  });
  // Pushed straight into the list, as the panel would, to start the first step.
  redis_.cli({"LPUSH", "website_queue", "localhost"});

  // Four passes are expected: three steps that save, then one pass over the online record that
  // changes nothing.
  for (int i = 0; i < 2000 && count_of(log.messages(), "Website localhost processed") < 4; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(hook.wait_for(3));
  ASSERT_TRUE(updates.wait_for(1));
  std::this_thread::sleep_for(200ms);  // room for a fifth step or a second event that should not come
  worker.request_stop();

  Lines expected;
  // Versions 1 to 3 each log an update because their step saved; version 4 is the online pass,
  // which logs only its start, its version and its end.
  for (int version = 1; version <= 4; ++version) {
    expected.push_back("Processing website localhost\u2026");
    expected.push_back("Got website localhost config version " + std::to_string(version));
    if (version < 4) expected.push_back("Website localhost config version " + std::to_string(version) + " updated");
    expected.push_back("Website localhost processed");
  }
  EXPECT_EQ(handler_lines(log.messages()), expected);

  const Website final_record = stored("localhost");
  EXPECT_EQ(final_record.IntState, "online");
  EXPECT_EQ(final_record.Version, 4u);
  EXPECT_EQ(final_record.KXnodes, kServiceNodes);
  EXPECT_EQ(redis_.cli({"LLEN", "website_queue"}), "0");
  EXPECT_EQ(redis_.cli({"LLEN", "certificate_queue"}), "0");

  // One webhook per save, each with the record as it went into the save.
  std::vector<std::pair<std::string, std::string>> calls;
  for (const std::string& body : hook.bodies()) {
    const Website sent = decode_website(body).value();
    calls.emplace_back(sent.IntState, std::to_string(sent.Version));
  }
  // Unordered, because each webhook call runs on its own thread and the calls can land in any
  // order. The versions are 1 to 3, the values before each save raised them.
  EXPECT_THAT(calls, UnorderedElementsAre(std::pair<std::string, std::string>{"setup", "1"},
                                          std::pair<std::string, std::string>{"ready", "2"},
                                          std::pair<std::string, std::string>{"online", "3"}));

  EXPECT_EQ(updates.messages(), std::vector<std::string>{"localhost"});
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen_at_event, (std::vector<std::pair<std::string, std::uint64_t>>{{"online", 4}}));
  // Waits until a webhook call has logged success on its first attempt.
  ASSERT_TRUE(log.wait_for("Webhook successfully called for localhost on attempt 1"));
}

TEST_F(Handlers, FailedSaveEndsTheProcess) {
  // Both callers of the save share one rule: a failed save exits the process with status 1 and
  // logs the Redis error.
  const struct {
    const char* what;
    std::function<void(const Application&)> run;
  } cases[] = {
      {"queue worker", [](const Application& app) { processQueuedWebsite(app, "localhost"); }},
      {"apply job", [](const Application& app) { applyWebsitesConfigCronJob(app); }},
  };
  store(local_website("new"));
  // Every transaction fails, so no save can succeed.
  redis_.cli({"ACL", "SETUSER", "default", "-exec"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT_EXIT runs c.run in a child process, so the exit does not end the test binary. The
    // regex matches the NOPERM error caused by the disabled EXEC.
    EXPECT_EXIT(c.run(app_), ::testing::ExitedWithCode(1), "Can't save the website localhost, .*NOPERM");
  }
}

TEST_F(Handlers, ApplyJobStepsEveryReadableWebsite) {
  WebhookReceiver hook;
  Website fresh = local_website("new");
  fresh.Options = std::map<std::string, std::string>{{"webhook", hook.url()}};
  store(fresh);
  Website ready = shop("shop.example", "ready");
  store(ready);
  store(shop("settled.example", "online"));
  // A new record whose name does not resolve. Its step logs "no ip address" and leaves it in state
  // new with no save.
  Website lost = local_website("new");
  lost.Name = "nonexistent.invalid";
  store(lost);
  // Invalid JSON stored under the website key prefix: the job logs a skip for it and goes on with
  // the others.
  ASSERT_TRUE(app_.SetDatabaseValue("ic:domain:broken.example", "{not json"));

  // Any event must be for a record that is already saved as online by the time the event arrives.
  ChannelRecorder updates(app_, redis_, kWebsiteUpdatedEvents, [&](const std::string& domain) {
    EXPECT_EQ(app_.GetWebsite(domain).value().IntState, "online");
  });
  LogCapture log;
  applyWebsitesConfigCronJob(app_);
  const Lines lines = handler_lines(log.messages());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Applying websites configuration\u2026");
  EXPECT_EQ(lines.back(), "Websites configuration applied");
  // Four lines: the start line, the no-address line, the skip line and the end line. Records that
  // step successfully or are already online add none.
  EXPECT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(count_of(lines, "nonexistent.invalid has no ip address"), 1u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("Skipping website record ic:domain:broken.example, ");
                          }),
            1);

  // localhost took exactly one step, new→setup, and its save raised version 1 to 2; it is queued
  // rather than stepped again.
  EXPECT_EQ(stored("localhost").IntState, "setup");
  EXPECT_EQ(stored("localhost").Version, 2u);
  EXPECT_EQ(stored("shop.example").IntState, "online");
  // settled.example was already online, so it kept version 3.
  EXPECT_EQ(stored("settled.example").Version, 3u);
  EXPECT_EQ(stored("nonexistent.invalid").IntState, "new");
  Lines queued;
  std::istringstream q(redis_.cli({"LRANGE", "website_queue", "0", "-1"}));
  for (std::string l; std::getline(q, l);) queued.push_back(l);
  // Only the two records that were saved are queued for their next step; the order is not checked.
  EXPECT_THAT(queued, UnorderedElementsAre("localhost", "shop.example"));

  ASSERT_TRUE(hook.wait_for(1));
  EXPECT_EQ(decode_website(hook.bodies()[0]).value().IntState, "setup");
  ASSERT_TRUE(updates.wait_for(1));
  // Only shop.example went online in this run, so it alone is announced.
  EXPECT_EQ(updates.messages(), std::vector<std::string>{"shop.example"});
  ASSERT_TRUE(log.wait_for("Webhook successfully called for localhost on attempt 1"));
}

TEST_F(Handlers, HourlyJobSavesAndAnnouncesOnlyChangedLinks) {
  std::mutex hosts_mutex;
  std::vector<std::string> hosts;  // of the pages fetched
  HttpPeer upstream;
  upstream.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(hosts_mutex);
      hosts.push_back(req.get_header_value("Host"));
    }
    // Every fetch advertises /a.css in a Link header, which becomes the early hint list for any
    // website that is fetched.
    res.set_header("Link", "</a.css>; rel=preload");
    res.set_content("<html></html>", "text/html");
  });
  upstream.start();
  // Builds a record whose single upstream is the local peer, with the early_hints option and a
  // stored link list as given.
  const auto site = [&](std::string name, std::string state, std::string early_hints, std::vector<std::string> links) {
    Website ws = shop(std::move(name), std::move(state));
    ws.Upstreams = std::vector<std::string>{upstream.address()};
    ws.Options = std::map<std::string, std::string>{{"early_hints", std::move(early_hints)}};
    ws.EarlyHintsURIs = std::move(links);
    return ws;
  };
  // same already matches the page's links; changed has an extra link to drop; off has early hints
  // set to "0"; notyet is not online; down points at a port where nothing listens.
  store(site("same.example", "online", "1", {"/a.css"}));
  store(site("changed.example", "online", "1", {"/a.css", "/old.css"}));
  store(site("off.example", "online", "0", {"/old.css"}));
  store(site("notyet.example", "ready", "1", {}));
  Website down = site("down.example", "online", "1", {"/old.css"});
  // A free port with no listener, so the fetch for down.example fails.
  down.Upstreams = std::vector<std::string>{"127.0.0.1:" + std::to_string(free_port())};
  store(down);
  // This error must survive: the job logs the failed fetch but leaves the stored error as it was,
  // as checked below.
  ASSERT_TRUE(app_.SetWebsiteError("down.example", "earlier trouble"));

  ChannelRecorder updates(app_, redis_, kWebsiteUpdatedEvents);
  LogCapture log;
  // Counters are cleared after the setup, so publish counts only what the job itself sends.
  reset_stats();
  refreshEarlyHintsCronJob(app_);

  EXPECT_THAT(handler_lines(log.messages()),
              UnorderedElementsAre("Early hint links updated for changed.example",
                                   "Upstreams are not available down.example: upstreams are not available"));
  {
    std::lock_guard lock(hosts_mutex);
    // Only online websites with early_hints "1" are fetched, and the Host header carries the
    // website's name. down.example is tried too but reaches no server.
    EXPECT_THAT(hosts, UnorderedElementsAre("same.example", "changed.example"));
  }
  EXPECT_EQ(stored("changed.example").EarlyHintsURIs, std::vector<std::string>{"/a.css"});
  // The save raised changed.example from 3 to 4. The others stay at 3 because their lists matched,
  // or they were not fetched, or the fetch failed.
  EXPECT_EQ(stored("changed.example").Version, 4u);
  for (const char* unchanged : {"same.example", "off.example", "notyet.example", "down.example"})
    EXPECT_EQ(stored(unchanged).Version, 3u) << unchanged;
  EXPECT_EQ(redis_.cli({"LRANGE", "website_queue", "0", "-1"}), "changed.example");
  EXPECT_EQ(app_.GetWebsiteError("down.example").value(), "earlier trouble");
  // One publish, because only the changed website is announced.
  EXPECT_EQ(calls("publish"), 1);
  ASSERT_TRUE(updates.wait_for(1));
  EXPECT_EQ(updates.messages(), std::vector<std::string>{"changed.example"});
}

TEST_F(Handlers, UpdateEventWritesTheFilesAndReloads) {
  Website ws = shop("shop.example", "online");
  ws.Certificate = test_certificate();
  store(ws);
  LogCapture log;
  // Renders the site file from the template copied by CoreEnvironment, then reloads through the
  // sudo script on PATH.
  handleWebsiteUpdatedEvent(app_, "shop.example");
  EXPECT_THAT(
      log.messages(),
      ElementsAre("Processing website update event for shop.example", "Configuration file for shop.example was created",
                  "Nginx configuration reloaded", "Website update event for shop.example completed"));
  EXPECT_NE(read_file(env().site_file("shop.example")).find("shop.example"), std::string::npos);
  // One line in the sudo log means exactly one reload.
  EXPECT_EQ(env().sudo_calls(), std::vector<std::string>{kReload});

  log.clear();
  // A missing record logs the error and stops before any reload, so the log still holds one call.
  handleWebsiteUpdatedEvent(app_, "missing.example");
  EXPECT_THAT(log.messages(), ElementsAre("Processing website update event for missing.example",
                                          "Can't update website missing.example configuration, redis: nil"));
  EXPECT_EQ(env().sudo_calls().size(), 1u);
}

TEST_F(Handlers, DeleteEventRemovesTheSiteFileAndReloadsOnlyThen) {
  LogCapture log;
  // No site file yet: the handler logs that it is not found and does not reload.
  handleWebsiteDeletedEvent(app_, "shop.example");
  EXPECT_THAT(log.messages(), ElementsAre("Processing website delete event for shop.example",
                                          "configuration file for shop.example is not found",
                                          "Website delete event for shop.example completed"));
  EXPECT_TRUE(env().sudo_calls().empty());

  // With a file in place, the delete event removes it and reloads once.
  write_file(env().site_file("shop.example"), "server {}\n");
  log.clear();
  handleWebsiteDeletedEvent(app_, "shop.example");
  EXPECT_THAT(
      log.messages(),
      ElementsAre("Processing website delete event for shop.example", "Configuration file for shop.example was deleted",
                  "Nginx configuration reloaded", "Website delete event for shop.example completed"));
  EXPECT_FALSE(std::filesystem::exists(env().site_file("shop.example")));
  EXPECT_EQ(env().sudo_calls(), std::vector<std::string>{kReload});
}

TEST_F(Handlers, MaintenanceReloadWritesEveryWebsiteThenReloadsOnce) {
  const char* const names[] = {"a.example", "b.example", "c.example", "d.example"};
  // The states include deleted, yet every one of the four records gets a file written.
  const char* const states[] = {"new", "setup", "online", "deleted"};
  for (int i = 0; i < 4; ++i) store(shop(names[i], states[i]));
  // Valid JSON that is an array rather than a website record; the handler logs a skip for it and
  // writes no file.
  ASSERT_TRUE(app_.SetDatabaseValue("ic:domain:broken.example", "[]"));
  LogCapture log;
  // The message is arbitrary; nothing checked below depends on it.
  handleMaintenanceReload(app_, "any text");
  Lines lines = log.messages();
  ASSERT_FALSE(lines.empty());
  // The single reload comes after every file is written, so it is the last line.
  EXPECT_EQ(lines.back(), "Nginx configuration reloaded");
  lines.pop_back();
  std::erase_if(
      lines, [](const std::string& l) { return l.starts_with("Skipping website record ic:domain:broken.example, "); });
  EXPECT_THAT(lines, UnorderedElementsAre("Configuration file for a.example was created",
                                          "Configuration file for b.example was created",
                                          "Configuration file for c.example was created",
                                          "Configuration file for d.example was created"));
  for (const char* name : names) EXPECT_TRUE(std::filesystem::exists(env().site_file(name))) << name;
  EXPECT_EQ(env().sudo_calls(), std::vector<std::string>{kReload});
}

}  // namespace
