/*
 * Lends connections from a mutex-guarded stack of idle ones. It opens new ones while open_ (idle
 * plus lent out) is below size_, and wakes one waiting taker whenever a connection comes back or a
 * failed open frees its slot. Idle connections past idle_timeout_ are closed from the oldest end
 * on each take and give_back.
 */
#include "store/redis/pool.hpp"

#include <algorithm>

namespace orvalen::redis {

Pool::Pool(ConnectSpec spec, int size, std::chrono::milliseconds wait, std::chrono::milliseconds idle)
    : spec_(spec), size_(std::max(1, size)), wait_(wait), idle_timeout_(idle) {}

Attempt<std::unique_ptr<Connection>> Pool::take() {
  std::unique_lock lock(mutex_);
  const Clock::time_point give_up = Clock::now() + wait_;
  for (;;) {
    close_expired(Clock::now());
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->still_open()) return c;
      --open_;  // broken while idle (the server went away): replaced below
    }
    if (open_ < size_) {
      // The slot is claimed before unlocking, so concurrent takers cannot pass size_ while this
      // connect runs outside the lock.
      ++open_;
      lock.unlock();
      Attempt<std::unique_ptr<Connection>> c = Connection::open(spec_);
      if (!c) {
        lock.lock();
        --open_;
        freed_.notify_one();
      }
      return c;
    }
    if (freed_.wait_until(lock, give_up) == std::cv_status::timeout && idle_.empty() && open_ >= size_) {
      return failure(Fault::PoolTimeout, "redis: connection pool timeout");
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> c) {
  if (!c) return;
  const Clock::time_point now = Clock::now();
  std::unique_ptr<Connection> unusable;  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (c->usable()) {
      c->last_used = now;
      idle_.push_back(std::move(c));
    } else {
      unusable = std::move(c);
      --open_;
    }
    close_expired(now);
  }
  freed_.notify_one();
}

void Pool::close_expired(Clock::time_point now) {
  const auto fresh =
      std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return now - c->last_used <= idle_timeout_; });
  // idle_ is oldest first, so the expired ones form a prefix. For example, idle ages of 90 s, 70 s
  // and 10 s with a 60 s limit stop fresh at the third entry and close two.
  open_ -= static_cast<int>(fresh - idle_.begin());
  idle_.erase(idle_.begin(), fresh);
}

}  // namespace orvalen::redis
