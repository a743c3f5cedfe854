#pragma once
// The end-to-end harness: the built controller as a whole program against
// real peers on loopback.
//
//   Peers           redis-server, dnsmasq answering the public-address name
//                   with 127.0.0.1 and ::1 (so the node's member addresses are
//                   loopback), the Kestrix stand-in, a customer upstream and a
//                   webhook receiver.
//   Node            one controller process with a folder of its own as
//                   CONTROLLER_ROOT, a stand-in sudo first on PATH, and the
//                   peers' hosts file over /etc/hosts in a mount namespace of
//                   its own, so website names resolve to loopback through the
//                   system's resolver.
//   Store           a plain Redis connection playing the control panel and the
//                   certificate service.

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dnsmasq.hpp"
#include "fixtures.hpp"
#include "http_peer.hpp"
#include "kestrix_service.hpp"
#include "redis_server.hpp"

namespace orvalen::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kMyIPName = "myip.e2e.test";
inline constexpr const char* kApiKey = "e2e-api-key";
inline const std::string kEllipsis = "\xE2\x80\xA6";
inline const std::string kRunning = "Kestrix Orvalen Controller is running" + kEllipsis;

struct Certificate {
  std::string issuer;
  std::string pub;   // "public"
  std::string priv;  // "private"
};

// A website record as the control panel writes it.
struct Record {
  std::string domain;
  std::vector<std::string> subdomains;
  std::vector<std::string> upstreams;
  std::map<std::string, std::string> options;
  std::string status = "new";
  std::optional<Certificate> certificate;
  std::vector<std::string> servers;
  std::optional<std::vector<std::string>> early_hints_uris;  // absent: null
  std::uint64_t version = 0;
  std::string int_state = "new";

  std::string json() const;
};

// A website record as stored by the controller, read back.
struct Stored {
  std::string domain;
  std::string status;
  std::string int_state;
  std::uint64_t version = 0;
  bool has_certificate = false;
  std::vector<std::string> servers;
  std::optional<std::vector<std::string>> early_hints_uris;  // absent: null
  std::map<std::string, std::string> options;

  // Throws when json is not a record.
  static Stored parse(const std::string& json);
};

// A connection to the store, reconnecting after a failure. Throws when a
// command fails twice.
class Store {
 public:
  explicit Store(const testing::RedisServer& server);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One command; a text, status or integer reply as text, nil as nullopt.
  std::optional<std::string> get(const std::vector<std::string>& args);
  // One command with an array reply (elements as text).
  std::vector<std::string> list(const std::vector<std::string>& args);

  // What the panel does: SET ic:domain:<domain>.
  void put(const Record& r);
  void put_raw(const std::string& domain, const std::string& text);
  // What a save does: SET and LPUSH website_queue in one transaction.
  void save(const Record& r);
  void queue(const std::string& domain);
  std::optional<Stored> stored(const std::string& domain);

 private:
  redisReply* run(const std::vector<std::string>& args);
  void connect();

  std::string host_;
  int port_;
  redisContext* ctx_ = nullptr;
  std::mutex mutex_;
};

// What a customer's webhook endpoint received.
struct WebhookCall {
  std::string path;
  std::string retry;  // X-Retry
  std::string user_agent;
  Stored record;
};

class Peers {
 public:
  struct Options {
    bool persistent_redis = false;
  };
  Peers() : Peers(Options{}) {}
  explicit Peers(Options options);

  // Names resolving to 127.0.0.1 for every node started afterwards (and for
  // running ones: the hosts file is rewritten in place).
  void add_hosts(const std::vector<std::string>& names);
  const std::string& hosts_file() const { return hosts_file_; }

  // A certificate whose names cover every website of a test.
  const Certificate& certificate() const { return certificate_; }

  // The upstream's entry for a record ("127.0.0.1:port").
  std::string upstream() const { return upstream_.address(); }
  // The webhook URL for a domain: http://127.0.0.1:port/hook/<domain>.
  std::string webhook(const std::string& domain) const;
  std::vector<WebhookCall> webhook_calls();
  std::vector<WebhookCall> webhook_calls(const std::string& domain);
  // Host headers the upstream saw.
  std::vector<std::string> upstream_hosts();
  // One more preload link on the customers' home page from now on.
  void add_page_link(const std::string& href);

  // A website ready to go: resolving, with upstream, certificate and webhook.
  Record website(const std::string& domain);

  // Waits until every channel of the controller has n subscribers.
  bool wait_subscribed(int n, std::chrono::milliseconds limit = 30s);

  testing::TempDir dir;
  testing::RedisServer redis;
  testing::Dnsmasq dns;
  testing::KestrixService kestrix;
  Store store;

 private:
  std::string hosts_file_;
  Certificate certificate_;
  std::mutex mutex_;
  std::vector<std::string> hosts_;
  std::vector<WebhookCall> calls_;
  std::vector<std::string> upstream_hosts_;
  std::string extra_links_;
  // Last: they stop serving before what their handlers touch goes.
  testing::HttpPeer upstream_;
  testing::HttpPeer receiver_;
};

// One controller node.
class Node {
 public:
  Node(Peers& peers, std::string name);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // extra_env: settings added to (or replacing) the node's usual ones.
  void start(const std::map<std::string, std::string>& extra_env = {});
  void kill();
  bool running();

  const std::string& root() const { return root_; }
  std::string site_file(const std::string& domain) const;
  std::string certificate_file(const std::string& domain) const;  // <domain>.pem
  std::string chain_file(const std::string& domain) const;        // <domain>.trusted.pem
  std::string key_file(const std::string& domain) const;          // <domain>.key

  // Everything the process wrote to standard error.
  std::string log() const;
  // The log's messages without date and time; a line without them is kept
  // with the prefix "unstamped: ".
  std::vector<std::string> messages() const;
  std::size_t count(const std::string& message) const;
  // Waits until a message equals text (false when the time is up or the
  // process ended first).
  bool wait_for(const std::string& message, std::chrono::milliseconds limit = 30s);
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds limit = 30s);
  // The commands the stand-in sudo was asked to run, one per call.
  std::vector<std::string> sudo_calls() const;

  // "" when nginx -t accepts this node's site files, else what it said.
  std::string nginx_test() const;

 private:
  Peers& peers_;
  std::string name_;
  std::string dir_;
  std::string root_;
  std::unique_ptr<testing::Process> process_;
};

// True when want appears in have in order (other lines may stand between).
bool in_order(const std::vector<std::string>& have, const std::vector<std::string>& want);

// Polls done until it holds or the time is up.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

// Runs the hosts-file wrapper the nodes use around argv; for checking the
// wrapper itself. Returns what the program wrote to standard output.
std::string run_with_hosts(const std::string& hosts_file, const std::vector<std::string>& argv);

}  // namespace orvalen::e2e
