// Several nodes on one store, and a store that goes away for a while.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "harness.hpp"

using namespace orvalen::e2e;
using ::testing::ElementsAre;

namespace {

const std::vector<std::string> kNodes = {"192.0.2.10", "192.0.2.11"};

// Zero-padded to three digits, so the 200 names run site000 to site199 and are all distinct.
std::string site_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "site%03d.e2e.test", i);
  return name;
}

}  // namespace

TEST(E2ECluster, TwoNodesTakeTwoHundredNewWebsitesOnlineEachOnce) {
  constexpr int kWebsites = 200;
  Peers peers;
  std::vector<std::string> names;
  for (int i = 0; i < kWebsites; ++i) names.push_back(site_name(i));
  peers.add_hosts(names);

  Node n1(peers, "n1");
  Node n2(peers, "n2");
  n1.start();
  n2.start();
  ASSERT_TRUE(n1.wait_for(kRunning)) << n1.log();
  ASSERT_TRUE(n2.wait_for(kRunning)) << n2.log();
  ASSERT_TRUE(peers.wait_subscribed(2));

  // The panel saves them all at once; the two queue workers share the items.
  for (const std::string& name : names) peers.store.save(peers.website(name));

  // Fetches every website's key in one MGET. An empty text stands for a key that does not exist,
  // which counts as not yet online.
  std::vector<std::string> keys = {"MGET"};
  for (const std::string& name : names) keys.push_back("ic:domain:" + name);
  const auto all_online = [&] {
    for (const std::string& text : peers.store.list(keys))
      if (text.empty() || Stored::parse(text).int_state != "online") return false;
    return true;
  };
  ASSERT_TRUE(eventually(all_online, 180s)) << n1.log() << n2.log();
  // Every node writes every website's files on its update event.
  for (Node* n : {&n1, &n2}) {
    ASSERT_TRUE(n->wait_until(
        [&](const std::vector<std::string>& log) {
          return std::count_if(log.begin(), log.end(), [](const std::string& m) {
                   return m.starts_with("Website update event for ") && m.ends_with(" completed");
                 }) == kWebsites;
        },
        120s))
        << n->log();
  }
  // Three calls per website, whose states are checked below as setup, ready and online.
  ASSERT_TRUE(eventually([&] { return peers.webhook_calls().size() == 3 * kWebsites; }, 60s))
      << peers.webhook_calls().size();

  // Each step ran once, on one node or the other: versions 0 to 2 saved,
  // version 3 settled.
  std::map<std::string, std::vector<std::string>> steps;  // domain -> its lines
  // Group 2 is the domain, group 3 the version, and group 4 marks an " updated" line. Each match
  // is stored as "<version> got" or "<version> updated", so the sorted list for a domain exposes
  // any duplicate or missing step.
  static const std::regex step_line(R"((Got website|Website) (\S+) config version (\d+)( updated)?)");
  int n1_steps = 0;
  for (Node* n : {&n1, &n2}) {
    for (const std::string& m : n->messages()) {
      std::smatch match;
      if (!std::regex_match(m, match, step_line)) continue;
      steps[match[2].str()].push_back(match[3].str() + (match[4].matched ? " updated" : " got"));
      // Counts the steps n1 logged. Each website has seven steps, four got and three updated, so a
      // count strictly between 0 and 7 * kWebsites means n2 took some as well.
      n1_steps += n == &n1;
    }
    for (const std::string& m : n->messages()) {
      EXPECT_FALSE(m.starts_with("Can't save the website")) << m;
      EXPECT_FALSE(m.starts_with("unstamped: ")) << m;
    }
  }
  EXPECT_GT(n1_steps, 0) << "both nodes took items";
  EXPECT_LT(n1_steps, 7 * kWebsites) << "both nodes took items";
  for (const std::string& name : names) {
    std::vector<std::string> got = steps[name];
    std::sort(got.begin(), got.end());
    EXPECT_THAT(got, ElementsAre("0 got", "0 updated", "1 got", "1 updated", "2 got", "2 updated", "3 got")) << name;

    const Stored s = *peers.store.stored(name);
    EXPECT_EQ(s.version, 3u) << name;
    EXPECT_EQ(s.status, "online") << name;
    EXPECT_EQ(s.servers, kNodes) << name;

    std::vector<std::string> hooks;
    for (const WebhookCall& c : peers.webhook_calls(name)) hooks.push_back(c.record.int_state);
    std::sort(hooks.begin(), hooks.end());
    EXPECT_THAT(hooks, ElementsAre("online", "ready", "setup")) << name;

    for (Node* n : {&n1, &n2}) EXPECT_TRUE(std::filesystem::exists(n->site_file(name))) << name;
  }
  // Across both nodes, exactly one POST per website.
  EXPECT_EQ(peers.kestrix.count("POST", "/v1.0/website"), static_cast<std::size_t>(kWebsites));
  EXPECT_EQ(peers.kestrix.registered().size(), static_cast<std::size_t>(kWebsites));
  EXPECT_EQ(peers.store.get({"LLEN", "website_queue"}), "0");
  for (Node* n : {&n1, &n2}) {
    // Each node has one sudo call per update event, and the final nginx test prints nothing.
    EXPECT_EQ(n->sudo_calls().size(), static_cast<std::size_t>(kWebsites)) << "one reload per update event";
    EXPECT_EQ(n->nginx_test(), "");
    EXPECT_TRUE(n->running()) << n->log();
  }
}

