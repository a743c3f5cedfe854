// One lifecycle step per state, against a real Redis server, the system's
// resolver, a fake Kestrix service and loopback upstreams and webhooks.

#include "core/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_harness.hpp"

using namespace orvalen;
using namespace orvalen::core;
using namespace orvalen::testing;
using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

namespace {

// The three outcomes a step can ask of its caller: nothing, a save, or a save followed by
// publishing the update event.
constexpr StepResult kUnchanged{};
constexpr StepResult kSave{.save = true};
constexpr StepResult kSaveThenPublish{.save = true, .publish_after_save = true};

class Lifecycle : public CoreTest {
 protected:
  // Runs one step and checks that a step asking for no save left the
  // record as it was.
  StepResult step(Website& ws) {
    const Website before = ws;
    // The step changes ws only in memory. Saving the record and publishing the event are left to
    // the caller, which these tests stand in for.
    const StepResult result = updateWebsiteStatus(app_, ws);
    if (!result.save) {
      EXPECT_EQ(ws, before) << "a step without a save changed the record";
    }
    return result;
  }

  std::string error_text(const std::string& domain) { return app_.GetWebsiteError(domain).value_or("<none>"); }
};

// Names are neither trimmed, lowercased nor deduplicated. Empty entries are dropped, while
// duplicates, spaces and "*" are kept; for example {www,"",API,www} gives four names after the
// domain.
TEST(WebsiteHostNames, DomainFirstThenEachSubdomainJoinedInOrder) {
  const struct {
    TextList subdomains;
    std::vector<std::string> hosts;
  } cases[] = {
      {std::nullopt, {"shop.example"}},
      {std::vector<std::string>{}, {"shop.example"}},
      {std::vector<std::string>{"www", "", "API", "www"},
       {"shop.example", "www.shop.example", "API.shop.example", "www.shop.example"}},
      {std::vector<std::string>{" a", "*"}, {"shop.example", " a.shop.example", "*.shop.example"}},
  };
  for (const auto& c : cases) {
    Website ws;
    ws.Name = "shop.example";
    ws.Subdomains = c.subdomains;
    EXPECT_EQ(website_host_names(ws), c.hosts);
  }
}

// The "new" step's outcomes. Numeric host names resolve to fixed addresses on
// any machine: "1" to 0.0.0.1, "127.0.0.1" to itself.
TEST_F(Lifecycle, NewWebsiteIsCheckedHostByHostAndAddressByAddress) {
  const struct {
    const char* what;
    std::string name;
    TextList subdomains;
    TextList upstreams;
    // Each case replaces the cluster's IPv4 set with ipv4_members; "::1" is the only IPv6 member
    // in every case.
    std::vector<std::string> ipv4_members;
    StepResult result;
    std::string error;  // "" when cleared
    Lines lines;
    long membership_queries;  // two per address tested
  } cases[] = {
      {"no upstreams (null)",
       "nonexistent.invalid",
       std::nullopt,
       std::nullopt,
       {},
       kUnchanged,
       "nonexistent.invalid has no upstreams. Please check the upstreams settings.",
       {},
       0},
      {"no upstreams (empty)",
       "localhost",
       std::nullopt,
       std::vector<std::string>{},
       {"127.0.0.1"},
       kUnchanged,
       "localhost has no upstreams. Please check the upstreams settings.",
       {},
       0},
      {"a name without addresses",
       "nonexistent.invalid",
       std::nullopt,
       std::vector<std::string>{"u:80"},
       {},
       kUnchanged,
       "nonexistent.invalid has no ip address. Please check the domain DNS settings.",
       {"nonexistent.invalid has no ip address"},
       0},
      {"every address a member",
       "localhost",
       std::nullopt,
       std::vector<std::string>{"u:80"},
       {"127.0.0.1"},
       kSave,
       "",
       {},
       -1},
      {"an address not in the cluster",
       "localhost",
       std::nullopt,
       std::vector<std::string>{"u:80"},
       {},
       kUnchanged,
       "IP address 127.0.0.1 of localhost does not match the Orvalen IP address.",
       {"IP address 127.0.0.1 of localhost does not match the cluster IP address."},
       2},
      // Host names in order, the empty entry skipped; the first failing one
      // ends the step and the one after it is not tested.
      {"the third host name fails",
       "1",
       std::vector<std::string>{"127.0.0", "", "10.0.0", "192.168.0"},
       std::vector<std::string>{"u:80"},
       {"0.0.0.1", "127.0.0.1"},
       kUnchanged,
       "IP address 10.0.0.1 of 10.0.0.1 does not match the Orvalen IP address.",
       {"IP address 10.0.0.1 of 10.0.0.1 does not match the cluster IP address."},
       6},
      {"several host names, all members",
       "1",
       std::vector<std::string>{"127.0.0", "", "10.0.0"},
       std::vector<std::string>{"u:80"},
       {"0.0.0.1", "127.0.0.1", "10.0.0.1"},
       kSave,
       "",
       {},
       6},
      // A host name with IPv6 addresses only.
      {"IPv6 only", "::1", std::nullopt, std::vector<std::string>{"u:80"}, {}, kSave, "", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an empty database, so cluster members and errors do not carry over
    // from the previous case.
    redis_.flush();
    for (const auto& m : c.ipv4_members) redis_.cli({"SADD", "settings:cluster:ipv4", m});
    redis_.cli({"SADD", "settings:cluster:ipv6", "::1"});
    // A stale error is stored first, so a passing case shows that the step clears it.
    ASSERT_TRUE(app_.SetWebsiteError(c.name, "stale error"));
    Website ws;
    ws.Name = c.name;
    ws.Subdomains = c.subdomains;
    ws.Upstreams = c.upstreams;
    ws.Status = "pending";
    ws.IntState = "new";
    Website expected = ws;
    // A passing new step moves only IntState, to setup; every other field is kept.
    if (c.result.save) expected.IntState = "setup";

    LogCapture log;
    reset_stats();
    EXPECT_EQ(step(ws), c.result);
    EXPECT_EQ(ws, expected);
    EXPECT_EQ(log.messages(), c.lines);
    EXPECT_EQ(error_text(c.name), c.error.empty() ? "<none>" : c.error);
    if (c.membership_queries >= 0) {
      EXPECT_EQ(calls("sismember"), c.membership_queries);
    }
  }
}

TEST_F(Lifecycle, FailedMembershipQueryEndsTheProcess) {
  // Replacing the set with a string makes the membership query fail with WRONGTYPE. The step
  // treats that as fatal and exits with status 1 instead of storing an error.
  redis_.cli({"DEL", "settings:cluster:ipv4"});
  redis_.cli({"SET", "settings:cluster:ipv4", "not a set"});
  Website ws = local_website("new");
  EXPECT_EXIT(updateWebsiteStatus(app_, ws), ::testing::ExitedWithCode(1),
              "Failed to check if 127\\.0\\.0\\.1 is a cluster member: .*WRONGTYPE ");
}

TEST_F(Lifecycle, SetupWithoutCertificateRequestsOneEveryStep) {
  ASSERT_TRUE(app_.SetWebsiteError("localhost", "waiting"));
  Website ws = local_website("setup");
  LogCapture log;
  // Without a certificate, each run pushes another request, with no deduplication, and asks for no
  // save.
  EXPECT_EQ(step(ws), kUnchanged);
  EXPECT_EQ(step(ws), kUnchanged);
  EXPECT_THAT(log.messages(), ElementsAre("Pushing the certificate request for localhost...",
                                          "Pushing the certificate request for localhost..."));
  EXPECT_EQ(redis_.cli({"LRANGE", "certificate_queue", "0", "-1"}), "localhost\nlocalhost");
  // The stored error is left as it was.
  EXPECT_EQ(error_text("localhost"), "waiting");

  // A push that fails is logged; the step still asks for nothing.
  redis_.cli({"DEL", "certificate_queue"});
  // A string at the queue key makes the push fail with WRONGTYPE.
  redis_.cli({"SET", "certificate_queue", "not a list"});
  log.clear();
  EXPECT_EQ(step(ws), kUnchanged);
  const Lines lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Pushing the certificate request for localhost...");
  EXPECT_TRUE(lines[1].starts_with("Can't push the certificate request for localhost to the queue, WRONGTYPE "))
      << lines[1];
}

TEST_F(Lifecycle, SetupWithCertificateRegistersAtTheService) {
  ASSERT_TRUE(app_.SetWebsiteError("localhost", "old"));
  Website ws = local_website("setup");
  ws.Certificate = test_certificate();
  // A stale node list, which registration replaces with the nodes the service answers.
  ws.KXnodes = std::vector<std::string>{"old.example"};
  LogCapture log;
  EXPECT_EQ(step(ws), kSave);
  EXPECT_EQ(ws.IntState, "ready");
  EXPECT_EQ(ws.KXnodes, kServiceNodes);
  // Status is not changed here; only the ready step moves it to online.
  EXPECT_EQ(ws.Status, "pending");
  EXPECT_EQ(error_text("localhost"), "<none>");
  EXPECT_THAT(without_client_records(log.messages()),
              ElementsAre("Registering localhost at Kestrix...", "localhost was registered at Kestrix",
                          "localhost is ready to proceed the traffic"));
}

TEST_F(Lifecycle, FailedRegistrationLeavesTheRecordAsItWas) {
  const struct {
    const char* what;
    std::string method, path;
    FakeKestrix::Answer answer;
    std::string error_start;
  } cases[] = {
      {"refused",
       "POST",
       "/v1.0/website",
       {500, R"({"message":"boom"})"},
       "can't register domain localhost at Kestrix: "},
      // Registered, but without nodes: nothing of the registration may stay
      // in the record.
      {"no nodes", "GET", "/v1.0/website/localhost/nodes", {200, "[]"}, "KX nodes list for localhost is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the default answers, then overrides one route for this case.
    env().reset();
    env().kestrix().answer(c.method, c.path, c.answer);
    Website ws = local_website("setup");
    ws.Certificate = test_certificate();
    ws.KXnodes = std::vector<std::string>{"old.example"};
    LogCapture log;
    // Both failures ask for no save, so step() also checks that KXnodes still holds "old.example".
    EXPECT_EQ(step(ws), kUnchanged);
    EXPECT_EQ(error_text("localhost"), "Website registration at Kestrix failed.");
    const Lines lines = without_client_records(log.messages());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Registering localhost at Kestrix...");
    EXPECT_TRUE(lines.back().starts_with("localhost registration at Kestrix failed, " + c.error_start)) << lines.back();
  }
}

TEST_F(Lifecycle, ReadyGoesOnlineWithoutEarlyHints) {
  const struct {
    std::optional<std::string> early_hints;
    std::string status, status_after;
  } cases[] = {
      {std::nullopt, "pending", "online"}, {"0", "pending", "online"},
      {"", "offline", "online"},           {"10", "", "online"},
      {"true", "paused", "paused"},        {std::nullopt, "Paused", "online"},
  };
  // Values "0", "", "10" and "true", as well as an absent option, all skip the fetch, which would
  // otherwise fail on port 1. Status is kept only when it is exactly "paused", so "Paused" and ""
  // become online.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.early_hints.value_or("<absent>") + " / " + c.status);
    ASSERT_TRUE(app_.SetWebsiteError("localhost", "old"));
    Website ws = local_website("ready");
    ws.Status = c.status;
    ws.Options = std::map<std::string, std::string>{{"webhook", ""}};
    if (c.early_hints) (*ws.Options)["early_hints"] = *c.early_hints;
    // Old links are cleared even when nothing is fetched, and they are serialised as an empty
    // array rather than omitted.
    ws.EarlyHintsURIs = std::vector<std::string>{"/old.css"};
    reset_stats();
    EXPECT_EQ(step(ws), kSaveThenPublish);
    EXPECT_EQ(ws.IntState, "online");
    EXPECT_EQ(ws.Status, c.status_after);
    EXPECT_EQ(ws.EarlyHintsURIs, std::vector<std::string>{});
    EXPECT_NE(ws.MarshalJSON().find(R"("early_hints_uris":[])"), std::string::npos);
    EXPECT_EQ(error_text("localhost"), "<none>");
    // The event waits for the caller's save.
    EXPECT_EQ(calls("publish"), 0);
  }
}

TEST_F(Lifecycle, ReadyCollectsEarlyHintsFromTheUpstreams) {
  HttpPeer upstream;
  upstream.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The header lists /b.js before /a.css and the body repeats /a.css; the step yields each link
    // once, with /a.css first.
    res.set_header("Link", "</b.js>; rel=preload, </a.css>; rel=preload");
    res.set_content("<html><head><link rel=stylesheet href=/a.css></head></html>", "text/html");
  });
  upstream.start();
  Website ws = local_website("ready");
  ws.Upstreams = std::vector<std::string>{upstream.address()};
  ws.Options = std::map<std::string, std::string>{{"early_hints", "1"}};
  EXPECT_EQ(step(ws), kSaveThenPublish);
  EXPECT_EQ(ws.IntState, "online");
  EXPECT_EQ(ws.EarlyHintsURIs, (std::vector<std::string>{"/a.css", "/b.js"}));
}

