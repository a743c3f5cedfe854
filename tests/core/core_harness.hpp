#pragma once
// What the lifecycle and handler suites share. The controller reads its
// settings once per process, so the Kestrix service's URL, the node's file
// root and the PATH with the stand-in sudo are set up once, before the first
// test; every test then gets a Redis server of its own whose cluster holds
// the loopback addresses (what "localhost" resolves to).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../kestrix/fake_kestrix.hpp"
#include "fixtures.hpp"
#include "http_peer.hpp"
#include "kestrix/registration.hpp"
#include "log_capture.hpp"
#include "redis_app.hpp"
#include "redis_server.hpp"
#include "site/paths.hpp"
#include "store/website_store.hpp"
#include "test_pem.hpp"

namespace orvalen::testing {

// The nodes the fake service answers for every website.
inline const std::vector<std::string> kServiceNodes = {"192.0.2.10", "192.0.2.11"};

class CoreEnvironment : public ::testing::Environment {
 public:
  static CoreEnvironment*& instance() {
    static CoreEnvironment* env = nullptr;
    return env;
  }
  static CoreEnvironment& get() { return *instance(); }

  void SetUp() override {
    // Every setting before anything reads them: the process reads them once.
    ::setenv("CONTROLLER_ROOT", dir_.str().c_str(), 1);
    const site::Paths paths(dir_.str());
    for (const auto d : {site::kSitesDir, site::kCertsDir, site::kKeysDir})
      std::filesystem::create_directories(dir_.str() + std::string(d));
    std::filesystem::create_directories(std::filesystem::path(paths.template_file()).parent_path());
    std::filesystem::copy_file(ORVALEN_SOURCE_DIR "/deploy/website.conf", paths.template_file());

    // sudo, as the nginx reload runs it: notes its arguments and succeeds.
    std::filesystem::create_directories(dir_.str() + "/bin");
    write_file(dir_.str() + "/bin/sudo", "#!/bin/sh\necho \"$*\" >> '" + sudo_log() + "'\n");
    std::filesystem::permissions(dir_.str() + "/bin/sudo", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.str() + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    // The process's one service client, built now from a store that lives as
    // long as the process, since the client keeps the store it was built with.
    kestrix_ = std::make_unique<FakeKestrix>();
    ::setenv("KESTRIX_URL", kestrix_->url().c_str(), 1);
    for (const char* v : {"KESTRIX_URL_CA", "KESTRIX_URL_CERT", "KESTRIX_URL_KEY"}) ::unsetenv(v);
    service_store_ = std::make_unique<RedisServer>();
    service_store_->cli({"HSET", "settings", "api-key", "test-key"});
    (void)kestrix::getClient(redis_test_app(*service_store_));
  }

  FakeKestrix& kestrix() { return *kestrix_; }
  std::string root() const { return dir_.str(); }
  std::string site_file(const std::string& domain) const { return site::Paths(dir_.str()).site_file(domain); }
  std::string sudo_log() const { return dir_.str() + "/sudo.log"; }

  // Forgets the site files and reloads of earlier tests, and scripts the
  // service to accept every website.
  void reset() {
    std::filesystem::remove(sudo_log());
    for (const auto& f : std::filesystem::directory_iterator(dir_.str() + std::string(site::kSitesDir)))
      std::filesystem::remove(f.path());
    kestrix_->answer("POST", "/v1.0/website", FakeKestrix::Answer{200, "{}"});
    for (const char* d : {"localhost", "1", "::1", "shop.example"}) {
      const std::string path = std::string("/v1.0/website/") + d;
      std::string nodes = "[";
      for (const auto& n : kServiceNodes) nodes += (nodes.size() > 1 ? ",\"" : "\"") + n + "\"";
      kestrix_->answer("GET", path + "/nodes", FakeKestrix::Answer{200, nodes + "]"});
      kestrix_->answer("DELETE", path, FakeKestrix::Answer{204});
    }
  }

  // The reloads since reset(), one line each.
  std::vector<std::string> sudo_calls() const {
    std::vector<std::string> calls;
    std::istringstream lines(read_file(sudo_log()));
    for (std::string l; std::getline(lines, l);) calls.push_back(l);
    return calls;
  }

 private:
  TempDir dir_;
  std::unique_ptr<FakeKestrix> kestrix_;
  std::unique_ptr<RedisServer> service_store_;
};

inline const bool kCoreEnvironmentAdded = [] {
  CoreEnvironment::instance() = new CoreEnvironment;
  ::testing::AddGlobalTestEnvironment(CoreEnvironment::instance());
  return true;
}();

// A webhook endpoint that keeps the bodies it receives.
class WebhookReceiver {
 public:
  WebhookReceiver() {
    peer_.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(req.body);
      res.status = 200;
    });
    peer_.start();
  }
  std::string url() const { return peer_.url() + "/hook"; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // Waits until count bodies have come.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (bodies().size() < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  HttpPeer peer_;  // last: stops serving first
};

// A test with its own Redis server whose cluster holds the loopback
// addresses.
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : app_(redis_test_app(redis_)) {
    CoreEnvironment::get().reset();
    redis_.cli({"SADD", "settings:cluster:ipv4", "127.0.0.1"});
    redis_.cli({"SADD", "settings:cluster:ipv6", "::1"});
  }

