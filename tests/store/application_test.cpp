// The Application handle's store access and its walk over all websites.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "log_capture.hpp"
#include "redis_app.hpp"
#include "redis_server.hpp"
#include "store/website_store.hpp"

using namespace orvalen;
using namespace orvalen::testing;

namespace {

// The server member is declared before the handle, so it starts before the handle connects and
// stops after it is destroyed.
class ApplicationStore : public ::testing::Test {
 protected:
  ApplicationStore() : app_(redis_test_app(redis_)) {}

  // Writes raw JSON under the "ic:domain:" prefix that the walk scans.
  void store(const std::string& domain, const std::string& json) {
    ASSERT_TRUE(app_.SetDatabaseValue("ic:domain:" + domain, json));
  }

  // Lets the server finish growing its key table (it does so in the
  // background within a few of its 100 ms ticks), so that SCAN gives the same
  // order every time while only reads follow.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  // The keys of the walk's pattern in the server's SCAN order.
  std::vector<std::string> scan_order() {
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
      // Element 0 of the reply is the next cursor and element 1 the batch of keys; a cursor of "0"
      // ends the scan.
      redis::Reply r = app_.client().command({"SCAN", cursor, "MATCH", "ic:domain:*"}).value();
      cursor = r.elements[0].str;
      for (const redis::Reply& k : r.elements[1].elements) keys.push_back(k.str);
    } while (cursor != "0");
    return keys;
  }

  // Each visit is recorded as its full key, so the result compares directly with scan_order.
  std::vector<std::string> walk(Result<void>& outcome) {
    std::vector<std::string> seen;
    outcome = app_.ForEachWebsite([&](Website w) { seen.push_back("ic:domain:" + w.Name); });
    return seen;
  }

  RedisServer redis_;
  Application app_;
};

}  // namespace

// The two-argument forms use plain keys and the three-argument forms hash fields; GetAPIKey reads
// field api-key of hash settings; a missing key and a missing field both give RedisNil, with the
// text "redis: nil".
TEST_F(ApplicationStore, KeysAndHashFields) {
  ASSERT_TRUE(app_.SetDatabaseValue("k", "v"));
  EXPECT_EQ(app_.GetDatabaseValue("k").value(), "v");
  EXPECT_EQ(redis_.cli({"TTL", "k"}), "-1");  // no expiry
  ASSERT_TRUE(app_.DelDatabaseValue("k"));
  EXPECT_TRUE(app_.GetDatabaseValue("k").error().is(ErrorId::RedisNil));
  EXPECT_TRUE(app_.DelDatabaseValue("k"));  // deleting a missing key is fine

  ASSERT_TRUE(app_.SetDatabaseValue("settings", "api-key", "key-123"));
  EXPECT_EQ(app_.GetDatabaseValue("settings", "api-key").value(), "key-123");
  EXPECT_EQ(app_.GetAPIKey().value(), "key-123");
  EXPECT_EQ(app_.GetDatabaseValue("settings", "other").error().text(), "redis: nil");
  ASSERT_TRUE(app_.DelDatabaseValue("settings"));
  EXPECT_TRUE(app_.GetAPIKey().error().is(ErrorId::RedisNil));

  // A store error comes back with the server's text.
  EXPECT_EQ(app_.GetDatabaseValue("k2", "f").error().text(), "redis: nil");
  ASSERT_TRUE(app_.SetDatabaseValue("s", "text"));
  // A hash read on a text key returns the server's WRONGTYPE error unchanged.
  EXPECT_TRUE(app_.GetDatabaseValue("s", "f").error().text().starts_with("WRONGTYPE"));
}

// The error lives under "ic:error:domain:" plus the name, without expiry; setting empty text
// deletes that key, and doing so when there is none still succeeds.
TEST_F(ApplicationStore, WebsiteErrorTextExistsExactlyWhileThereIsOne) {
  EXPECT_TRUE(app_.GetWebsiteError("a.example").error().is(ErrorId::RedisNil));
  EXPECT_TRUE(app_.SetWebsiteError("a.example", ""));  // nothing to delete: no error
  ASSERT_TRUE(app_.SetWebsiteError("a.example", "address 192.0.2.1 is not a cluster member"));
  EXPECT_EQ(app_.GetWebsiteError("a.example").value(), "address 192.0.2.1 is not a cluster member");
  EXPECT_EQ(redis_.cli({"TTL", "ic:error:domain:a.example"}), "-1");
  ASSERT_TRUE(app_.SetWebsiteError("a.example", ""));
  EXPECT_EQ(redis_.cli({"EXISTS", "ic:error:domain:a.example"}), "0");
}

