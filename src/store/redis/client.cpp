/*
 * Implements the Redis client over a pool of connections. Each command, watched transaction and
 * blocking pop takes a connection from pool_, runs one attempt on it under a Lease, and
 * with_retries repeats failed attempts after randomised, growing waits. The typed wrappers of
 * Client send one command through command() and check the reply's type, turning nil into RedisNil.
 * watch() hands the caller's function a WatchingTransaction bound to the watched connection, which
 * sends MULTI, the queued commands and EXEC as one block. blocking_pop() can be cut short through
 * a stop token.
 */
#include "store/redis/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "store/redis/connection.hpp"
#include "store/redis/pool.hpp"
#include "store/redis/subscription.hpp"

namespace orvalen::redis {
namespace {

using Done = std::monostate;

// Names only the command word, never its arguments, so keys and values stay out of the error text.
Error unexpected_reply(const Args& args) {
  return Error(fmt::format("redis: unexpected reply to {}", args.empty() ? "" : args.front()));
}

// The watching connection of one transaction attempt.
class WatchingTransaction final : public Transaction {
 public:
  explicit WatchingTransaction(Connection& c) : conn_(c) {}

  Result<Reply> command(const Args& args) override {
    // After EXEC the watch has ended, so a further command could no longer take part in this
    // transaction.
    if (exec_sent_) return fail("redis: command after EXEC in a transaction");
    Attempt<std::vector<Reply>> r = conn_.round_trip(std::vector<Args>{args}, conn_.reply_deadline());
    if (!r) {
      // A failed read leaves the watch in doubt; the attempt may run again.
      failure_ = r.error();
      return fail(r.error().error);
    }
    return std::move(r->front());
  }

  Result<std::vector<Reply>> exec(const std::vector<Args>& commands) override {
    if (exec_sent_) return fail("redis: EXEC sent twice in a transaction");
    exec_sent_ = true;
    // MULTI, the commands and EXEC go out in one send; with two commands the block holds four
    // entries.
    std::vector<Args> block;
    block.reserve(commands.size() + 2);
    block.push_back({"MULTI"});
    block.insert(block.end(), commands.begin(), commands.end());
    block.push_back({"EXEC"});
    Attempt<void> sent = conn_.send(block);
    if (!sent) return fail(sent.error().error);
    const Deadline deadline = conn_.reply_deadline();
    std::optional<Error> queue_error;  // a command the server refused to queue
    // Reads block.size() - 1 replies: MULTI's reply and one reply per queued command, so three
    // with two commands; EXEC's own reply is read after the loop.
    for (std::size_t i = 0; i + 1 < block.size(); ++i) {
      Attempt<Reply> r = conn_.receive(deadline);
      if (!r) {
        conn_.discard();
        return fail(r.error().error);
      }
      // Only the first refused command is kept, to explain the error that EXEC then returns.
      if (r->type == Reply::Type::Error && !queue_error) queue_error = Error(r->str);
    }
    Attempt<Reply> result = conn_.receive(deadline);
    if (!result) {
      conn_.discard();
      return fail(result.error().error);
    }
    // An EXEC error is reported as the first refused command's text when there was one, which says
    // more than the abort itself.
    if (result->type == Reply::Type::Error) return fail(queue_error ? *queue_error : Error(result->str));
    // A nil EXEC result means a watched key changed and nothing ran.
    if (result->is_nil()) return fail(Error::of(ErrorId::TransactionFailed));
    if (result->type != Reply::Type::Array) return fail(unexpected_reply({"EXEC"}));
    // A command that failed while running inside EXEC fails the whole call with its error, even
    // though the others were applied.
    for (const Reply& r : result->elements) {
      if (r.type == Reply::Type::Error) return fail(Error(r.str));
    }
    return std::move(result->elements);
  }

  bool exec_sent() const { return exec_sent_; }
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  Connection& conn_;
  bool exec_sent_ = false;
  std::optional<Failure> failure_;  // the failure of a read before EXEC
};

class PooledClient final : public Client {
 public:
  // pool_ receives pointers to options_ and to the context in tls_; both are declared before
  // pool_, so they are built first and outlive it.
  PooledClient(ClientOptions options, SslCtx tls)
      : options_(std::move(options)),
        tls_(std::move(tls)),
        pool_(ConnectSpec{&options_, tls_.get()}, options_.pool_size, options_.pool_timeout, options_.idle_timeout) {}

  Result<Reply> command(const Args& args) override {
    return with_retries<Reply>(
        [&]() -> Attempt<Reply> {
          Attempt<std::unique_ptr<Connection>> c = pool_.take();
          if (!c) return std::unexpected(c.error());
          // The lease holds the connection for this attempt only; each retry takes a connection
          // again.
          const Lease lease(pool_, std::move(*c));
          return lease->round_trip(args, lease->reply_deadline());
        },
        true, {});
  }

