#include "outbound/webhook.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "http_peer.hpp"
#include "log_capture.hpp"
#include "silent_listener.hpp"

using namespace orvalen;
using namespace orvalen::testing;
using namespace std::chrono_literals;
using Clock = WebhookOptions::Clock;
using Lines = std::vector<std::string>;

namespace {

const std::string kDomain = "shop.example";

// A webhook endpoint on loopback that answers by script and keeps every
// request it received.
class Receiver {
 public:
  struct Received {
    std::string method, path, body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
      const auto it = headers.find(name);
      return it == headers.end() ? "<none>" : it->second;
    }
  };
  using Script = std::function<void(std::size_t index, const httplib::Request&, httplib::Response&)>;

  // The answers' statuses in turn, the last one repeated.
  static Script statuses(std::vector<int> s) {
    return [s](std::size_t i, const httplib::Request&, httplib::Response& res) {
      res.status = s[std::min(i, s.size() - 1)];
    };
  }

  explicit Receiver(Script script) : script_(std::move(script)) {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        index = received_.size();
        received_.push_back({req.method, req.path, req.body, req.headers});
      }
      script_(index, req, res);
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
  }
  ~Receiver() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  // Listens on port (any free one for 0).
  void start(int port = 0) {
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("receiver could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }

  static std::string url_at(int port, const std::string& path = "/hook") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string url(const std::string& path = "/hook") const { return url_at(port_, path); }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Script script_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Received> received_;
};

// Time that moves only when the delivery waits.
struct FakeClock {
  std::mutex mutex;
  Clock::time_point t = Clock::now();
  std::vector<Clock::duration> sleeps;
  std::function<void()> on_sleep;  // runs at each wait

  void apply(WebhookOptions& o) {
    o.now = [this] {
      std::lock_guard lock(mutex);
      return t;
    };
    o.sleep_until = [this](Clock::time_point until) {
      {
        std::lock_guard lock(mutex);
        sleeps.push_back(until - t);
        t = std::max(t, until);
      }
      if (on_sleep) on_sleep();
    };
  }
};

Website website(const std::string& webhook) {
  Website w;
  w.Name = kDomain;
  w.Options = std::map<std::string, std::string>{{"webhook", webhook}};
  w.Status = "online";
  w.IntState = "online";
  w.Version = 7;
  w.Certificate = orvalen::Certificate{"ISSUER PEM", "PUBLIC PEM", "-----BEGIN PRIVATE KEY-----\nsecret\n", "CSR", 42};
  return w;
}

class Webhooks : public ::testing::Test {
 protected:
  Webhooks() {
    options.info_url = "https://info.example/webhooks";
    clock.apply(options);
  }

  static std::string calling(const std::string& url) { return "Calling webhook " + url + " for " + kDomain; }
  static std::string status_line(int attempt, int status, bool ok) {
    return "Webhook for " + kDomain + (ok ? " succeeded" : " failed") + " (attempt " + std::to_string(attempt) +
           "), status: " + std::to_string(status);
  }
  static std::string delivered(int attempt) {
    return "Webhook successfully called for " + kDomain + " on attempt " + std::to_string(attempt);
  }
  static std::string retrying(int attempt, const std::string& wait) {
    return "Webhook attempt " + std::to_string(attempt) + " failed for " + kDomain + ", retrying in " + wait;
  }

  LogCapture log;
  FakeClock clock;
  WebhookOptions options;
};

TEST_F(Webhooks, ARecordIsPostedOnceWithoutItsPrivateKey) {
  Receiver r(Receiver::statuses({200}));
  r.start();
  const Website w = website(r.url());
  callWebhookOnWebsiteStatusChange(w, options);

  EXPECT_EQ(log.messages(), (Lines{calling(r.url()), status_line(1, 200, true), delivered(1)}));
  const auto got = r.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/hook");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("User-Agent"), "Mozilla/5.0 (compatible; Orvalen/1.5; +https://info.example/webhooks)");
  EXPECT_EQ(got[0].header("X-Retry"), "1");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(got[0].body.size()));
  EXPECT_EQ(got[0].header("Cookie"), "<none>");

  Website redacted = w;
  redacted.Certificate->Private = "";
  EXPECT_EQ(got[0].body, redacted.MarshalJSON());
  EXPECT_NE(got[0].body.find(R"("public":"PUBLIC PEM","private":"","csr":"CSR")"), std::string::npos);
  EXPECT_EQ(got[0].body.find("secret"), std::string::npos);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(Webhooks, TheStatusDecidesBetweenDeliveredAndRejected) {
  for (const int status : {201, 204, 404, 408, 429}) {
    log.clear();
    Receiver r(Receiver::statuses({status}));
    r.start();
    callWebhookOnWebsiteStatusChange(website(r.url()), options);
    const Lines want =
        status < 300
            ? Lines{calling(r.url()), status_line(1, status, true), delivered(1)}
            : Lines{calling(r.url()), status_line(1, status, false),
                    "Webhook for " + kDomain + " received client error " + std::to_string(status) + ", not retrying"};
    EXPECT_EQ(log.messages(), want) << status;
    EXPECT_EQ(r.received().size(), 1u) << status;
  }
}

TEST_F(Webhooks, ServerErrorsAreRetriedFiveTimesWithDoublingWaits) {
  Receiver r(Receiver::statuses({503}));
  r.start();
  callWebhookOnWebsiteStatusChange(website(r.url()), options);

  Lines want{calling(r.url())};
  const char* waits[] = {"1s", "2s", "4s", "8s"};
  for (int n = 1; n <= 5; ++n) {
    want.push_back(status_line(n, 503, false));
    if (n < 5) want.push_back(retrying(n, waits[n - 1]));
  }
  want.push_back("Webhook failed for " + kDomain + " after 5 attempts within 1h0m0s");
  EXPECT_EQ(log.messages(), want);
  const auto got = r.received();
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header("X-Retry"), std::to_string(i + 1));
    EXPECT_EQ(got[i].body, got[0].body) << "the same bytes every time";
  }
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::duration>{1s, 2s, 4s, 8s}));
}

