// One node against real peers: a website's road from "new" to "online", its
// removal, the maintenance reload, and records the controller can't read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "test_pem.hpp"

using namespace orvalen::e2e;
using orvalen::testing::read_file;
using orvalen::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The one privileged command a node may run here. Each test compares `node.sudo_calls()` against
// exactly this string, so it also counts the reloads.
const std::string kReload = "/usr/bin/systemctl reload nginx.service";
// The node list that the first test's record ends with after the node-list request. The other
// tests store it straight into their records, so that those websites look as if they were already
// online.
const std::vector<std::string> kNodes = {"192.0.2.10", "192.0.2.11"};

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// What the certificate service does with a request: takes the domain off
// "certificate_queue" and saves the stored record with a certificate, which
// queues the domain again.
void issue_certificate(Peers& peers, const std::string& domain) {
  // Dereferences the stored text, so the record must already exist. The certificate field must be
  // the literal `"certificate":null`, or the assertion below ends the helper.
  std::string text = *peers.store.get({"GET", "ic:domain:" + domain});
  const std::string none = "\"certificate\":null";
  const std::size_t at = text.find(none);
  ASSERT_NE(at, std::string::npos) << text;
  // The same certificate the tests later compare byte for byte with the files the node writes.
  const Certificate& c = peers.certificate();
  text.replace(at, none.size(),
               "\"certificate\":{\"issuer\":" + orvalen::testing::json_quote(c.issuer) +
                   ",\"public\":" + orvalen::testing::json_quote(c.pub) +
                   ",\"private\":" + orvalen::testing::json_quote(c.priv) + ",\"csr\":\"\",\"last_updated\":1}");
  // The version is read from the edited text and written back one higher, as a save does. For
  // example, a record the node saved at version 1 is written at version 2, and the node then logs
  // "config version 2".
  const std::uint64_t version = Stored::parse(text).version;
  text = std::regex_replace(text, std::regex("\"version\":\\d+"), "\"version\":" + std::to_string(version + 1));
  // Count 0 makes LREM drop every copy of the domain. After this, the queue holds only the push
  // made inside the transaction.
  peers.store.get({"LREM", "certificate_queue", "0", domain});
  // SET and LPUSH run in one MULTI/EXEC transaction, so the node can't pop the domain before the
  // new text is in place. EXEC answers with a list, hence `list()`.
  peers.store.get({"MULTI"});
  peers.store.get({"SET", "ic:domain:" + domain, text});
  peers.store.get({"LPUSH", "website_queue", domain});
  peers.store.list({"EXEC"});
}

// Takes the calls by value and orders them by the record version they carry, so the result doesn't
// depend on the order the webhooks arrived in. Each entry reads like "online@3 try 1".
std::vector<std::string> states_by_version(std::vector<WebhookCall> calls) {
  std::sort(calls.begin(), calls.end(),
            [](const WebhookCall& a, const WebhookCall& b) { return a.record.version < b.record.version; });
  std::vector<std::string> out;
  for (const WebhookCall& c : calls)
    out.push_back(c.record.int_state + "@" + std::to_string(c.record.version) + " try " + c.retry);
  return out;
}