  Result<void> watch(const Args& keys, const std::function<Result<void>(Transaction&)>& fn) override {
    Args watch_command{"WATCH"};
    watch_command.insert(watch_command.end(), keys.begin(), keys.end());
    Result<Done> r = with_retries<Done>(
        [&]() -> Attempt<Done> {
          Attempt<std::unique_ptr<Connection>> c = pool_.take();
          if (!c) return std::unexpected(c.error());
          const Lease lease(pool_, std::move(*c));
          Attempt<Reply> watched = lease->round_trip(watch_command, lease->reply_deadline());
          if (!watched) return std::unexpected(watched.error());
          // fn runs on the same connection that sent WATCH, which is needed for the watch to cover
          // its reads and EXEC.
          WatchingTransaction tx(*lease);
          Result<void> out = fn(tx);
          // EXEC ends the watch by itself; otherwise it is released here. If
          // that fails, the connection is closed, which ends it as well.
          if (!tx.exec_sent() && lease->usable()) (void)lease->round_trip(Args{"UNWATCH"}, lease->reply_deadline());
          if (out) return Done{};
          // A failed read before EXEC passes its own Failure to with_retries, so the whole
          // attempt, from WATCH on, may run again.
          if (!tx.exec_sent() && tx.failure()) return std::unexpected(*tx.failure());
          // Errors from fn itself and from EXEC are marked Fault::Final.
          return std::unexpected(Failure{Fault::Final, out.error()});
        },
        true, {});
    if (!r) return fail(r.error());
    return {};
  }

  Result<std::string> blocking_pop(std::string_view key, std::stop_token stop) override {
    // A timeout of "0" makes BRPOP wait without limit for an item.
    const Args args{"BRPOP", std::string(key), "0"};
    // Shares the connection in use with the stop callback; the mutex orders setting and clearing
    // conn against interrupt().
    struct Cut {
      std::mutex mutex;
      Connection* conn = nullptr;
      bool stopped = false;
    } cut;
    // If stop was already requested, the callback runs here at once and sets stopped, and
    // with_retries then returns before any attempt.
    const std::stop_callback on_stop(stop, [&] {
      std::lock_guard lock(cut.mutex);
      cut.stopped = true;
      if (cut.conn != nullptr) cut.conn->interrupt();
    });
    return with_retries<std::string>(
        [&]() -> Attempt<std::string> {
          Attempt<std::unique_ptr<Connection>> c = pool_.take();
          if (!c) return std::unexpected(c.error());
          const Lease lease(pool_, std::move(*c));
          {
            std::lock_guard lock(cut.mutex);
            // Catches a stop that came after the connection was taken but before conn was set,
            // which interrupt() could not have reached.
            if (cut.stopped) return failure(Fault::Stopped, "redis: stopped");
            cut.conn = &*lease;
          }
          Attempt<Reply> r = lease->round_trip(args, std::nullopt);  // no reply time-out: it waits for an item
          {
            std::lock_guard lock(cut.mutex);
            // Cleared before the lease hands the connection back, so a late stop cannot interrupt
            // a connection that is no longer this call's.
            cut.conn = nullptr;
          }
          if (!r) return std::unexpected(r.error());
          // BRPOP answers with the pair [list key, item]; element 1 is the item.
          if (r->type != Reply::Type::Array || r->elements.size() != 2) {
            return std::unexpected(Failure{Fault::Final, unexpected_reply(args)});
          }
          return std::move(r->elements[1].str);
        },
        false, stop);
  }

  std::unique_ptr<Subscription> subscribe(std::string_view channel) override {
    // Does not take from pool_; the subscription gets only the same connection settings.
    return start_subscription(ConnectSpec{&options_, tls_.get()}, std::string(channel));
  }

  const ClientOptions& options() const override { return options_; }

 private:
  // Runs attempt until it succeeds or fails in a way that is not sent again,
  // at most 1 + max_retries times, waiting retry_backoff() before each retry.
  template <typename T>
  Result<T> with_retries(const std::function<Attempt<T>()>& attempt, bool retry_timeouts, std::stop_token stop) {
    Failure last{Fault::Final, Error()};
    // With max_retries 2 there are at most three attempts, with waits before the second and the
    // third.
    for (int n = 0; n <= options_.max_retries; ++n) {
      if (n > 0) wait_before_retry(n, stop);
      if (stop.stop_requested()) return fail("redis: stopped");
      Attempt<T> r = attempt();
      if (r) return std::move(*r);
      last = std::move(r.error());
      // Checked again after a failure, so a BRPOP cut by interrupt() reports "redis: stopped" and
      // not the connection error it caused.
      if (stop.stop_requested()) return fail("redis: stopped");
      if (!should_retry(last, retry_timeouts)) break;
    }
    return fail(std::move(last.error));
  }

