// Registration at the Kestrix service and the load-balancer settings read
// from the store, against a real redis-server and a fake service.

#include "kestrix/registration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fake_kestrix.hpp"
#include "log_capture.hpp"
#include "redis_app.hpp"
#include "redis_server.hpp"

using namespace orvalen;
using namespace orvalen::kestrix;
using namespace orvalen::testing;
using Answer = FakeKestrix::Answer;

namespace {

// Fixture with a real redis-server, an Application using it with api-key set to the-key, the fake
// service and a log capture. Members are built in declaration order, so redis_ is running before
// app_ is made from it.
class Registration : public ::testing::Test {
 protected:
  Registration() : app_(redis_test_app(redis_)) {
    EXPECT_TRUE(app_.SetDatabaseValue("settings", "api-key", "the-key"));
  }

  // The settings the process would read, pointing at the fake service.
  Settings settings() const {
    // Only kestrix_url is set, pointing at the fake; the mutual-TLS paths stay empty.
    Settings s;
    s.kestrix_url = service_.url();
    return s;
  }

  // Each call builds a fresh client, which reads the API key stored at that moment (see
  // ClientSettings).
  std::unique_ptr<Client> client() { return buildClient(app_, settings()); }

  // Two upstreams, one with a port, and a stale node list, so tests can tell whether registration
  // replaced the nodes.
  static orvalen::Website website() {
    orvalen::Website w;
    w.Name = "example.com";
    w.UserId = "u-7";
    w.Upstreams = std::vector<std::string>{"10.0.0.1", "origin.example:8443"};
    w.KXnodes = std::vector<std::string>{"old-node"};
    return w;
  }

  // Stores the JSON under the ic:domain: key that the settings reader looks up.
  void store(const std::string& domain, const std::string& json) {
    ASSERT_TRUE(app_.SetDatabaseValue("ic:domain:" + domain, json));
  }

  RedisServer redis_;
  Application app_;
  FakeKestrix service_;
  LogCapture logs_;
};

}  // namespace

TEST_F(Registration, LocalSettingsFromTheStore) {
  using lbapi::GetLocalWebsiteSettings;
  const lbapi::LoadBalancerSettings fallback = lbapi::FallbackSettings();
  // A missing key, text that is not JSON, a JSON null, and a key written with a field and value
  // (hash.example) each give the fallback settings.
  EXPECT_EQ(GetLocalWebsiteSettings(app_, "absent.example"), fallback);
  store("broken.example", "{not json");
  EXPECT_EQ(GetLocalWebsiteSettings(app_, "broken.example"), fallback);
  store("null.example", "null");
  EXPECT_EQ(GetLocalWebsiteSettings(app_, "null.example"), fallback);
  ASSERT_TRUE(app_.SetDatabaseValue("ic:domain:hash.example", "field", "value"));
  EXPECT_EQ(GetLocalWebsiteSettings(app_, "hash.example"), fallback);

  // Stored options follow the same exact-"1" rule as SettingsFromRecord, so enable_http3 given
  // "true" stays off.
  store("plain.example", R"({"domain":"plain.example","options":{"force_https":"1","enable_http3":"true"}})");
  lbapi::LoadBalancerSettings want;
  want.ForceHttps = true;
  EXPECT_EQ(GetLocalWebsiteSettings(app_, "plain.example"), want);

  // Issuer code 1 becomes zerossl, the webhook is copied as is, and the certificate keeps three of
  // its four parts, leaving out csr.
  store("tls.example", R"({"domain":"tls.example","options":{"certs_issuer":"1","webhook":"https://h.example/"},)"
                       R"("certificate":{"issuer":"CHAIN","public":"CERT","private":"KEY","csr":"CSR"}})");
  const lbapi::LoadBalancerSettings tls = GetLocalWebsiteSettings(app_, "tls.example");
  EXPECT_EQ(tls.CertsIssuer, "zerossl");
  EXPECT_EQ(tls.Webhook, "https://h.example/");
  EXPECT_EQ(tls.Certificate, (lbapi::Certificate{"CHAIN", "CERT", "KEY"}));
}