// Keeps only the permission, setuid, setgid and sticky bits. For example, a regular file at
// 0100600 gives 0600, and 0600 & 077 is 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// Versions in this test: the node saves the new record at 1 in "setup", the certificate service
// saves 2, the node saves 3 as "ready" and 4 as "online". Loading 4 ends the loop.
TEST(E2ELifecycle, ANewWebsiteAsksForItsCertificateThenGoesOnlineWithEarlyHints) {
  Peers peers;
  const std::string d = "road.e2e.test";
  // Both names go into the tests' hosts file, so the node's look-ups of the bare and the www name
  // resolve locally.
  peers.add_hosts({d, "www." + d});
  Record r = peers.website(d);
  r.subdomains = {"www", ""};
  // With no certificate, the first run can only ask for one, so the website stays in "setup".
  r.certificate.reset();
  // This option alone makes the node fetch the upstream page and keep its preload links.
  r.options["early_hints"] = "1";
  peers.store.put(r);  // as the panel stores it: the start-up apply run takes it

  Node node(peers, "n1");
  node.start();
  ASSERT_TRUE(node.wait_for(kRunning)) << node.log();
  // Waits until the node is listening, so nothing the test does next can pass unseen.
  ASSERT_TRUE(peers.wait_subscribed(1));

  // Without a certificate the website stays in "setup" and asks for one.
  ASSERT_TRUE(eventually([&] {
    // Polls, because the request is pushed by the node's start-up run, not by this thread.
    return peers.store.list({"LRANGE", "certificate_queue", "0", "-1"}).size() == 1;
  })) << node.log();
  EXPECT_THAT(peers.store.list({"LRANGE", "certificate_queue", "0", "-1"}), ElementsAre(d));
  ASSERT_TRUE(node.wait_for("Website " + d + " processed")) << node.log();
  EXPECT_EQ(peers.store.stored(d)->int_state, "setup");
  // Nothing is registered at the service while the website has no certificate.
  EXPECT_TRUE(peers.kestrix.requests().empty());

  // Saves version 2 with the certificate and queues the domain, which starts the "ready" round.
  issue_certificate(peers, d);
  ASSERT_TRUE(node.wait_for("Website update event for " + d + " completed")) << node.log();
  ASSERT_TRUE(node.wait_for("Got website " + d + " config version 4")) << node.log();
  // One webhook per save the node makes: setup, ready and online.
  ASSERT_TRUE(eventually([&] { return peers.webhook_calls(d).size() == 3; })) << node.log();

  const std::vector<std::string> log = node.messages();
  // "config version N updated" names the version as loaded; the record it saves is N+1. The run
  // that loads version 4 finds the website online and only logs it as processed.
  EXPECT_TRUE(in_order(log,
                       {
                           "Instance IPv4 address registered in the cluster: 127.0.0.1",
                           "Instance IPv6 address registered in the cluster: ::1",
                           "Processing website " + d + kEllipsis,
                           "Got website " + d + " config version 1",
                           "Pushing the certificate request for " + d + "...",
                           "Website " + d + " processed",
                           "Processing website " + d + kEllipsis,
                           "Got website " + d + " config version 2",
                           "Registering " + d + " at Kestrix...",
                           d + " was registered at Kestrix",
                           d + " is ready to proceed the traffic",
                           "Website " + d + " config version 2 updated",
                           "Website " + d + " processed",
                           "Processing website " + d + kEllipsis,
                           "Got website " + d + " config version 3",
                           "Contacting upstream " + d + ": " + peers.upstream() + kEllipsis,
                           "Early Hints URLs updated for " + d + ": 3 item(s) total",
                           "Website " + d + " config version 3 updated",
                           "Website " + d + " processed",
                           "Processing website " + d + kEllipsis,
                           "Got website " + d + " config version 4",
                           "Website " + d + " processed",
                       }))
      << node.log();
  // The start-up apply run, beside the queue worker.
  EXPECT_TRUE(in_order(log, {"Applying websites configuration" + kEllipsis, "Websites configuration applied"}));
  // The update-event path is separate from the queue worker. It writes the site file, reloads
  // nginx, and only then reports completion.
  EXPECT_TRUE(in_order(log,
                       {
                           "Processing website update event for " + d,
                           "Configuration file for " + d + " was created",
                           "Nginx configuration reloaded",
                           "Website update event for " + d + " completed",
                       }))
      << node.log();
  // The first attempt answers 200, so no retry is logged.
  EXPECT_TRUE(in_order(log, {"Calling webhook " + peers.webhook(d) + " for " + d,
                             "Webhook for " + d + " succeeded (attempt 1), status: 200",
                             "Webhook successfully called for " + d + " on attempt 1"}))
      << node.log();
  // A save at version 4 would queue the domain again, and the loop would not stop.
  EXPECT_EQ(node.count("Website " + d + " config version 4 updated"), 0u) << "the loop ends at online";

  // The record: online, with the service's nodes and the page's early links.
  const Stored s = *peers.store.stored(d);
  EXPECT_EQ(s.int_state, "online");
  EXPECT_EQ(s.status, "online");
  EXPECT_EQ(s.version, 4u);
  // The servers come from the node-list request and equal the service's answer.
  EXPECT_EQ(s.servers, kNodes);
  // The upstream page's three preload links, in page order.
  EXPECT_EQ(s.early_hints_uris, (std::vector<std::string>{"/a.css", "/b.js", "/c.woff2"}));
  EXPECT_EQ(peers.store.get({"EXISTS", "ic:error:domain:" + d}), "0");
  // Exactly one page fetch, for this domain only; the www name is not fetched.
  EXPECT_THAT(peers.upstream_hosts(), ElementsAre(d));

  // A webhook call after each of the three saves, carrying the version as
  // loaded (the certificate service's save stands between the first two).
  EXPECT_THAT(states_by_version(peers.webhook_calls(d)),
              ElementsAre("setup@0 try 1", "ready@2 try 1", "online@3 try 1"));

  // The service saw one registration and one node-list request, with the key.
  const auto requests = peers.kestrix.requests();
  // One registration and one node-list request; no retries and no other calls.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /v1.0/website");
  EXPECT_EQ(requests[0].body, "domain=" + d + "&ip=127.0.0.1%3A" + peers.upstream().substr(10) + "&user_id=user-1");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /v1.0/website/" + d + "/nodes");
  for (const auto& q : requests) EXPECT_EQ(q.authorization, std::string("Bearer ") + kApiKey);

  // The node's files, accepted by nginx, and one reload.
  const std::string site = read_file(node.site_file(d));
  // The bare domain comes before www in server_name.
  EXPECT_THAT(site, HasSubstr("server_name " + d + " www." + d + ";"));
  // Each node from the service becomes an upstream server on port 443; the first is checked here.
  EXPECT_THAT(site, HasSubstr("server 192.0.2.10:443;"));
  EXPECT_THAT(site, HasSubstr("ssl_certificate \"" + node.certificate_file(d) + "\";"));
  // Each early-hint URI gets its own Link header; /b.js stands for all three.
  EXPECT_THAT(site, HasSubstr("add_header Link \"</b.js>; rel=preload\" always;"));
  const Certificate& c = peers.certificate();
  // The certificate file holds the leaf, a newline, and then the issuer. The chain file holds the
  // issuer alone.
  EXPECT_EQ(read_file(node.certificate_file(d)), c.pub + "\n" + c.issuer);
  EXPECT_EQ(read_file(node.chain_file(d)), c.issuer);
  EXPECT_EQ(read_file(node.key_file(d)), c.priv);
  // The key file must have no group or other permission bits.
  EXPECT_EQ(mode_of(node.key_file(d)) & 077, 0u);
  // Empty output means nginx accepted the written configuration.
  EXPECT_EQ(node.nginx_test(), "") << site;
  // A single reload over the whole road from setup to online.
  EXPECT_THAT(node.sudo_calls(), ElementsAre(kReload));
  EXPECT_TRUE(node.running()) << node.log();
}

