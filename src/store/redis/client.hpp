#pragma once
// The Redis client shared by every thread of the process: pooled connections
// over TCP or TLS, per-command retries with randomised back-off, optimistic
// transactions, the blocking queue pop and self-healing subscriptions.
//
// hiredis only formats commands and parses replies; connections, TLS, time
// limits, the pool and the retries are ours (bookworm's hiredis has no TLS).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvalen::redis {

// One command: its name and arguments, sent as binary-safe bulk strings.
using Args = std::vector<std::string>;

// A parsed server reply. Error replies never appear at the top level (they
// come back as an Error); inside an EXEC or array reply they may.
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;              // Status, Error and String
  long long integer = 0;        // Integer
  std::vector<Reply> elements;  // Array

  bool is_nil() const { return type == Type::Nil; }
};

struct ClientOptions {
  std::string address = "localhost:6379";  // host:port, "[v6]:port" for IPv6 literals
  bool tls = false;                        // TLS 1.2 or later, verified against the system's roots and the host part
  long long database = 0;                  // SELECTed on every new connection when greater than 0
  std::string user;                        // AUTH user; empty: the server's user "default"
  std::string password;                    // empty: no AUTH at all, even with a user

  std::chrono::milliseconds connect_timeout{5000};   // per try to open a connection
  int connect_tries = 5;                             // tries to open one connection
  std::chrono::milliseconds connect_try_pause{100};  // between those tries
  std::chrono::milliseconds read_timeout{3000};      // per reply; the blocking pop waits without limit
  std::chrono::milliseconds write_timeout{3000};

  int pool_size = 0;                                       // 0: ten per available processor
  std::chrono::milliseconds pool_timeout{4000};            // wait for a free pooled connection
  std::chrono::milliseconds idle_timeout{30 * 60 * 1000};  // idle pooled connections are closed after this

  int max_retries = 10;                        // so at most 11 attempts per command
  std::chrono::milliseconds min_backoff{100};  // see retry_backoff()
  std::chrono::milliseconds max_backoff{5000};
  // How the client waits before a retry; empty: sleep on the calling thread
  // (woken early when the caller asks to stop). Tests record or shorten waits.
  std::function<void(std::chrono::nanoseconds)> retry_sleep;

  std::chrono::milliseconds ping_interval{3000};     // a quiet subscription sends PING after this
  std::chrono::milliseconds resubscribe_pause{100};  // between consecutive failed receives (the first retries at once)
  std::size_t message_buffer = 100;                  // messages held between a subscription's connection and its reader
  std::chrono::milliseconds message_drop_after{60 * 1000};  // a message that can't be buffered for this long is dropped
};

// The wait before retry number n (n from 1): random, at least min and below
// min * (1 + 2^n), never more than max.
std::chrono::nanoseconds retry_backoff(int n, std::chrono::nanoseconds min, std::chrono::nanoseconds max);

// The connection of one optimistic transaction, between WATCH and EXEC.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // A command on the watching connection (a read before MULTI). A nil reply
  // is returned as a Nil reply, not as an error.
  virtual Result<Reply> command(const Args& args) = 0;
  // MULTI, the commands, EXEC. A nil EXEC reply (a watched key changed) is
  // the "redis: transaction failed" error; a command's error reply inside
  // EXEC is returned as that command's error.
  virtual Result<std::vector<Reply>> exec(const std::vector<Args>& commands) = 0;
};

// A subscription to one channel on a connection of its own. It stays in
// force across lost connections: it reconnects and subscribes again by itself.
class Subscription {
 public:
  virtual ~Subscription() = default;  // ends the subscription and closes its connection
  // The payload of the next message, in arrival order; nullopt once stop is
  // requested. Confirmations and PING replies are not passed on.
  virtual std::optional<std::string> next(std::stop_token stop) = 0;
};

// Safe to use from all threads at once. Every command follows the retry rule:
// closed connections, network errors other than time-outs, a pool that had
// no free connection, a reply time-out (not for the blocking pop) and the
// server's LOADING, READONLY, MASTERDOWN, CLUSTERDOWN, NOREPLICAS, TRYAGAIN
// and max-clients answers are sent again; a connect time-out, a TLS or
// configuration failure and the server's other error replies end at once.
class Client {
 public:
  virtual ~Client() = default;

  // One command; a server error reply comes back as an Error with the
  // server's own text, a nil reply as a Nil reply.
  virtual Result<Reply> command(const Args& args) = 0;

  // One optimistic transaction attempt on a connection of its own: WATCH keys,
  // then fn with the connection. The watch is released when fn returns,
  // whatever the outcome. fn's error is returned as it is. A network failure
  // before EXEC was sent runs the whole attempt (WATCH and fn) again by the
  // retry rule; once EXEC is on its way nothing is sent again, since it may
  // have been applied.
  virtual Result<void> watch(const Args& keys, const std::function<Result<void>(Transaction&)>& fn) = 0;

  // BRPOP key 0: waits without limit for an item at the tail of the list and
  // returns it. Returns an error when the retries are used up, or when stop
  // is requested (the wait is cut short).
  virtual Result<std::string> blocking_pop(std::string_view key, std::stop_token stop) = 0;

  // Subscribes to channel. Never fails: an unreachable server only delays the
  // subscription until a connection is made. The subscription must end before
  // the client does.
  virtual std::unique_ptr<Subscription> subscribe(std::string_view channel) = 0;

  virtual const ClientOptions& options() const = 0;

  // Typed commands. A missing key or field is the "redis: nil" error.
  Result<std::string> get(std::string_view key);
  Result<std::string> hget(std::string_view key, std::string_view field);
  Result<void> set(std::string_view key, std::string_view value);  // no expiry
  Result<void> hset(std::string_view key, std::string_view field, std::string_view value);
  Result<void> del(std::string_view key);  // a missing key is no error
  Result<long long> lpush(std::string_view key, std::string_view value);
  Result<long long> publish(std::string_view channel, std::string_view message);
  Result<long long> sadd(std::string_view key, std::string_view member);
  Result<bool> sismember(std::string_view key, std::string_view member);
  Result<void> ping();
};

// A client with its pool; no connection is opened until the first command.
// A TLS set-up that can't be made (no trusted roots) fails here.
Result<std::unique_ptr<Client>> make_client(ClientOptions options);

}  // namespace orvalen::redis
