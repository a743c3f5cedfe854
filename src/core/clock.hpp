#pragma once
// The wall clock the scheduler reads and sleeps on. Tests put a clock of
// their own in its place so that hours pass in milliseconds.

#include <chrono>
#include <memory>
#include <stop_token>

namespace orvalen::core {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() = 0;

  // Blocks until now() has reached deadline or stop is requested. Returns
  // false exactly when stop was requested. May return early; callers read
  // now() again.
  virtual bool sleep_until(time_point deadline, std::stop_token stop) = 0;
};

// The system's real-time clock. Sleeping on it follows the wall clock, so a
// deadline that passed while the machine was suspended ends the sleep as soon
// as the machine runs again.
std::shared_ptr<Clock> system_clock();

}  // namespace orvalen::core
