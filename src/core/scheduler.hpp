#pragma once
// Periodic jobs on fixed delays. Each job has a schedule "@every <duration>";
// its next due time is the moment the previous one was handled plus the
// interval, with the fraction of a second dropped, so due times fall on whole
// seconds. Every due run starts on a new thread of its own. The scheduler
// writes nothing to the log.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "core/clock.hpp"

namespace orvalen::core {

using Job = std::function<void()>;

// Applied once to each job when it is registered; the scheduler runs what it
// returns at every due time.
using JobWrapper = std::function<Job(Job)>;

// The run guard: each job gets one run token at registration. A due run
// proceeds only when it can take the token without waiting and puts it back
// when the job has returned; a run that finds no token (the previous run is
// still going) is skipped silently and not made up later.
JobWrapper skip_if_still_running();

// A duration as written for Go's time.ParseDuration: "1m", "1h30m", "1.5s",
// "-2h", "300ms", "0". Units ns, us (or µs, μs), ms, s, m, h.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

// The interval of a schedule text "@every <duration>". The interval must be a
// whole number of seconds and at least one second, because due times fall on
// whole seconds.
Result<std::chrono::seconds> parse_schedule(std::string_view text);

class Scheduler {
 public:
  struct Options {
    std::shared_ptr<Clock> clock = system_clock();
    JobWrapper wrapper;  // applied to every job; empty: jobs run as registered
  };

  Scheduler() : Scheduler(Options{}) {}
  explicit Scheduler(Options options);
  // Stops the scheduler and waits for the runs in flight.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers job under schedule. Jobs are registered before start(); an
  // invalid schedule text or a registration after start() is an error.
  Result<void> add(std::string_view schedule, Job job);

  // Computes the first due times (one interval from now) and starts the
  // scheduler's thread. Does nothing when already started.
  void start();

  // Ends the scheduler's thread and waits for every run that it started.
  // The controller never calls it; tests do.
  void stop();

 private:
  struct Entry {
    std::chrono::seconds interval;
    Job job;
    Clock::time_point next;
  };
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void loop(std::stop_token stop);
  void launch(const Job& job);
  void reap_finished();

  Options options_;
  std::vector<Entry> entries_;  // fixed once started
  std::list<Run> runs_;         // touched by the scheduler's thread, then by stop()
  std::jthread thread_;
  bool started_ = false;
};

}  // namespace orvalen::core
