#pragma once
// A fake Kestrix service on loopback: records every request it receives and
// answers each one as the test scripted it for that method and path.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_peer.hpp"

namespace orvalen::testing {

class FakeKestrix {
 public:
  struct Received {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;

    bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const {
      const auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  struct Answer {
    Answer(int s = 200, std::string b = "", std::string type = "application/json",
           std::vector<std::pair<std::string, std::string>> h = {})
        : status(s), body(std::move(b)), content_type(std::move(type)), headers(std::move(h)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before answering
  };

  explicit FakeKestrix(HttpPeer::Kind kind = HttpPeer::Kind::Plain, const TestCerts* certs = nullptr)
      : peer_(kind, certs) {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    peer_.server().Get(".*", handler);
    peer_.server().Post(".*", handler);
    peer_.server().Delete(".*", handler);
    // Clients that keep their connections (the process-wide one does) would
    // otherwise hold up the stop for httplib's five seconds.
    peer_.server().set_keep_alive_timeout(1);
    peer_.start();
  }

  // Answers method + path ("POST /v1.0/website") with a from now on.
  void answer(const std::string& method, const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    script_[method + " " + path] = std::move(a);
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::string url() const { return peer_.url(); }
  HttpPeer& peer() { return peer_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Answer a{404, R"({"message":"not scripted"})"};
    {
      std::lock_guard lock(mutex_);
      received_.push_back({req.method, req.path, req.body, req.headers});
      const auto it = script_.find(req.method + " " + req.path);
      if (it != script_.end()) a = it->second;
    }
    std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (!a.body.empty() || a.content_type != "application/json") res.set_content(a.body, a.content_type);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Answer> script_;
  std::vector<Received> received_;
  HttpPeer peer_;  // last: stops serving before the script goes
};

}  // namespace orvalen::testing