// A website that was online, marked deleted after the node started: its registration, store key
// and site file all go, and one webhook reports it.
TEST(E2ELifecycle, ADeletedWebsiteIsUnregisteredAndItsKeyAndSiteFileRemoved) {
  Peers peers;
  const std::string d = "gone.e2e.test";
  peers.add_hosts({d});
  Node node(peers, "n1");
  node.start();
  ASSERT_TRUE(node.wait_for(kRunning)) << node.log();
  ASSERT_TRUE(peers.wait_subscribed(1));

  // What an online website left behind: its registration and its files.
  peers.kestrix.add_registered(d);
  // Stands in for the file an earlier online run would have written; the delete event must remove
  // it.
  write_file(node.site_file(d), "# the website's old site\n");
  Record r = peers.website(d);
  r.servers = kNodes;
  r.version = 7;
  r.status = "online";
  r.int_state = "deleted";
  peers.store.save(r);  // the panel marks it deleted

  ASSERT_TRUE(node.wait_for("Website delete event for " + d + " completed")) << node.log();
  ASSERT_TRUE(node.wait_for("Website " + d + " processed")) << node.log();
  ASSERT_TRUE(eventually([&] { return !peers.webhook_calls(d).empty(); })) << node.log();

  const std::vector<std::string> log = node.messages();
  EXPECT_TRUE(in_order(log, {"Processing website " + d + kEllipsis, "Got website " + d + " config version 7",
                             d + " unregistered at Kestrix", "Website " + d + " processed"}))
      << node.log();
  EXPECT_TRUE(in_order(log, {"Processing website delete event for " + d, "Configuration file for " + d + " was deleted",
                             "Nginx configuration reloaded", "Website delete event for " + d + " completed"}))
      << node.log();
  // A deleted record is removed, not written back, so no "updated" line may appear.
  EXPECT_EQ(node.count("Website " + d + " config version 7 updated"), 0u) << "a deleted record is not saved again";

  EXPECT_EQ(peers.store.get({"EXISTS", "ic:domain:" + d}), "0");
  EXPECT_THAT(peers.kestrix.registered(), IsEmpty());
  // Exactly one unregistration call, with no retry.
  EXPECT_EQ(peers.kestrix.count("DELETE", "/v1.0/website/" + d), 1u);
  EXPECT_FALSE(exists(node.site_file(d)));
  EXPECT_THAT(node.sudo_calls(), ElementsAre(kReload));
  EXPECT_THAT(states_by_version(peers.webhook_calls(d)), ElementsAre("deleted@7 try 1"));
  EXPECT_TRUE(node.running()) << node.log();
}