// Loading turns a stored "paused" status into IntState "online"; saving bumps the stored version
// from 4 to 5 while the caller's copy keeps 4, and queues the name on website_queue.
TEST_F(ApplicationStore, GetAndSaveWebsiteAreLoadAndSave) {
  store("a.example", R"({"domain":"a.example","status":"paused","version":4})");
  Website w = app_.GetWebsite("a.example").value();
  EXPECT_EQ(w.IntState, "online");
  EXPECT_EQ(w.Status, "paused");
  ASSERT_TRUE(app_.SaveWebsite(w));
  EXPECT_EQ(w.Version, 4u);
  EXPECT_EQ(app_.GetWebsite("a.example").value().Version, 5u);
  EXPECT_EQ(redis_.cli({"LRANGE", "website_queue", "0", "-1"}), "a.example");
  EXPECT_TRUE(app_.GetWebsite("b.example").error().is(ErrorId::RedisNil));
}

// Only keys matching "ic:domain:*" are visited: the empty name, a.example and the 30 s keys make
// 32, while ic:error:domain:a.example, ic:domainx and settings are left out; both lists are sorted
// because SCAN order is not fixed.
TEST_F(ApplicationStore, WalkVisitsEveryWebsiteKeyAndNothingElse) {
  Result<void> outcome;
  EXPECT_TRUE(walk(outcome).empty());
  EXPECT_TRUE(outcome);

  store("", R"({"domain":""})");  // "ic:domain:" with nothing after the colon
  store("a.example", R"({"domain":"a.example","status":"paused"})");
  for (int i = 0; i < 30; ++i)
    store("s" + std::to_string(i) + ".example", R"({"domain":"s)" + std::to_string(i) + R"(.example"})");
  ASSERT_TRUE(app_.SetWebsiteError("a.example", "stuck"));
  ASSERT_TRUE(app_.SetDatabaseValue("ic:domainx", "{}"));
  ASSERT_TRUE(app_.SetDatabaseValue("settings", "api-key", "k"));

  std::vector<Website> seen;
  ASSERT_TRUE(app_.ForEachWebsite([&](Website w) { seen.push_back(std::move(w)); }));
  ASSERT_EQ(seen.size(), 32u);
  std::vector<std::string> names;
  for (const Website& w : seen) names.push_back("ic:domain:" + w.Name);
  std::vector<std::string> expected = scan_order();
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  const auto a = std::find_if(seen.begin(), seen.end(), [](const Website& w) { return w.Name == "a.example"; });
  ASSERT_NE(a, seen.end());
  // Unlike GetWebsite, the walk keeps the stored status in IntState.
  EXPECT_EQ(a->IntState, "paused");  // the walk does not apply the paused rule
}

// The same key gets three unreadable forms in turn: text that is not JSON, a negative version, and
// a hash that makes GET fail with WRONGTYPE; each time the walk must fail and have visited exactly
// the keys before it in SCAN order.
TEST_F(ApplicationStore, WalkStopsAtTheFirstRecordThatCannotBeRead) {
  for (int i = 0; i < 20; ++i)
    store("s" + std::to_string(i) + ".example", R"({"domain":"s)" + std::to_string(i) + R"(.example"})");
  const std::pair<std::vector<std::string>, std::string> broken[] = {
      {{"SET", "ic:domain:bad.example", "not json"}, ""},
      {{"SET", "ic:domain:bad.example", R"({"domain":"bad.example","version":-1})"}, ""},
      {{"HSET", "ic:domain:bad.example", "f", "v"}, "WRONGTYPE"},
  };
  for (const auto& [command, text_start] : broken) {
    // Deleting first lets HSET create a hash; on an existing text key it would fail with
    // WRONGTYPE.
    ASSERT_TRUE(app_.DelDatabaseValue("ic:domain:bad.example"));
    redis::Args args(command.begin(), command.end());
    ASSERT_TRUE(app_.client().command(args));
    // The order is read only after the server settles, so the walk sees the same SCAN order.
    settle();
    std::vector<std::string> order = scan_order();
    const auto bad = std::find(order.begin(), order.end(), "ic:domain:bad.example");
    ASSERT_NE(bad, order.end());

    Result<void> outcome;
    const std::vector<std::string> seen = walk(outcome);
    ASSERT_FALSE(outcome) << command[2];
    EXPECT_TRUE(outcome.error().text().starts_with(text_start)) << outcome.error().text();
    EXPECT_EQ(seen, std::vector<std::string>(order.begin(), bad)) << command[2];
  }
}

