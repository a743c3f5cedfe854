/*
 * Tests the schedule and duration parsers and drive the Scheduler with a clock the test moves by
 * hand. The scheduler thread sleeps inside ManualClock::sleep_until. Each set() moves time, wakes
 * that thread, and blocks until it sleeps again towards a deadline later than the new time, so
 * when set() returns every run due so far has been started. Probe records when and on which thread
 * a job ran, and can hold the job inside its body so the run counts as still going. ReturnCounter
 * wraps the scheduler's job wrapper to count returns, skipped runs included. In each test the
 * probes and the counter are declared before the scheduler, so the scheduler, whose jobs point at
 * them, is destroyed first.
 */
#include "core/scheduler.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.hpp"

using namespace orvalen;
using namespace orvalen::core;
using namespace std::chrono_literals;
using time_point = Clock::time_point;

namespace {

// Only an upper bound: a passing wait returns as soon as its condition holds, so this value
// affects only how long a broken test takes to fail.
constexpr auto kWait = 10s;  // how long a test waits for a thread before it fails

// A clock that stands still until the test moves it. The test can wait until
// the scheduler has gone back to sleep, which tells it that every run due so
// far has been started, and see the deadline it sleeps towards.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start) : now_(start) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // The deadline is published and announced before waiting, so a set() blocked on changed_ can see
  // that the scheduler has gone to sleep. The wait ends when the clock reaches the deadline or a
  // stop is requested. The result is false whenever a stop has been requested, even if the
  // deadline was also reached.
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    asleep_until_ = deadline;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    // Cleared on waking, so set() cannot take an old deadline as a new sleep while the scheduler
    // is still starting the runs that are due.
    asleep_until_.reset();
    return !stop.stop_requested();
  }

  // Moves the clock to t and returns the deadline the scheduler sleeps
  // towards once it has handled everything due by t.
  time_point set(time_point t) {
    std::unique_lock lock(mutex_);
    now_ = t;
    changed_.notify_all();
    // Requires a deadline strictly later than now_. A sleep whose deadline is already reached
    // returns at once, so only a later deadline shows that everything due has been handled.
    // Example: set(kStartSecond + 1min) wakes the scheduler, which starts the minutely job and
    // then sleeps until kStartSecond + 2min; that deadline is later than now_, so set() returns
    // it.
    const bool settled =
        changed_.wait_for(lock, kWait, [&] { return asleep_until_.has_value() && *asleep_until_ > now_; });
    if (!settled) ADD_FAILURE() << "the scheduler did not go back to sleep";
    // After a timeout the epoch is returned, so any EXPECT_EQ on the result fails as well as the
    // ADD_FAILURE.
    return asleep_until_.value_or(time_point{});
  }

  // Leaves the time unchanged and only waits for the scheduler's next sleep. Right after start()
  // this gives the deadline of the first sleep.
  time_point next_wake() { return set(now()); }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  time_point now_;
  std::optional<time_point> asleep_until_;
};

// Counts the runs of one job and lets the test hold them until released.
class Probe {
 public:
  explicit Probe(std::shared_ptr<Clock> clock, bool hold = false) : clock_(std::move(clock)), hold_(hold) {}

  // Each start is stamped with the shared clock's time, so under ManualClock the starts are manual
  // times. The stamp is announced to wait_for_runs, and then the run blocks while hold_ is true.
  // After release() hold_ stays false, so later runs pass straight through.
  Job job() {
    return [this] {
      std::unique_lock lock(mutex_);
      starts_.push_back(clock_->now());
      threads_.insert(std::this_thread::get_id());
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
    };
  }

  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

  // Counts starts, not completions: a held run counts as soon as it has begun.
  bool wait_for_runs(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return starts_.size() >= n; });
  }

  std::vector<time_point> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  // A set of distinct thread ids: a size of one means every recorded run used the same thread.
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_;
  std::vector<time_point> starts_;
  std::set<std::thread::id> threads_;
};