TEST_F(Registration, AnswerCarriesTheStoredSettingsInPlaceOfTheServices) {
  // The stored record asks for ddos_protection and issuer code 3, while the service answers the
  // opposite; the result equals the stored values alone, so the service's loadbalancer block is
  // replaced, not merged.
  store("example.com", R"({"domain":"example.com","options":{"ddos_protection":"1","certs_issuer":"3"}})");
  service_.answer("POST", "/v1.0/website",
                  Answer{201, R"({"domain":"example.com","settings":{"loadbalancer":{"ddos_protection":false,)"
                              R"("force_https":true,"certs_issuer":"letsencrypt"}}})"});
  const AddWebsiteResult added = client()->AddWebsite("example.com", "", {});
  ASSERT_FALSE(added.error) << added.error->text();
  lbapi::LoadBalancerSettings want;
  want.DdosProtection = true;
  want.CertsIssuer = "custom";
  EXPECT_EQ(added.website->Settings->Loadbalancer, want);
}

TEST_F(Registration, RegistersAndTakesTheNodeList) {
  service_.answer("POST", "/v1.0/website", Answer{201, R"({"domain":"example.com"})"});
  service_.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, R"(["192.0.2.10","192.0.2.11"])"});
  orvalen::Website w = website();
  // Registration posts the site, then fetches its node list and puts that list in KXnodes.
  ASSERT_TRUE(registerWebsiteAtKestrix(*client(), w));
  EXPECT_EQ(w.KXnodes, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  const auto got = service_.received();
  ASSERT_EQ(got.size(), 2u);
  // The body is form-encoded in the order domain, ip, user_id, with upstreams joined by a comma,
  // so the comma and the port's colon appear as %2C and %3A.
  EXPECT_EQ(got[0].body, "domain=example.com&ip=10.0.0.1%2Corigin.example%3A8443&user_id=u-7");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer the-key");
  const auto messages = logs_.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "example.com was registered at Kestrix"), messages.end());
}

TEST_F(Registration, SeeOtherMeansAlreadyRegistered) {
  // A 303 to the post counts as success, still leads to the node fetch, and logs a different line.
  service_.answer("POST", "/v1.0/website", Answer{303, R"({"message":"exists"})"});
  service_.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, R"(["192.0.2.10"])"});
  orvalen::Website w = website();
  ASSERT_TRUE(registerWebsiteAtKestrix(*client(), w));
  EXPECT_EQ(w.KXnodes, std::vector<std::string>{"192.0.2.10"});
  const auto messages = logs_.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "example.com was already registered at Kestrix"),
            messages.end());
}

TEST_F(Registration, FailuresLeaveTheNodeListAlone) {
  struct Case {
    std::string domain;
    Answer add;
    Answer nodes;
    std::string error;
  };
  // Five failures: an error on the post, an empty or null node list, an error on the node fetch,
  // and a domain refused before anything is sent. Each message names the step and carries the
  // service's message field.
  const Case cases[] = {
      {"example.com",
       {500, R"({"message":"boom"})"},
       {200, "[]"},
       "can't register domain example.com at Kestrix: api error: boom"},
      {"example.com", {201, "{}"}, {200, "[]"}, "KX nodes list for example.com is empty"},
      {"example.com", {201, "{}"}, {200, "null"}, "KX nodes list for example.com is empty"},
      {"example.com",
       {201, "{}"},
       {404, R"({"message":"unknown"})"},
       "can't retrieve KX nodes for example.com: api error: unknown"},
      {"bad_domain!",
       {201, "{}"},
       {200, "[]"},
       "can't register domain bad_domain! at Kestrix: invalid domain name: bad_domain!"},
  };
  // One client serves every case; answer() overwrites the entry for the same method and path, so
  // each case's script replaces the last.
  const auto c = client();
  for (const Case& k : cases) {
    service_.answer("POST", "/v1.0/website", k.add);
    service_.answer("GET", "/v1.0/website/example.com/nodes", k.nodes);
    orvalen::Website w = website();
    w.Name = k.domain;
    const Result<void> st = registerWebsiteAtKestrix(*c, w);
    ASSERT_FALSE(st) << k.error;
    EXPECT_EQ(st.error().text(), k.error);
    // On every failure the old node list survives, so KXnodes is assigned only once a non-empty
    // list has arrived.
    EXPECT_EQ(w.KXnodes, std::vector<std::string>{"old-node"}) << k.error;
  }
  // The first case stops after its failed post (1 request), the next three send two each (6), and
  // the refused domain sends none: 7 in all.
  EXPECT_EQ(service_.received().size(), 7u) << "nothing is sent for a refused domain name";
}