TEST_F(Webhooks, ARefusedConnectionIsRetried) {
  const int port = free_port();
  Receiver r(Receiver::statuses({200}));
  clock.on_sleep = [&] { r.start(port); };
  callWebhookOnWebsiteStatusChange(website(Receiver::url_at(port)), options);

  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[1].starts_with("Failed to send webhook for " + kDomain + " (attempt 1): ")) << lines[1];
  EXPECT_NE(lines[1].find("onnect"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], retrying(1, "1s"));
  EXPECT_EQ(lines[3], status_line(2, 200, true));
  EXPECT_EQ(lines[4], delivered(2));
  ASSERT_EQ(r.received().size(), 1u);
  EXPECT_EQ(r.received()[0].header("X-Retry"), "2");
}

TEST_F(Webhooks, RedirectsRepeatThePostOrGoOnWithAGet) {
  struct Case {
    int redirect;
    std::string method;
    bool body;
  };
  for (const Case& c : {Case{307, "POST", true}, Case{308, "POST", true}, Case{301, "GET", false},
                        Case{302, "GET", false}, Case{303, "GET", false}}) {
    Receiver r([&](std::size_t, const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/hook") {
        res.set_redirect("/moved", c.redirect);
      } else {
        res.status = 200;
      }
    });
    r.start();
    const std::string body = webhook_body(website(r.url()));
    EXPECT_EQ(attemptWebhookCall(Clock::now() + 1h, r.url(), body, kDomain, 3, options), WebhookOutcome::Delivered);
    const auto got = r.received();
    ASSERT_EQ(got.size(), 2u) << c.redirect;
    EXPECT_EQ(got[1].path, "/moved");
    EXPECT_EQ(got[1].method, c.method) << c.redirect;
    EXPECT_EQ(got[1].body, c.body ? body : "") << c.redirect;
    EXPECT_EQ(got[1].header("X-Retry"), "3");
  }

  log.clear();
  Receiver loop([](std::size_t, const httplib::Request&, httplib::Response& res) { res.set_redirect("/again", 307); });
  loop.start();
  EXPECT_EQ(attemptWebhookCall(Clock::now() + 1h, loop.url(), "{}", kDomain, 1, options), WebhookOutcome::Failed);
  EXPECT_EQ(loop.received().size(), 10u) << "nine redirects are followed";
  EXPECT_EQ(log.messages(),
            Lines{"Failed to send webhook for " + kDomain + " (attempt 1): stopped after 10 redirects"});
}

TEST_F(Webhooks, SlowPhasesFailTheAttemptAsTimeOuts) {
  options.tls_limit = 300ms;
  options.header_limit = 300ms;
  options.exchange_limit = 2s;
  Receiver slow([](std::size_t, const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1200ms);
    res.status = 200;
  });
  slow.start();
  SilentListener silent;
  const std::pair<std::string, std::string> cases[] = {
      {slow.url(), "timeout awaiting response headers"},
      {"https://127.0.0.1:" + std::to_string(silent.port()) + "/hook", "TLS handshake timeout"},
      {"http://127.0.0.1:" + std::to_string(silent.port()) + "/hook", "timeout awaiting response headers"},
  };
  for (const auto& [url, error] : cases) {
    log.clear();
    EXPECT_EQ(attemptWebhookCall(Clock::now() + 1h, url, "{}", kDomain, 1, options), WebhookOutcome::Failed);
    EXPECT_EQ(log.messages(), Lines{"Failed to send webhook for " + kDomain + " (attempt 1): " + error});
  }

  // The delivery's deadline cuts an exchange short too.
  log.clear();
  EXPECT_EQ(attemptWebhookCall(clock.t + 200ms, slow.url(), "{}", kDomain, 2, options), WebhookOutcome::Failed);
  EXPECT_EQ(log.messages(), Lines{"Failed to send webhook for " + kDomain + " (attempt 2): context deadline exceeded"});
}