TEST_F(Lifecycle, ReadyStaysWhenNoUpstreamAnswers) {
  Website ws = local_website("ready");
  // A free port with no listener, so no upstream answers.
  ws.Upstreams = std::vector<std::string>{"127.0.0.1:" + std::to_string(free_port())};
  ws.Options = std::map<std::string, std::string>{{"early_hints", "1"}};
  // The old links stay: the failed fetch asks for no save, and step() checks this by comparing the
  // whole record.
  ws.EarlyHintsURIs = std::vector<std::string>{"/kept.css"};
  LogCapture log;
  reset_stats();
  EXPECT_EQ(step(ws), kUnchanged);
  EXPECT_EQ(error_text("localhost"), "Upstreams are not available");
  EXPECT_EQ(log.messages().back(), "Upstreams are not available localhost: upstreams are not available");
  EXPECT_EQ(calls("publish"), 0);
}

TEST_F(Lifecycle, OnlineAndUnknownStatesTouchNothing) {
  // States are compared exactly, so "Online" and empty or unknown states do nothing. They send no
  // Redis command and log nothing.
  for (const char* state : {"online", "", "paused", "Online", "removed"}) {
    SCOPED_TRACE(state);
    Website ws = local_website(state);
    ws.Certificate = test_certificate();
    LogCapture log;
    reset_stats();
    EXPECT_EQ(step(ws), kUnchanged);
    // store_commands leaves out the INFO and CONFIG calls the test makes itself, so 0 means the
    // step touched the store not at all.
    EXPECT_EQ(store_commands(), 0);
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST_F(Lifecycle, DeletedWebsiteIsRemovedEvenWhenTheServiceRefuses) {
  const struct {
    const char* what;
    FakeKestrix::Answer answer;
    std::string line;  // the service's part of the log
  } cases[] = {
      {"unregistered", {204}, "localhost unregistered at Kestrix"},
      {"refused",
       {404, R"({"message":"no such website"})"},
       "can't unregister domain localhost at Kestrix, api error: no such website"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Overrides only the DELETE route for this case; the other routes keep the answers from the
    // fixture's reset.
    env().kestrix().answer("DELETE", "/v1.0/website/localhost", c.answer);
    WebhookReceiver hook;
    Website ws = local_website("deleted");
    ws.Options = std::map<std::string, std::string>{{"webhook", hook.url()}};
    store(ws);
    // Stored before the step, to show that removing the record leaves its error key alone.
    ASSERT_TRUE(app_.SetWebsiteError("localhost", "kept"));
    std::vector<std::string> events;
    std::mutex events_mutex;
    // The listener is subscribed and confirmed through NUMSUB before the step runs, so the delete
    // event is not dropped.
    std::jthread listener([&](std::stop_token stop) {
      app_.Subscribe(
          kWebsiteDeletedEvents,
          [&](const std::string& m) {
            std::lock_guard lock(events_mutex);
            events.push_back(m);
          },
          stop);
    });
    while (redis_.cli({"PUBSUB", "NUMSUB", std::string(kWebsiteDeletedEvents)}).ends_with("\n0"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    LogCapture log;
    // Even when the service refuses, the step deletes the key, calls the webhook with the deleted
    // record and publishes a delete event. It asks its caller for no save.
    EXPECT_EQ(step(ws), kUnchanged);
    EXPECT_EQ(without_client_records(log.messages()).front(), c.line);
    EXPECT_EQ(redis_.cli({"EXISTS", "ic:domain:localhost"}), "0");
    EXPECT_EQ(error_text("localhost"), "kept");
    ASSERT_TRUE(hook.wait_for(1));
    EXPECT_NE(hook.bodies()[0].find(R"("int_state":"deleted")"), std::string::npos) << hook.bodies()[0];
    ASSERT_TRUE(log.wait_for("Webhook successfully called for localhost on attempt 1"));
    // Polls for up to 1000 rounds of 5 ms for the event, which arrives on the listener thread.
    for (int i = 0; i < 1000; ++i) {
      std::lock_guard lock(events_mutex);
      if (!events.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(events_mutex);
    EXPECT_EQ(events, std::vector<std::string>{"localhost"});
  }
}

TEST_F(Lifecycle, DeletedWebsiteWhoseKeyCannotBeDeletedStays) {
  WebhookReceiver hook;
  Website ws = local_website("deleted");
  ws.Options = std::map<std::string, std::string>{{"webhook", hook.url()}};
  store(ws);
  // Removing DEL from the default user makes deleting the key fail with NOPERM.
  redis_.cli({"ACL", "SETUSER", "default", "-del"});
  LogCapture log;
  reset_stats();
  EXPECT_EQ(step(ws), kUnchanged);
  const Lines lines = without_client_records(log.messages());
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "localhost unregistered at Kestrix");
  // The service call comes before the key deletion. When the deletion fails, the step stops there,
  // with no publish and no webhook call.
  EXPECT_TRUE(lines[1].starts_with("NOPERM")) << lines[1];
  EXPECT_EQ(redis_.cli({"EXISTS", "ic:domain:localhost"}), "1");
  EXPECT_EQ(calls("publish"), 0);
  // The webhook thread would have started at once; give it time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(hook.bodies().empty());
}

}  // namespace