TEST(E2ECluster, WorkGoesOnAfterTheStoreWasDownAndNothingIsLost) {
  // The store keeps its data on disk, so what was saved before the outage is still there when it
  // restarts.
  Peers peers({.persistent_redis = true});
  const std::string before = "before.e2e.test";
  const std::string after = "after.e2e.test";
  peers.add_hosts({before, after});
  Node node(peers, "n1");
  node.start();
  ASSERT_TRUE(node.wait_for(kRunning)) << node.log();
  ASSERT_TRUE(peers.wait_subscribed(1));
  peers.store.save(peers.website(before));
  ASSERT_TRUE(node.wait_for("Website update event for " + before + " completed")) << node.log();

  // The store goes away until the queue worker has given up its wait; the
  // client's retries take a while before it does.
  peers.redis.stop();
  // Matches the client's reconnect lines for this store's port. At least one must appear before
  // the store is started again.
  const std::regex reconnect("127\\.0\\.0\\.1:" + std::to_string(peers.redis.port()) + ": .+, reconnecting\\.\\.\\.");
  const auto reconnect_lines = [&](const std::vector<std::string>& log) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& m) { return std::regex_match(m, reconnect); });
  };
  ASSERT_TRUE(node.wait_until([&](const std::vector<std::string>& log) { return reconnect_lines(log) >= 1; }, 90s))
      << node.log();
  peers.redis.start();

  // The listeners subscribe again by themselves, and the worker takes items.
  ASSERT_TRUE(peers.wait_subscribed(1, 60s)) << node.log();
  peers.store.save(peers.website(after));
  ASSERT_TRUE(node.wait_for("Website update event for " + after + " completed", 60s)) << node.log();

  for (const std::string& name : {before, after}) {
    const Stored s = *peers.store.stored(name);
    EXPECT_EQ(s.int_state, "online") << name;
    EXPECT_EQ(s.version, 3u) << name;
    EXPECT_TRUE(std::filesystem::exists(node.site_file(name))) << name;
  }
  // The node's address is still registered after the outage.
  EXPECT_EQ(peers.store.get({"SISMEMBER", "settings:cluster:ipv4", "127.0.0.1"}), "1");
  EXPECT_EQ(peers.kestrix.registered().size(), 2u);
  for (const std::string& m : node.messages()) {
    EXPECT_FALSE(m.starts_with("Can't save the website")) << m;
    EXPECT_FALSE(m.starts_with("unstamped: ")) << m;
  }
  EXPECT_TRUE(node.running()) << node.log();
}