TEST_F(Registration, Unregister) {
  const auto c = client();
  // A 204 with no body counts as success.
  service_.answer("DELETE", "/v1.0/website/example.com", Answer{204});
  ASSERT_TRUE(unregisterWebsiteAtKestrix(*c, website()));
  const auto messages = logs_.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "example.com unregistered at Kestrix"), messages.end());

  service_.answer("DELETE", "/v1.0/website/example.com", Answer{404, R"({"message":"gone"})"});
  const Result<void> st = unregisterWebsiteAtKestrix(*c, website());
  ASSERT_FALSE(st);
  // The unregister message puts a comma before "api error", unlike the register message's colon,
  // so the exact text is checked.
  EXPECT_EQ(st.error().text(), "can't unregister domain example.com at Kestrix, api error: gone");
}

TEST_F(Registration, ClientSettings) {
  // No KESTRIX_URL: the default address.
  EXPECT_EQ(buildClient(app_, Settings{})->base_url(), kDefaultKestrixURL);

  // An empty key is a key: no complaint, and no Authorization header.
  ASSERT_TRUE(app_.SetDatabaseValue("settings", "api-key", ""));
  // With an empty key stored, the client still works and sends no Authorization header at all
  // rather than an empty Bearer.
  service_.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, "[]"});
  EXPECT_FALSE(client()->GetWebsiteNodes("example.com").error);
  ASSERT_EQ(service_.received().size(), 1u);
  EXPECT_FALSE(service_.received()[0].has("Authorization"));

  // Two of the three mutual-TLS files: not configured, all three named.
  Settings two = settings();
  // Only the CA and key paths are set, so mutual TLS stays off; the single log line names all
  // three paths, the missing one as an empty quoted string.
  two.kestrix_url_ca = "/etc/kx/ca.pem";
  two.kestrix_url_key = "/etc/kx/key.pem";
  logs_.clear();
  (void)buildClient(app_, two);
  const auto messages = logs_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            R"(INFO Mutual TLS is not configured caCertPath=/etc/kx/ca.pem certPath="" keyPath=/etc/kx/key.pem)");
}

// The death tests fork: a re-run of the whole test in a fresh process would
// start a redis-server of its own that outlives the child's sudden exit.
TEST_F(Registration, NoApiKeyEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Deleting the settings key removes the API key, so building the client writes the error to
  // standard error and exits with code 2; the pattern requires the redis nil text twice and
  // nothing after it.
  ASSERT_TRUE(app_.DelDatabaseValue("settings"));
  EXPECT_EXIT(
      {
        log::set_sink({});  // the line goes to standard error, as in production
        (void)buildClient(app_, settings());
      },
      ::testing::ExitedWithCode(2), "API key is not defined: redis: nil\nredis: nil\n$");
}

// The child is forked before this process has built its service client.
TEST_F(Registration, MissingCaFileEndsTheProcessAtTheFirstRegistration) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Real client certificates are made so that only the CA path is missing. The "started" marker
  // must come before the error, which shows the process client is built and fails at this first
  // registration, not earlier.
  TempDir dir;
  const TestCerts certs = make_test_certs(dir.str());
  EXPECT_EXIT(
      {
        log::set_sink({});
        ::setenv("KESTRIX_URL", service_.url().c_str(), 1);
        ::setenv("KESTRIX_URL_CA", (dir.str() + "/missing.pem").c_str(), 1);
        ::setenv("KESTRIX_URL_CERT", certs.client_cert.c_str(), 1);
        ::setenv("KESTRIX_URL_KEY", certs.client_key.c_str(), 1);
        log::line("started");
        orvalen::Website w = website();
        (void)registerWebsiteAtKestrix(app_, w);
      },
      ::testing::ExitedWithCode(2),
      "started\n.* ERROR Failed to read CA certificate path=.*/missing.pem\nopen .*/missing.pem: no such file or "
      "directory\n$");
}