  static CoreEnvironment& env() { return CoreEnvironment::get(); }

  // Stores ws as the panel would (no queue item).
  void store(const Website& ws) { ASSERT_TRUE(app_.SetDatabaseValue(website_key(ws.Name), ws.MarshalJSON())); }

  Website stored(const std::string& domain) {
    Result<Website> ws = app_.GetWebsite(domain);
    if (!ws) ADD_FAILURE() << domain << ": " << ws.error().text();
    return ws.value_or(Website{});
  }

  // Calls of command that the server counted since the last reset_stats().
  long calls(const std::string& command) {
    const std::string info = redis_.cli({"INFO", "commandstats"});
    const std::string tag = "cmdstat_" + command + ":calls=";
    const auto at = info.find(tag);
    return at == std::string::npos ? 0 : std::stol(info.substr(at + tag.size()));
  }
  void reset_stats() { redis_.cli({"CONFIG", "RESETSTAT"}); }

  // Every command the server counted apart from those of the test's own
  // look at the counters.
  long store_commands() {
    const std::string info = redis_.cli({"INFO", "commandstats"});
    long total = 0;
    std::istringstream lines(info);
    for (std::string l; std::getline(lines, l);) {
      if (!l.starts_with("cmdstat_") || l.starts_with("cmdstat_info:") || l.starts_with("cmdstat_config|resetstat:") ||
          l.starts_with("cmdstat_config:"))
        continue;
      const auto at = l.find(":calls=");
      if (at != std::string::npos) total += std::stol(l.substr(at + 7));
    }
    return total;
  }

  RedisServer redis_;
  Application app_;
};

// The log lines without the service client's structured records (their
// durations vary from run to run).
inline std::vector<std::string> without_client_records(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!l.starts_with("INFO ") && !l.starts_with("WARN ") && !l.starts_with("ERROR ")) out.push_back(l);
  }
  return out;
}

// A record that passes every test of the lifecycle on this machine.
inline Website local_website(std::string state) {
  Website ws;
  ws.Name = "localhost";
  ws.Upstreams = std::vector<std::string>{"127.0.0.1:1"};
  ws.Status = "pending";
  ws.IntState = std::move(state);
  ws.Version = 1;
  return ws;
}

inline orvalen::Certificate test_certificate() {
  orvalen::Certificate c;
  c.Issuer = kTestCertificatePem;
  c.Public = kTestCertificatePem;
  c.Private = kTestPrivateKeyPem;
  return c;
}

}  // namespace orvalen::testing