// The maintenance walk goes over every stored record and writes the site files of those fit for
// one. It touches neither the store nor the service, and reloads nginx once at the end.
TEST(E2EHandlers, AMaintenanceMessageWritesEveryStoredWebsiteAndReloadsOnce) {
  Peers peers;
  const std::vector<std::string> names = {"m1.e2e.test", "m2.e2e.test", "m3.e2e.test"};
  peers.add_hosts(names);
  for (const std::string& name : names) {
    Record r = peers.website(name);
    r.servers = kNodes;
    r.version = 3;
    r.status = r.int_state = "online";
    // Without a certificate, m2 still gets a site file but no certificate files.
    if (name == "m2.e2e.test") r.certificate.reset();
    // Only the status differs, while int_state stays "online"; m3 is still written, key included.
    if (name == "m3.e2e.test") r.status = "paused";
    peers.store.put(r);
  }
  // Stored, but not fit for a site file: no upstreams, and a name that would
  // leave the sites folder.
  Record no_upstreams = peers.website("m4.e2e.test");
  no_upstreams.upstreams.clear();
  no_upstreams.status = no_upstreams.int_state = "online";
  peers.store.put(no_upstreams);
  // A name with a parent-directory part; the node must not write a file for it anywhere.
  Record escape = peers.website("../escape");
  escape.status = escape.int_state = "online";
  peers.store.put(escape);

  Node node(peers, "n1");
  node.start();
  ASSERT_TRUE(node.wait_for("Websites configuration applied")) << node.log();
  ASSERT_TRUE(peers.wait_subscribed(1));
  // The start-up apply run has written files but reloaded nothing; only the maintenance message
  // below reloads.
  EXPECT_EQ(node.count("Nginx configuration reloaded"), 0u);

  // The payload is arbitrary; any message on this channel starts the walk.
  peers.store.get({"PUBLISH", "maintainance_reload", "any text"});
  ASSERT_TRUE(node.wait_for("Nginx configuration reloaded")) << node.log();

  const std::vector<std::string> log = node.messages();
  for (const std::string& name : names) {
    EXPECT_TRUE(in_order(log, {"Configuration file for " + name + " was created", "Nginx configuration reloaded"}))
        << node.log();
    EXPECT_TRUE(exists(node.site_file(name))) << name;
  }
  EXPECT_TRUE(exists(node.certificate_file("m1.e2e.test")));
  EXPECT_FALSE(exists(node.certificate_file("m2.e2e.test"))) << "no certificate, no certificate files";
  EXPECT_TRUE(exists(node.key_file("m3.e2e.test")));
  // Each unfit record is logged once over the whole run, and no site file is written for it.
  EXPECT_EQ(node.count("Website m4.e2e.test is not ready to be configured in Nginx"), 1u) << node.log();
  EXPECT_EQ(node.count("Website ../escape is not ready to be configured in Nginx"), 1u) << node.log();
  // Nothing appears one level above the sites folder, where "../escape" would have led.
  EXPECT_FALSE(exists(node.root() + "/opt/nginx/etc/nginx/escape"));
  EXPECT_FALSE(exists(node.site_file("m4.e2e.test")));
  EXPECT_EQ(node.nginx_test(), "");
  // One reload for all the websites, not one per file.
  EXPECT_THAT(node.sudo_calls(), ElementsAre(kReload)) << "one reload after the last website";

  // The handler writes files only: the store and the service are untouched.
  for (const std::string& name : names) EXPECT_EQ(peers.store.stored(name)->version, 3u);
  EXPECT_TRUE(peers.kestrix.requests().empty());
  EXPECT_TRUE(node.running()) << node.log();
}

