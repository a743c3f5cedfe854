#include "store/redis/subscription.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/gofmt.hpp"
#include "base/log.hpp"

namespace orvalen::redis {
namespace {

class ChannelSubscription final : public Subscription {
 public:
  ChannelSubscription(ConnectSpec spec, std::string channel)
      : spec_(spec), options_(*spec.options), channel_(std::move(channel)) {
    reader_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // The jthread member is destroyed first: it asks the reader to stop, which
  // cuts its connection, and joins it before the buffer goes away.
  ~ChannelSubscription() override = default;

  std::optional<std::string> next(std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait(lock, stop, [&] { return !buffer_.empty(); })) return std::nullopt;
    std::string message = std::move(buffer_.front());
    buffer_.pop_front();
    taken_.notify_one();
    return message;
  }

 private:
  void run(std::stop_token stop) {
    const std::stop_callback cut(stop, [this] {
      std::lock_guard lock(conn_mutex_);
      if (conn_ != nullptr) conn_->interrupt();
    });
    int failures = 0;  // consecutive failed receives
    while (!stop.stop_requested()) {
      if (failures > 1) {
        std::unique_lock lock(mutex_);
        taken_.wait_for(lock, stop, options_.resubscribe_pause, [] { return false; });
        if (stop.stop_requested()) return;
      }
      Attempt<std::unique_ptr<Connection>> c = Connection::open(spec_);
      if (!c) {
        ++failures;
        continue;
      }
      {
        std::lock_guard lock(conn_mutex_);
        conn_ = c->get();
      }
      if (!stop.stop_requested() && listen(**c, stop)) failures = 0;
      ++failures;
      std::lock_guard lock(conn_mutex_);
      conn_ = nullptr;
    }
  }

  // Subscribes on c and hands over messages until a receive fails. Returns
  // true when anything was received (so the failure is the first in a row);
  // a refusal counts as a failure, so refusals are tried again only after
  // the pause.
  bool listen(Connection& c, std::stop_token stop) {
    if (!c.send({{"SUBSCRIBE", channel_}})) return false;
    bool received = false;
    bool pinged = false;
    for (;;) {
      Attempt<Reply> r = c.receive(Clock::now() + options_.ping_interval);
      if (!r) {
        // A quiet link is tested with PING; no answer to it within another
        // interval means the link is gone.
        if (r.error().fault != Fault::ReplyTimeout || pinged || !c.send({{"PING"}})) return received;
        pinged = true;
        continue;
      }
      if (r->type == Reply::Type::Error) {
        report_refusal(r->str);
        return false;
      }
      received = true;
      pinged = false;
      last_refusal_.clear();
      if (r->type == Reply::Type::Array && r->elements.size() == 3 && r->elements[0].str == "message") {
        hand_over(std::move(r->elements[2].str), stop);
      }
    }
  }

  // The server refused the subscription (an ACL rule, say): it is tried
  // again, and the reason is logged once rather than at every try.
  void report_refusal(const std::string& text) {
    if (text == last_refusal_) return;
    last_refusal_ = text;
    log::printf("Subscription to {} refused: {}", channel_, text);
  }

  void hand_over(std::string message, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!taken_.wait_for(lock, stop, options_.message_drop_after,
                         [&] { return buffer_.size() < options_.message_buffer; })) {
      if (stop.stop_requested()) return;
      lock.unlock();
      log::printf("Dropped a message on channel {}: its handler has been busy for {}", channel_,
                  gofmt::duration(options_.message_drop_after));
      return;
    }
    buffer_.push_back(std::move(message));
    arrived_.notify_one();
  }

  const ConnectSpec spec_;
  const ClientOptions& options_;
  const std::string channel_;
  std::string last_refusal_;  // reader thread only

  std::mutex mutex_;
  std::condition_variable_any arrived_;  // the buffer got a message
  std::condition_variable_any taken_;    // the buffer got room
  std::deque<std::string> buffer_;

  std::mutex conn_mutex_;
  Connection* conn_ = nullptr;  // the reader's current connection, cut on stop

  std::jthread reader_;  // last: stopped and joined before the members above go
};

}  // namespace

std::unique_ptr<Subscription> start_subscription(ConnectSpec spec, std::string channel) {
  return std::make_unique<ChannelSubscription>(spec, std::move(channel));
}

}  // namespace orvalen::redis
