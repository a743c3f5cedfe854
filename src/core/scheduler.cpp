/*
 * Parses "@every <duration>" schedules with a Go-compatible duration parser and runs registered
 * jobs from one background thread. add() wraps and stores jobs before start(). start() launches
 * loop(), which sets each first due time one interval after it begins, sleeps until the earliest
 * due time, and starts every due job on a thread of its own. At the top of each pass,
 * reap_finished joins the run threads that are done, and stop() ends the loop and joins the rest.
 * parse_duration is built from leading_int, leading_fraction and unit_nanoseconds.
 */
#include "core/scheduler.hpp"

#include <limits>
#include <semaphore>
#include <string>

#include "base/gofmt.hpp"

namespace orvalen::core {

namespace {

// Magnitudes are held unsigned up to 1<<63, so the most negative int64 duration can be parsed
// before the sign is applied.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

// Digits at the front of s, consumed; false on overflow past 1<<63.
bool leading_int(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so x * 10 cannot wrap; with the check after adding, x never
    // exceeds 1<<63.
    if (x > kTopBit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTopBit) return false;
  }
  // Only the digits are consumed; with no digits s is unchanged and x is 0, which callers detect
  // by comparing sizes.
  s.remove_prefix(i);
  return true;
}

// Fraction digits at the front of s, consumed; digits past the precision of
// the result are dropped, as Go does.
void leading_fraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // After the limit is reached, the remaining digits are still consumed but ignored, and scale
    // stops growing, so x / scale keeps the value of the digits that were kept.
    if (overflow) continue;
    if (x > (kTopBit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kTopBit) {
      overflow = true;
      continue;
    }
    x = y;
    // scale is 10 to the number of kept digits: for ".25", x is 25 and scale is 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unit_nanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // us and the two micro-sign spellings listed in the header all mean microseconds.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  // 0 marks an unknown unit; no known unit has that value.
  return 0;
}

Clock::time_point next_due(Clock::time_point from, std::chrono::seconds interval) {
  // Due times are floored to whole seconds: from 12.7 s past a minute with a 30 s interval, the
  // next due time is 42 s past it.
  return std::chrono::floor<std::chrono::seconds>(from) + interval;
}

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const auto invalid = [&] { return fail("time: invalid duration " + gofmt::quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the only number accepted without a unit; "00" or "0.0" go on and fail for the
  // missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Every segment must begin with a digit or '.', so "h1" is rejected here.
    if (s[0] != '.' && (s[0] < '0' || s[0] > '9')) return invalid();
    const std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!leading_int(s, whole)) return invalid();
    // has_whole and has_fraction compare lengths, so "5.s" and ".5s" are accepted while a lone "."
    // fails the check below.
    const bool has_whole = s.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      leading_fraction(s, fraction, scale);
      has_fraction = s.size() != at;
    }
    if (!has_whole && !has_fraction) return invalid();
    // The unit is every character up to the next digit or '.', so "1h30m" yields "h" in this pass
    // and "m" in the next.
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && (s[n] < '0' || s[n] > '9')) ++n;
    if (n == 0) return fail("time: missing unit in duration " + gofmt::quote(text));
    const std::string_view unit_text = s.substr(0, n);
    s.remove_prefix(n);
    const std::uint64_t unit = unit_nanoseconds(unit_text);
    if (unit == 0) {
      return fail("time: unknown unit " + gofmt::quote(unit_text) + " in duration " + gofmt::quote(text));
    }
    // Checked before multiplying: "2562048h" is more than 1<<63 nanoseconds and is rejected.
    if (whole > kTopBit / unit) return invalid();
    whole *= unit;
    if (fraction > 0) {
      // The fraction is scaled in double: "1.5s" gives 1e9 plus 5 * (1e9 / 10), which is 1.5e9 ns.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (whole > kTopBit) return invalid();
    }
    total += whole;
    if (total > kTopBit) return invalid();
  }
  if (negative) {
    // Only the negative side can hold 1<<63: "-9223372036854775808ns" maps to the int64 minimum,
    // while the same text without the sign fails below.
    if (total == kTopBit) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > kTopBit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

Result<std::chrono::seconds> parse_schedule(std::string_view text) {
  constexpr std::string_view kEvery = "@every ";
  if (!text.starts_with(kEvery)) {
    return fail("invalid schedule " + gofmt::quote(text) + ": only \"@every <duration>\" is supported");
  }
  const auto interval = parse_duration(text.substr(kEvery.size()));
  if (!interval) return fail(Error::wrap("invalid schedule " + gofmt::quote(text), interval.error()));
  // Rejects sub-second and fractional intervals: "@every 500ms" and "@every 1.5s" fail, and
  // "@every 90s" gives 90 seconds.
  if (*interval < std::chrono::seconds(1) || *interval % std::chrono::seconds(1) != std::chrono::nanoseconds(0)) {
    return fail("invalid schedule " + gofmt::quote(text) + ": the interval must be a whole number of seconds, " +
                "at least one");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(*interval);
}

JobWrapper skip_if_still_running() {
  return [](Job job) -> Job {
    // The token is made once for each wrapped job, when add() applies the wrapper. Every copy of
    // the returned job shares it, so overlapping runs of that job see the same token.
    auto token = std::make_shared<std::binary_semaphore>(1);
    return [job = std::move(job), token] {
      // No token: the previous run still goes on. This run is dropped
      // without a trace and the next one comes at its own due time.
      if (!token->try_acquire()) return;
      struct PutBack {
        std::binary_semaphore& token;
        // Released in a destructor, so the token comes back even when the job throws.
        ~PutBack() { token.release(); }
      } put_back{*token};
      job();
    };
  };
}

Scheduler::Scheduler(Options options) : options_(std::move(options)) {
  // Options given with an empty clock fall back to the system clock, so loop() can always
  // dereference it.
  if (!options_.clock) options_.clock = system_clock();
}

Scheduler::~Scheduler() {
  stop();
}

Result<void> Scheduler::add(std::string_view schedule, Job job) {
  // The scheduler's thread reads entries_ without locking, so the vector must not grow after
  // start().
  if (started_) return fail("jobs are registered before the scheduler starts");
  const auto interval = parse_schedule(schedule);
  if (!interval) return fail(interval.error());
  // The wrapper runs once here, so skip_if_still_running gives one token to each registered job.
  if (options_.wrapper) job = options_.wrapper(std::move(job));
  entries_.push_back(Entry{*interval, std::move(job), {}});
  return {};
}

void Scheduler::start() {
  if (started_) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Scheduler::stop() {
  if (thread_.joinable()) {
    // The stop request makes the loop's sleep_until return false, which ends loop(). Only after
    // the join may this thread touch runs_.
    thread_.request_stop();
    thread_.join();
  }
  // Blocks until every job still running has returned.
  for (Run& run : runs_) run.thread.join();
  runs_.clear();
}

void Scheduler::loop(std::stop_token stop) {
  Clock& clock = *options_.clock;
  Clock::time_point now = clock.now();
  // First due times are counted from the moment the thread begins, not from registration.
  for (Entry& entry : entries_) entry.next = next_due(now, entry.interval);
  for (;;) {
    reap_finished();
    // Without jobs there is nothing to wake for but the stop.
    Clock::time_point wake = now + std::chrono::hours(24);
    for (const Entry& entry : entries_) wake = std::min(wake, entry.next);
    if (!clock.sleep_until(wake, stop)) return;
    // One run per job whose time has come, however many intervals passed
    // (a suspended machine catches up with one run), and the next due time
    // counted from this wake-up.
    now = clock.now();
    for (Entry& entry : entries_) {
      if (entry.next > now) continue;
      launch(entry.job);
      // Counted from now, not from the old due time: a job with a 60 s interval, due at 60 s but
      // handled at 75.4 s, is next due at 135 s.
      entry.next = next_due(now, entry.interval);
    }
  }
}

void Scheduler::launch(const Job& job) {
  // done is shared with the run's thread, so reap_finished can see that a run finished without
  // joining a thread that is still running.
  auto done = std::make_shared<std::atomic<bool>>(false);
  runs_.push_back(Run{std::thread([job, done] {
                        job();
                        // The release store pairs with the acquire load in reap_finished, so the
                        // job's effects are visible once done reads true.
                        done->store(true, std::memory_order_release);
                      }),
                      done});
}

void Scheduler::reap_finished() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    // Only finished runs are joined, so this pass never waits for a job.
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvalen::core