// Five unreadable records, one upstream entry that would inject a directive, and one certificate
// whose key doesn't match. None of them may stop the good websites from going online or stop nginx
// from reloading.
TEST(E2ELifecycle, RecordsThatCantBeReadLeaveEveryGoodWebsiteGoingOnline) {
  Peers peers;
  const std::vector<std::string> good = {"good1.e2e.test", "good2.e2e.test", "good3.e2e.test"};
  const std::string unsafe = "unsafe.e2e.test";
  const std::string kMismatched = "mismatched.e2e.test";
  peers.add_hosts(good);
  peers.add_hosts({unsafe, kMismatched});
  // The cases: text that isn't JSON, JSON null, a version given as a string, upstreams given as a
  // string, and a top-level array.
  const std::map<std::string, std::string> bad = {
      {"notjson.e2e.test", "this is not JSON"},
      {"null.e2e.test", "null"},
      {"wrongtypes.e2e.test",
       R"({"domain":"wrongtypes.e2e.test","upstreams":["127.0.0.1"],"version":"3","int_state":"new"})"},
      {"listtype.e2e.test", R"({"domain":"listtype.e2e.test","upstreams":"127.0.0.1","int_state":"new"})"},
      {"array.e2e.test", "[1,2,3]"},
  };
  // Stored before the node starts, so the start-up apply run meets them all.
  for (const auto& [name, text] : bad) peers.store.put_raw(name, text);
  for (const std::string& name : good) peers.store.put(peers.website(name));
  // An upstream entry that would add a directive to the site file: the
  // website goes through its lifecycle, but no site file is written for it.
  Record r = peers.website(unsafe);
  r.upstreams = {"127.0.0.1:80; include /etc/passwd"};
  peers.store.put(r);
  // A record nginx could not load, which would stop every later reload of
  // the node: a key that doesn't belong to the certificate. It goes online
  // without a site file.
  Record mismatched = peers.website(kMismatched);
  // A private key from another pair, which nginx would refuse at load time.
  mismatched.certificate->priv = orvalen::testing::kOtherPrivateKeyPem;
  peers.store.put(mismatched);

  Node node(peers, "n1");
  node.start();
  ASSERT_TRUE(node.wait_for(kRunning)) << node.log();
  ASSERT_TRUE(peers.wait_subscribed(1));
  // Items for the unreadable records, as a save elsewhere would push them.
  for (const auto& [name, text] : bad) peers.store.queue(name);

  for (const std::string& name : good) {
    ASSERT_TRUE(node.wait_for("Website update event for " + name + " completed")) << node.log();
  }
  ASSERT_TRUE(node.wait_for("Website update event for " + unsafe + " completed")) << node.log();
  for (const auto& [name, text] : bad) {
    // The predicate sees the whole log each time and needs the two lines in order for this name.
    ASSERT_TRUE(node.wait_until([&](const std::vector<std::string>& log) {
      return in_order(log, {"Processing website " + name + kEllipsis, "Website " + name + " processed"});
    })) << node.log();
    EXPECT_EQ(peers.store.get({"GET", "ic:domain:" + name}), text) << "an unreadable record is left as it is";
  }

  const std::vector<std::string> log = node.messages();
  for (const auto& [name, text] : bad) {
    // Exactly one "Can't get" per bad record, which comes from its queue item.
    const auto cant_get = std::count_if(log.begin(), log.end(), [&](const std::string& m) {
      return m.starts_with("Can't get website " + name + " from the database, ");
    });
    EXPECT_EQ(cant_get, 1) << name << "\n" << node.log();
    // At least one skip per bad record, from the start-up apply run; the queue item adds none.
    const auto skipped = std::count_if(log.begin(), log.end(), [&](const std::string& m) {
      return m.starts_with("Skipping website record ") && m.find(name) != std::string::npos;
    });
    EXPECT_GE(skipped, 1) << name << "\n" << node.log();
  }
  for (const std::string& name : good) {
    EXPECT_EQ(peers.store.stored(name)->int_state, "online") << name;
    EXPECT_TRUE(exists(node.site_file(name))) << name;
  }
  // The unsafe website still finishes its lifecycle in the store; only its site file is withheld.
  EXPECT_EQ(peers.store.stored(unsafe)->int_state, "online");
  EXPECT_EQ(node.count("Website " + unsafe + " is not ready to be configured in Nginx"), 1u) << node.log();
  EXPECT_FALSE(exists(node.site_file(unsafe)));
  ASSERT_TRUE(node.wait_for("Website update event for " + kMismatched + " completed")) << node.log();
  EXPECT_EQ(peers.store.stored(kMismatched)->int_state, "online");
  EXPECT_EQ(node.count("Website " + kMismatched + " is not ready to be configured in Nginx"), 1u) << node.log();
  EXPECT_FALSE(exists(node.site_file(kMismatched)));
  // Neither the site file nor the key file is written for the mismatched pair.
  EXPECT_FALSE(exists(node.key_file(kMismatched)));
  EXPECT_EQ(node.count("Website " + kMismatched +
                       " can't be loaded by Nginx: the certificate's private key does not belong to its certificate"),
            1u)
      << node.log();
  // nginx still accepts the configuration, because the mismatched pair never reached the sites
  // folder.
  EXPECT_EQ(node.nginx_test(), "");

  // The walk of a maintenance reload gets past them as well.
  const std::size_t reloads = node.sudo_calls().size();
  peers.store.get({"PUBLISH", "maintainance_reload", "1"});
  ASSERT_TRUE(eventually([&] { return node.sudo_calls().size() == reloads + 1; })) << node.log();
  // Twice per good website: once from its update event and once from the maintenance walk.
  for (const std::string& name : good) EXPECT_EQ(node.count("Configuration file for " + name + " was created"), 2u);
  EXPECT_TRUE(node.running()) << node.log();
  // No log message may carry this marker.
  for (const std::string& m : node.messages()) EXPECT_THAT(m, Not(HasSubstr("unstamped: "))) << node.log();
}