  void wait_before_retry(int n, std::stop_token stop) {
    const std::chrono::nanoseconds wait = retry_backoff(n, options_.min_backoff, options_.max_backoff);
    if (options_.retry_sleep) {
      // A configured retry_sleep takes over the wait and ignores stop.
      options_.retry_sleep(wait);
      return;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so this returns after wait or as soon as stop is requested; with
    // an empty stop token it is a plain sleep.
    cv.wait_for(lock, stop, wait, [] { return false; });
  }

  const ClientOptions options_;
  const SslCtx tls_;
  Pool pool_;
};

template <typename T>
Result<T> typed(Result<Reply> r, const Args& args, Reply::Type type) {
  if (!r) return fail(r.error());
  // Nil is checked before the type, so a missing key gives RedisNil and not an unexpected-reply
  // error.
  if (r->is_nil()) return fail(Error::of(ErrorId::RedisNil));
  if (r->type != type) return fail(unexpected_reply(args));
  if constexpr (std::is_same_v<T, std::string>) {
    return std::move(r->str);
  } else if constexpr (std::is_same_v<T, long long>) {
    return r->integer;
  } else {
    return {};
  }
}

std::mt19937_64& random_engine() {
  // One engine per thread, so concurrent retries share no generator and need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

std::chrono::nanoseconds retry_backoff(int n, std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  // A min of zero or below means no wait at all: retries follow each other at once.
  if (min <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // min * 2^n random spread on top of min; past 2^40 it is far beyond any max.
  const long long spread = n >= 40 || min.count() > (LLONG_MAX >> n) ? LLONG_MAX : min.count() << n;
  // With min 8 ms and n 2 the spread is 32 ms, so the wait falls in [8 ms, 40 ms) before max caps
  // it.
  std::uniform_int_distribution<long long> pick(0, spread - 1);
  const std::chrono::nanoseconds wait =
      min + std::chrono::nanoseconds(std::min(pick(random_engine()), LLONG_MAX - min.count()));
  return std::min(wait, max);
}

Result<std::string> Client::get(std::string_view key) {
  const Args args{"GET", std::string(key)};
  return typed<std::string>(command(args), args, Reply::Type::String);
}

Result<std::string> Client::hget(std::string_view key, std::string_view field) {
  const Args args{"HGET", std::string(key), std::string(field)};
  return typed<std::string>(command(args), args, Reply::Type::String);
}

Result<void> Client::set(std::string_view key, std::string_view value) {
  const Args args{"SET", std::string(key), std::string(value)};
  return typed<void>(command(args), args, Reply::Type::Status);
}

Result<void> Client::hset(std::string_view key, std::string_view field, std::string_view value) {
  const Args args{"HSET", std::string(key), std::string(field), std::string(value)};
  // HSET answers with the number of new fields, so Integer is the expected type; the count itself
  // is dropped.
  return typed<void>(command(args), args, Reply::Type::Integer);
}

Result<void> Client::del(std::string_view key) {
  const Args args{"DEL", std::string(key)};
  return typed<void>(command(args), args, Reply::Type::Integer);
}

Result<long long> Client::lpush(std::string_view key, std::string_view value) {
  const Args args{"LPUSH", std::string(key), std::string(value)};
  return typed<long long>(command(args), args, Reply::Type::Integer);
}

Result<long long> Client::publish(std::string_view channel, std::string_view message) {
  const Args args{"PUBLISH", std::string(channel), std::string(message)};
  return typed<long long>(command(args), args, Reply::Type::Integer);
}

Result<long long> Client::sadd(std::string_view key, std::string_view member) {
  const Args args{"SADD", std::string(key), std::string(member)};
  return typed<long long>(command(args), args, Reply::Type::Integer);
}

Result<bool> Client::sismember(std::string_view key, std::string_view member) {
  const Args args{"SISMEMBER", std::string(key), std::string(member)};
  Result<long long> r = typed<long long>(command(args), args, Reply::Type::Integer);
  if (!r) return fail(r.error());
  // SISMEMBER answers 1 or 0; anything other than 1 counts as not a member.
  return *r == 1;
}

Result<void> Client::ping() {
  const Args args{"PING"};
  return typed<void>(command(args), args, Reply::Type::Status);
}

Result<std::unique_ptr<Client>> make_client(ClientOptions options) {
  SslCtx tls;
  if (options.tls) {
    Result<SslCtx> ctx = make_tls_context();
    if (!ctx) return fail(ctx.error());
    tls = std::move(*ctx);
  }
  // A pool size of 0 or below becomes 10 per hardware thread: 8 threads give 80, and an unknown
  // count of 0 is taken as 1, giving 10.
  if (options.pool_size <= 0)
    options.pool_size = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::make_unique<PooledClient>(std::move(options), std::move(tls));
}

}  // namespace orvalen::redis
