#pragma once
// A loopback TCP peer that misbehaves the ways a Redis server can: it closes
// every connection at once, never answers, or answers commands from a script.
// Connections are served one after another on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvalen::testing {

class FakeRedis {
 public:
  enum class Mode {
    Close,   // accept and close at once
    Silent,  // accept, read, never answer
    Script,  // answer the n-th command with replies[n] (the last one repeats)
  };

  explicit FakeRedis(Mode mode, std::vector<std::string> replies = {}, int backlog = 16)
      : mode_(mode), replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, backlog);
    if (backlog > 0) thread_ = std::thread([this] { serve(); });
  }

  ~FakeRedis() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // connections() once it reaches n or a few seconds have passed: this peer
  // may accept a connection some time after the client gave up on it.
  int connections_reaching(int n) const {
    for (int i = 0; i < 500 && connections_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return connections_;
  }
  int commands() const { return commands_; }

 private:
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(listener_)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      if (mode_ != Mode::Close) converse(fd);
      ::close(fd);
    }
  }

  // Reads until the client hangs up; every "*" at the start of a request
  // begins one command (the client sends arrays of bulk strings only).
  void converse(int fd) {
    std::string pending;
    char buf[4096];
    while (wait_readable(fd)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = pending.find("\r\n")) != std::string::npos) {
        const std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 2);
        if (!line.starts_with('*')) continue;
        const int index = commands_++;  // counted before the answer, which may end the test
        if (mode_ == Mode::Script) {
          const std::string reply =
              replies_[std::min<std::size_t>(static_cast<std::size_t>(index), replies_.size() - 1)] + "\r\n";
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  Mode mode_;
  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> commands_{0};
  std::thread thread_;
};

}  // namespace orvalen::testing
