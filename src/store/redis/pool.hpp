#pragma once
// The connection pool shared by all threads of one client. Internal.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "store/redis/connection.hpp"

namespace orvalen::redis {

class Pool {
 public:
  // size: most connections open at once; wait: longest wait for a free one;
  // idle: how long an unused connection is kept.
  Pool(ConnectSpec spec, int size, std::chrono::milliseconds wait, std::chrono::milliseconds idle);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for one exchange: the most recently used idle one that is
  // still open, else a new one while fewer than size are open, else the
  // first one given back within the wait (PoolTimeout after it).
  Attempt<std::unique_ptr<Connection>> take();

  // Keeps a usable connection for the next exchange; closes any other.
  void give_back(std::unique_ptr<Connection> c);

 private:
  // Closes idle connections unused for longer than idle_. Expired ones are
  // closed at the next take or give_back rather than by a timer thread of
  // their own; in this system commands come at least once a minute.
  void close_expired(Clock::time_point now);

  const ConnectSpec spec_;
  const int size_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // oldest first
  int open_ = 0;                                   // idle and lent out
};

// A pooled connection lent for one exchange; given back on destruction.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
  ~Lease() { pool_.give_back(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  Pool& pool_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace orvalen::redis