// The one test of the process-wide client: built once, at first use.
TEST_F(Registration, ProcessClientIsBuiltOnceWithTheKeyOfTheTime) {
  ::setenv("KESTRIX_URL", service_.url().c_str(), 1);
  // With the mutual-TLS variables cleared, the process client is built without them, so exactly
  // one not-configured line is expected.
  for (const char* name : {"KESTRIX_URL_CA", "KESTRIX_URL_CERT", "KESTRIX_URL_KEY"}) ::unsetenv(name);
  service_.answer("POST", "/v1.0/website", Answer{201, "{}"});
  service_.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, R"(["n1"])"});
  service_.answer("DELETE", "/v1.0/website/example.com", Answer{204});

  std::vector<const Client*> seen(4);
  std::vector<std::thread> threads;
  // Four threads ask for the client at once, and every one must get the same address, so
  // concurrent first use still builds only one client.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &getClient(app_); });
  for (auto& t : threads) t.join();
  for (const Client* c : seen) EXPECT_EQ(c, seen[0]);

  orvalen::Website w = website();
  ASSERT_TRUE(registerWebsiteAtKestrix(app_, w));
  // The key changes between register and unregister, yet every request, the delete included, must
  // carry the-key, because the process client read the key when it was built.
  ASSERT_TRUE(app_.SetDatabaseValue("settings", "api-key", "changed-key"));
  ASSERT_TRUE(unregisterWebsiteAtKestrix(app_, w));
  ::unsetenv("KESTRIX_URL");

  for (const auto& r : service_.received()) EXPECT_EQ(r.header("Authorization"), "Bearer the-key") << r.path;
  int not_configured = 0;
  // starts_with gives a bool that counts as 0 or 1; a total of exactly one means the client was
  // built once across the threads and both calls.
  for (const std::string& m : logs_.messages()) not_configured += m.starts_with("INFO Mutual TLS is not configured");
  EXPECT_EQ(not_configured, 1);
}

TEST(WebsiteAddresses, TextFormsAndLists) {
  struct Case {
    std::string host;
    std::vector<std::string> ipv4, ipv6;
  };
  // An IPv4-mapped IPv6 address is listed as IPv4. IPv6 is lowercased and the first longest zero
  // run becomes ::, so in 2001:DB8:0:0:1:0:0:1 the first of two equal runs is compressed, and a
  // single zero group (2001:db8:0:1:1:1:1:1) is left as is.
  const Case cases[] = {
      {"192.0.2.1", {"192.0.2.1"}, {}},
      {"::1", {}, {"::1"}},
      {"::ffff:192.0.2.1", {"192.0.2.1"}, {}},
      {"2001:DB8:0:0:1:0:0:1", {}, {"2001:db8::1:0:0:1"}},
      {"2001:db8:0:1:0:0:0:0", {}, {"2001:db8:0:1::"}},
      {"::2:3", {}, {"::2:3"}},
      {"2001:db8:0:1:1:1:1:1", {}, {"2001:db8:0:1:1:1:1:1"}},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    const WebsiteAddresses got = getWebsiteAddresses(c.host);
    EXPECT_EQ(got.ipv4, c.ipv4) << c.host;
    EXPECT_EQ(got.ipv6, c.ipv6) << c.host;
  }
  // Literal addresses log nothing; only a name without addresses produces a line.
  EXPECT_TRUE(logs.messages().empty());

  // A name under the reserved .invalid domain resolves to nothing, giving empty lists and one log
  // line.
  const WebsiteAddresses none = getWebsiteAddresses("nothing.invalid");
  EXPECT_TRUE(none.ipv4.empty());
  EXPECT_TRUE(none.ipv6.empty());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"nothing.invalid has no ip address"});
}