TEST_F(ApplicationStore, SkippingWalkVisitsEveryReadableRecordAroundBadOnes) {
  for (int i = 0; i < 20; ++i)
    store("s" + std::to_string(i) + ".example", R"({"domain":"s)" + std::to_string(i) + R"(.example"})");
  store("bad.example", "not json");
  ASSERT_TRUE(app_.client().command({"HSET", "ic:domain:hash.example", "f", "v"}));
  settle();
  // A record that another node deletes while the walk is under way: the last
  // key of the first SCAN batch, deleted from the first callback, so that the
  // walk's GET of it finds nothing.
  const redis::Reply first = app_.client().command({"SCAN", "0", "MATCH", "ic:domain:*"}).value();
  std::vector<std::string> readable;
  for (const redis::Reply& k : first.elements[1].elements)
    if (k.str.starts_with("ic:domain:s")) readable.push_back(k.str);
  // With two or more, the victim is not the record whose callback deletes it, so it is still
  // unread when deleted.
  ASSERT_GE(readable.size(), 2u) << "the first SCAN batch holds too few records";
  const std::string victim = readable.back();

  LogCapture log;
  std::vector<std::string> seen;
  const Result<void> outcome = app_.ForEachWebsite(
      [&](Website w) {
        if (seen.empty()) {
          EXPECT_TRUE(app_.DelDatabaseValue(victim));
        }
        seen.push_back("ic:domain:" + w.Name);
      },
      Application::WalkMode::SkipUnreadable);
  ASSERT_TRUE(outcome) << outcome.error().text();

  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i)
    if (const std::string key = "ic:domain:s" + std::to_string(i) + ".example"; key != victim) expected.push_back(key);
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  std::vector<std::string> lines = log.messages();
  std::sort(lines.begin(), lines.end());
  // Sorted, the three lines are bad, hash, then the victim, whose key starts with "ic:domain:s".
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Skipping website record ic:domain:bad.example, ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Skipping website record ic:domain:hash.example, WRONGTYPE ")) << lines[1];
  EXPECT_EQ(lines[2], "Skipping website record " + victim + ", redis: nil");
}

// With the server stopped after the first visit, the next read fails; skip mode skips only
// unreadable records, so the walk ends with an error and logs nothing.
TEST_F(ApplicationStore, SkippingWalkStillEndsAtAStoreFailure) {
  for (int i = 0; i < 20; ++i)
    store("s" + std::to_string(i) + ".example", R"({"domain":"s)" + std::to_string(i) + R"(.example"})");
  LogCapture log;
  int visited = 0;
  const Result<void> outcome = app_.ForEachWebsite(
      [&](Website) {
        if (++visited == 1) redis_.stop();
      },
      Application::WalkMode::SkipUnreadable);
  EXPECT_FALSE(outcome);
  EXPECT_EQ(visited, 1);
  EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
}

// Callbacks write through the same handle mid-walk; the 12 saves bump each version from 1 to 2 and
// queue 12 names, and no record is visited twice.
TEST_F(ApplicationStore, WalkCallbacksMayUseTheHandle) {
  for (int i = 0; i < 12; ++i)
    store("s" + std::to_string(i) + ".example", R"({"domain":"s)" + std::to_string(i) + R"(.example","version":1})");
  int visited = 0;
  ASSERT_TRUE(app_.ForEachWebsite([&](Website w) {
    ++visited;
    w.Status = "online";
    EXPECT_TRUE(app_.SaveWebsite(w));
    EXPECT_TRUE(app_.SetWebsiteError(w.Name, ""));
  }));
  EXPECT_EQ(visited, 12);
  EXPECT_EQ(redis_.cli({"LLEN", "website_queue"}), "12");
  EXPECT_EQ(app_.GetWebsite("s7.example").value().Version, 2u);
  EXPECT_EQ(app_.GetWebsite("s7.example").value().Status, "online");
}
