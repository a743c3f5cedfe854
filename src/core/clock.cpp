#include "core/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace orvalen::core {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::system_clock::now(); }

  // The mutex and condition variable are private to this call and are never notified.
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wakeup;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only at the deadline or when the stop
    // callback wakes it.
    wakeup.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

// Every caller shares one instance, created on the first call.
std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace orvalen::core