// A periodic refresh fetches the upstream page only for websites with Early Hints on. It saves a
// new version only when the links differ from those stored, and that save drives one site rewrite
// and one reload.
TEST(E2EHandlers, TheEarlyHintsRefreshSavesAndAnnouncesAChangedListOnly) {
  Peers peers;
  const std::string d = "hints.e2e.test";
  const std::string off = "nohints.e2e.test";
  peers.add_hosts({d, off});
  for (const std::string& name : {d, off}) {
    Record r = peers.website(name);
    r.servers = kNodes;
    r.version = 5;
    r.status = r.int_state = "online";
    // The same three links the upstream page serves, so the first refresh finds nothing new.
    r.early_hints_uris = std::vector<std::string>{"/a.css", "/b.js", "/c.woff2"};
    // Only `d` has Early Hints on; `off` keeps the same stored list but must never be fetched.
    if (name == d) r.options["early_hints"] = "1";
    peers.store.put(r);
  }

  Node node(peers, "n1");
  // A refresh every two seconds, so a few runs fit inside the waits below.
  node.start({{"EARLY_HINTS_REFRESH", "@every 2s"}});
  ASSERT_TRUE(node.wait_for(kRunning)) << node.log();
  ASSERT_TRUE(peers.wait_subscribed(1));
  const std::string contacting = "Contacting upstream " + d + ": " + peers.upstream() + kEllipsis;

  // Links as stored: nothing saved, nothing announced.
  ASSERT_TRUE(node.wait_for(contacting, 10s)) << node.log();
  // The page now serves a fourth link, which the next run must save.
  peers.add_page_link("/d.png");
  ASSERT_TRUE(node.wait_for("Early hint links updated for " + d, 10s)) << node.log();
  // The save queues the website, and its update event rewrites the site file.
  ASSERT_TRUE(node.wait_for("Website update event for " + d + " completed")) << node.log();
  // Two more runs find the new list stored.
  const std::size_t runs = node.count(contacting);
  ASSERT_TRUE(node.wait_until(
      [&](const std::vector<std::string>& log) { return static_cast<std::size_t>(std::count(log.begin(), log.end(), contacting)) >= runs + 2; },
      15s))
      << node.log();

  // Only the run that saw the change saved; the later runs found an equal list.
  EXPECT_EQ(node.count("Early hint links updated for " + d), 1u) << node.log();
  EXPECT_EQ(node.count("Processing website update event for " + d), 1u) << node.log();
  const Stored s = *peers.store.stored(d);
  // One save moves version 5 to 6.
  EXPECT_EQ(s.version, 6u);
  EXPECT_EQ(s.int_state, "online");
  EXPECT_EQ(s.early_hints_uris, (std::vector<std::string>{"/a.css", "/b.js", "/c.woff2", "/d.png"}));
  EXPECT_THAT(read_file(node.site_file(d)), HasSubstr("</d.png>; rel=preload"));
  // One reload, from the single update event.
  EXPECT_THAT(node.sudo_calls(), ElementsAre(kReload));

  // A website without Early Hints is not fetched, and no webhook is called.
  EXPECT_EQ(peers.store.stored(off)->version, 5u);
  const std::vector<std::string> hosts = peers.upstream_hosts();
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), off), 0);
  // No save for either website other than the one refresh, so no webhook is called at all.
  EXPECT_TRUE(peers.webhook_calls().empty());
  EXPECT_TRUE(node.running()) << node.log();
}