// Counts the guarded runs that have returned, skipped ones included, so a
// test knows when a skip has happened.
struct ReturnCounter {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t returned = 0;

  // The inner wrapper, for example skip_if_still_running(), is applied once when the job is
  // wrapped. The count rises after the guarded call returns, whether it ran the job or skipped it.
  JobWrapper around(JobWrapper inner) {
    return [this, inner](Job job) -> Job {
      Job guarded = inner(std::move(job));
      return [this, guarded] {
        guarded();
        std::lock_guard lock(mutex);
        ++returned;
        changed.notify_all();
      };
    };
  }

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return returned >= n; });
  }
};

// 2024-03-01 10:00:00.700 UTC: deliberately not on a whole second.
const time_point kStart = time_point(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) + 10h + 700ms;
// kStart with its 700 ms dropped. The expected due times lie on this grid, so the first minutely
// run is due at kStartSecond + 1min, not kStart + 1min.
const time_point kStartSecond = std::chrono::floor<std::chrono::seconds>(kStart);

// Collects log lines into one string while the object lives and removes the sink again on
// destruction. Lines are joined without separators, so an empty text means nothing was logged.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_ += line;
    });
  }
  ~LogCapture() { log::set_sink({}); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace

// Accepted texts include combined units and fractions that come to whole seconds; 1.5m is 90s.
// Rejected are any form other than "@every <duration>", including one with a trailing space, and
// intervals that are not whole positive seconds, such as 1.5s, 500ms or -1m.
TEST(Schedule, EveryTextsGiveWholeSecondIntervals) {
  const std::pair<std::string, std::chrono::seconds> valid[] = {
      {"@every 1m", 60s}, {"@every 1h", 3600s}, {"@every 1s", 1s}, {"@every 1h30m", 5400s}, {"@every 1.5m", 90s},
  };
  for (const auto& [text, want] : valid) {
    const auto got = parse_schedule(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text();
    EXPECT_EQ(*got, want) << text;
  }
  const std::pair<std::string, std::string> invalid[] = {
      {"* * * * *", R"(invalid schedule "* * * * *": only "@every <duration>" is supported)"},
      {"@hourly", R"(invalid schedule "@hourly": only "@every <duration>" is supported)"},
      {"@every 5x", R"(invalid schedule "@every 5x": time: unknown unit "x" in duration "5x")"},
      {"@every 5", R"(invalid schedule "@every 5": time: missing unit in duration "5")"},
      {"@every ", R"(invalid schedule "@every ": time: invalid duration "")"},
      {"@every 1m ", R"(invalid schedule "@every 1m ": time: unknown unit "m " in duration "1m ")"},
      {"@every 1.5s",
       R"(invalid schedule "@every 1.5s": the interval must be a whole number of seconds, at least one)"},
      {"@every 500ms",
       R"(invalid schedule "@every 500ms": the interval must be a whole number of seconds, at least one)"},
      {"@every -1m", R"(invalid schedule "@every -1m": the interval must be a whole number of seconds, at least one)"},
  };
  for (const auto& [text, want] : invalid) {
    const auto got = parse_schedule(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().text(), want);
  }
}

// Results are nanosecond counts, and the cases probe the int64 limits. The largest count is
// accepted and one more is rejected. 2562048h is 9,223,372,800 s, which is over 9.22e18 ns and so
// overflows. A sign is only allowed at the front, so "1h-1m" fails.
TEST(Schedule, DurationsParseAsGoParsesThem) {
  const std::pair<std::string, std::int64_t> valid[] = {
      {"0", 0},
      {"-0", 0},
      {"1h2m3.5s", 3'723'500'000'000},
      {"-1.5h", -5'400'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1\xC2\xB5s", 1'000},
      {"1us2ns", 1'002},
      {"9223372036854775807ns", 9'223'372'036'854'775'807},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"1.h", 3'600'000'000'000},
  };
  for (const auto& [text, want] : valid) {
    const auto got = parse_duration(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text();
    EXPECT_EQ(got->count(), want) << text;
  }
  for (const char* text : {"", "-", ".", "..5s", "9223372036854775808ns", "2562048h", "1h-1m", "3 s"}) {
    EXPECT_FALSE(parse_duration(text).has_value()) << text;
  }
}

// Trace: the first sleep aims at kStartSecond + 1min. At 1 ms before it nothing runs. At
// +1min+400ms the job runs, and the next due time is that wake-up floored plus one minute, +2min.
// A wake at +1h17m+250ms covers every minutely due time from +2min on, but gives one run, and the
// next sleep aims at +1h18m; the hourly job, due at +1h, runs once.
TEST(Scheduler, FirstRunsComeOneIntervalAfterStartAndDueTimesFallOnWholeSeconds) {
  auto clock = std::make_shared<ManualClock>(kStart);
  Probe minutely(clock), hourly(clock);
  Scheduler scheduler({.clock = clock, .wrapper = skip_if_still_running()});
  ASSERT_TRUE(scheduler.add("@every 1m", minutely.job()).has_value());
  ASSERT_TRUE(scheduler.add("@every 1h", hourly.job()).has_value());
  scheduler.start();
  // A job can only be added before start(); afterwards add() reports an error.
  EXPECT_FALSE(scheduler.add("@every 1m", [] {}).has_value()) << "registration after start";

  EXPECT_EQ(clock->next_wake(), kStartSecond + 1min);
  EXPECT_EQ(clock->set(kStartSecond + 1min - 1ms), kStartSecond + 1min) << "nothing is due a moment early";
  EXPECT_TRUE(minutely.starts().empty());

  // Woken late within the second: the next due time is counted from the
  // wake-up with its fraction dropped.
  EXPECT_EQ(clock->set(kStartSecond + 1min + 400ms), kStartSecond + 2min);
  ASSERT_TRUE(minutely.wait_for_runs(1));

  // A suspended machine wakes long after several due times: one run each,
  // and the hourly job, due at the same moment, runs as well.
  const time_point resumed = kStartSecond + 1h + 17min + 250ms;
  EXPECT_EQ(clock->set(resumed), kStartSecond + 1h + 18min);
  ASSERT_TRUE(minutely.wait_for_runs(2));
  ASSERT_TRUE(hourly.wait_for_runs(1));
  scheduler.stop();
  // The recorded starts are the wake-up times, not the due times they were late for.
  EXPECT_EQ(minutely.starts(), (std::vector<time_point>{kStartSecond + 1min + 400ms, resumed}));
  EXPECT_EQ(hourly.starts(), (std::vector<time_point>{resumed}));
}

// Both jobs are held. If the scheduler ran them one after the other on a single thread, the second
// would never start and its wait_for_runs would time out.
TEST(Scheduler, JobsDueTogetherBothRunEachOnANewThread) {
  auto clock = std::make_shared<ManualClock>(kStart);
  Probe apply(clock, /*hold=*/true), refresh(clock, /*hold=*/true);
  Scheduler scheduler({.clock = clock, .wrapper = skip_if_still_running()});
  ASSERT_TRUE(scheduler.add("@every 1m", apply.job()).has_value());
  ASSERT_TRUE(scheduler.add("@every 1h", refresh.job()).has_value());
  scheduler.start();
  // Lets the first due times be taken while the clock still reads kStart, before it jumps to
  // kStartSecond + 1h, when both jobs are due.
  clock->next_wake();
  clock->set(kStartSecond + 1h);
  // Both are held inside their jobs at once, so neither waits for the other.
  ASSERT_TRUE(apply.wait_for_runs(1));
  ASSERT_TRUE(refresh.wait_for_runs(1));
  apply.release();
  refresh.release();
  scheduler.stop();
  const auto apply_threads = apply.threads(), refresh_threads = refresh.threads();
  ASSERT_EQ(apply_threads.size(), 1u);
  ASSERT_EQ(refresh_threads.size(), 1u);
  EXPECT_NE(*apply_threads.begin(), *refresh_threads.begin());
  EXPECT_NE(*apply_threads.begin(), std::this_thread::get_id());
}

// The first run is held at +1min. At +2min the skip wrapper returns without starting the job
// (returned 1, starts 1). Releasing the first run brings returned to 2. The +3min run starts
// normally, and the skip writes nothing to the log.
TEST(Scheduler, RunStillGoingSkipsTheDueRunSilentlyAndTheNextOneRuns) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>(kStart);
  Probe apply(clock, /*hold=*/true);
  ReturnCounter returned;
  Scheduler scheduler({.clock = clock, .wrapper = returned.around(skip_if_still_running())});
  ASSERT_TRUE(scheduler.add("@every 1m", apply.job()).has_value());
  scheduler.start();
  clock->next_wake();

  clock->set(kStartSecond + 1min);
  ASSERT_TRUE(apply.wait_for_runs(1));
  clock->set(kStartSecond + 2min);
  ASSERT_TRUE(returned.wait_for(1)) << "the second due run returns while the first still goes on";
  EXPECT_EQ(apply.starts().size(), 1u);

  apply.release();
  ASSERT_TRUE(returned.wait_for(2));
  EXPECT_EQ(apply.starts().size(), 1u) << "a skipped run is not made up when the token comes back";

  clock->set(kStartSecond + 3min);
  ASSERT_TRUE(apply.wait_for_runs(2));
  scheduler.stop();
  EXPECT_EQ(apply.starts().back(), kStartSecond + 3min);
  EXPECT_EQ(log.text(), "");
}

TEST(Scheduler, RunCalledOutsideTheSchedulerHoldsNoToken) {
  // Start-up calls the apply job directly once; the first scheduled run must
  // not be skipped when that direct run lasts longer than a minute.
  auto clock = std::make_shared<ManualClock>(kStart);
  Probe apply(clock, /*hold=*/true);
  Scheduler scheduler({.clock = clock, .wrapper = skip_if_still_running()});
  const Job job = apply.job();
  ASSERT_TRUE(scheduler.add("@every 1m", job).has_value());
  scheduler.start();
  // Runs the same Job object on a thread of the test's own, outside the wrapper the scheduler
  // applies.
  std::thread direct(job);
  ASSERT_TRUE(apply.wait_for_runs(1));
  clock->next_wake();
  clock->set(kStartSecond + 1min);
  // This succeeds only if the scheduled run started while the direct run is still held inside the
  // job.
  EXPECT_TRUE(apply.wait_for_runs(2));
  // Release must come before the join, because the direct thread is blocked in the job until then.
  apply.release();
  direct.join();
  scheduler.stop();
}

// The scheduler uses its default clock, and the probe stamps runs with system_clock(). If the test
// starts at 12.3 s, the first run must come at 13.0 s or later, and the second at least one second
// past the floor of the first.
TEST(Scheduler, RunsOnTheRealClockOnWholeSeconds) {
  auto clock = system_clock();
  Probe job(clock);
  Scheduler scheduler({.wrapper = skip_if_still_running()});
  ASSERT_TRUE(scheduler.add("@every 1s", job.job()).has_value());
  const time_point started = std::chrono::system_clock::now();
  scheduler.start();
  ASSERT_TRUE(job.wait_for_runs(2));
  scheduler.stop();
  const auto starts = job.starts();
  EXPECT_GE(starts[0], std::chrono::floor<std::chrono::seconds>(started) + 1s);
  EXPECT_GE(starts[1], std::chrono::floor<std::chrono::seconds>(starts[0]) + 1s);
}