TEST_F(Webhooks, URLsThatAreNoHttpRequestFailAsTheyAreMadeOrSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://files.example/hook",
       "Failed to send webhook for " + kDomain + R"( (attempt 1): unsupported protocol scheme "ftp")"},
      {"hooks.example/in", "Failed to send webhook for " + kDomain + R"( (attempt 1): unsupported protocol scheme "")"},
      {"://hooks.example", "Failed to create webhook request for " + kDomain +
                               R"( (attempt 1): parse "://hooks.example": missing protocol scheme)"},
      {"http://[::1/hook",
       "Failed to create webhook request for " + kDomain + R"( (attempt 1): parse "http://[::1/hook": )"},
  };
  for (const auto& [url, line] : cases) {
    log.clear();
    EXPECT_EQ(attemptWebhookCall(Clock::now() + 1h, url, "{}", kDomain, 1, options), WebhookOutcome::Failed);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << url;
    EXPECT_TRUE(lines[0].starts_with(line)) << lines[0];
  }
}

TEST_F(Webhooks, WithoutAWebhookNothingHappens) {
  Website w = website("");
  callWebhookOnWebsiteStatusChange(w, options);
  w.Options->erase("webhook");
  callWebhookOnWebsiteStatusChange(w, options);
  w.Options.reset();
  callWebhookOnWebsiteStatusChange(w, options);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(Webhooks, TheDeadlineEndsTheRetries) {
  Receiver r(Receiver::statuses({503}));
  r.start();
  // 2.5 s: the second wait (2 s, from 1 s on) would end past the deadline.
  options.overall_limit = 2500ms;
  callWebhookOnWebsiteStatusChange(website(r.url()), options);
  EXPECT_EQ(log.messages(),
            (Lines{calling(r.url()), status_line(1, 503, false), retrying(1, "1s"), status_line(2, 503, false),
                   retrying(2, "2s"), "Webhook retry timeout exceeded for " + kDomain}));

  // 3 s: the second wait ends on the deadline, which has then passed.
  log.clear();
  options.overall_limit = 3s;
  callWebhookOnWebsiteStatusChange(website(r.url()), options);
  EXPECT_EQ(log.messages(),
            (Lines{calling(r.url()), status_line(1, 503, false), retrying(1, "1s"), status_line(2, 503, false),
                   retrying(2, "2s"), "Webhook retry timeout exceeded for " + kDomain + " after 3s"}));
}

TEST(WebhookRealTime, AFailedAttemptWaitsOneSecondOnTheRealClock) {
  LogCapture log;
  Receiver r(Receiver::statuses({500, 200}));
  r.start();
  WebhookOptions options;
  const auto start = Clock::now();
  callWebhookOnWebsiteStatusChange(website(r.url()), options);
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(log.messages(), (Lines{"Calling webhook " + r.url() + " for " + kDomain,
                                   "Webhook for " + kDomain + " failed (attempt 1), status: 500",
                                   "Webhook attempt 1 failed for " + kDomain + ", retrying in 1s",
                                   "Webhook for " + kDomain + " succeeded (attempt 2), status: 200",
                                   "Webhook successfully called for " + kDomain + " on attempt 2"}));
  EXPECT_EQ(r.received().size(), 2u);
}

TEST_F(Webhooks, StartingADeliveryReturnsAtOnceAndItRunsOnItsOwn) {
  Receiver r(Receiver::statuses({200}));
  r.start();
  Website w = website(r.url());
  WebhookOptions real_clock;
  real_clock.info_url = options.info_url;
  startWebhookCall(w, real_clock);
  w.Certificate.reset();  // the caller's copy is its own again at once
  w.Name = "changed.example";
  ASSERT_TRUE(log.wait_for(delivered(1)));
  ASSERT_EQ(r.received().size(), 1u);
  EXPECT_EQ(r.received()[0].body, webhook_body(website(r.url())));
}

TEST_F(Webhooks, TheEndpointCertificateIsVerified) {
  TempDir dir;
  const TestCerts certs = make_test_certs(dir.str());
  HttpPeer peer(HttpPeer::Kind::Tls, &certs);
  peer.server().Post("/hook", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  peer.start();
  const std::string url = peer.url() + "/hook";

  EXPECT_EQ(attemptWebhookCall(Clock::now() + 1h, url, "{}", kDomain, 1, options), WebhookOutcome::Failed)
      << "a certificate from an unknown authority";
  options.ca_file = certs.ca_cert;
  EXPECT_EQ(attemptWebhookCall(Clock::now() + 1h, url, "{}", kDomain, 1, options), WebhookOutcome::Delivered);
}

}  // namespace
