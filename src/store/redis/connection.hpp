#pragma once
// One connection to the Redis server (TCP, optionally TLS through OpenSSL
// memory BIOs so that every byte goes through our own non-blocking socket
// calls and their time limits), with hiredis formatting the commands and
// parsing the replies. Internal to the client.

#include <openssl/ssl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/redis/client.hpp"

namespace orvalen::redis {

using Clock = std::chrono::steady_clock;
// A moment by which an operation must be done; nullopt: no limit.
using Deadline = std::optional<Clock::time_point>;

// Why an attempt failed, which decides whether the command is sent again.
enum class Fault {
  Reply,           // the server's error reply to the command: ends at once (unless retryable_reply())
  Network,         // refused, reset, closed, unresolvable: sent again
  ReplyTimeout,    // no reply in time: sent again, except for the blocking pop
  ConnectTimeout,  // ends at once
  PoolTimeout,     // no free pooled connection in time: sent again
  Final,           // TLS verification, protocol, configuration or the caller's own failure: ends at once
  Stopped,         // the caller asked to stop
};

struct Failure {
  Fault fault;
  Error error;
};

template <typename T>
using Attempt = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(Fault fault, std::string text) {
  return std::unexpected<Failure>(Failure{fault, Error(std::move(text))});
}

// True for the server's answers that say "try again later".
bool retryable_reply(std::string_view text);

// Whether a failed attempt is sent again; reply time-outs only when
// retry_timeouts (false for the blocking pop).
bool should_retry(const Failure& f, bool retry_timeouts);

struct Endpoint {
  std::string host;  // without brackets
  std::string port;
};

// "host:port" or "[v6]:port".
Attempt<Endpoint> parse_endpoint(std::string_view address);

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A client context: TLS 1.2 at least, the system's trusted roots (OpenSSL
// honours SSL_CERT_FILE and SSL_CERT_DIR), peer verification on.
Result<SslCtx> make_tls_context();

// Everything needed to open a connection; both pointers outlive it.
struct ConnectSpec {
  const ClientOptions* options = nullptr;  // address, credentials, database, time limits
  SSL_CTX* tls = nullptr;                  // null: plain TCP
};

class Connection {
 public:
  // Connects (up to options.connect_tries tries), makes the TLS handshake,
  // then AUTH and SELECT as configured.
  static Attempt<std::unique_ptr<Connection>> open(const ConnectSpec& spec);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes the commands in one go, then reads one reply per command. An
  // error reply fails the exchange, but only after all replies are read, so
  // the connection stays in step. Any other failure leaves it unusable.
  Attempt<std::vector<Reply>> round_trip(const std::vector<Args>& commands, Deadline read_deadline);
  Attempt<Reply> round_trip(const Args& command, Deadline read_deadline);

  // Writes the commands in one go (within the write time-out); a failure
  // leaves the connection unusable.
  Attempt<void> send(const std::vector<Args>& commands);
  // The next reply; error replies come back as replies of type Error. A
  // time-out (ReplyTimeout) leaves the connection usable, for callers that
  // expect no reply (a quiet subscription); other failures do not.
  Attempt<Reply> receive(Deadline deadline);

  // The read deadline of an ordinary command, from now.
  Deadline reply_deadline() const;

  // False once an exchange failed: the connection may be out of step with
  // the server, so it is closed rather than reused.
  bool usable() const { return usable_; }
  void discard() { usable_ = false; }

  // For a pooled connection about to be reused: false when the server closed
  // it or sent something unasked meanwhile.
  bool still_open() const;

  // Cuts the connection from another thread; the owner's current and later
  // reads and writes fail.
  void interrupt();

  Clock::time_point last_used;

 private:
  struct Impl;
  Connection(int fd, std::string where, const ClientOptions& options);
  Attempt<void> handshake(SSL_CTX* tls, const std::string& host, Deadline deadline);
  Attempt<void> initialise();
  Attempt<void> write_all(std::string_view bytes, Deadline deadline);
  Attempt<void> fill(Deadline deadline, Fault on_timeout);  // more bytes for the reply parser
  Attempt<void> tls_pump_in(Deadline deadline, Fault on_timeout);
  Attempt<void> tls_flush(Deadline deadline, Fault on_timeout);
  Attempt<std::size_t> raw_read(char* buf, std::size_t len, Deadline deadline, Fault on_timeout);
  Attempt<void> raw_write(std::string_view bytes, Deadline deadline, Fault on_timeout);
  Attempt<void> wait_fd(short events, Deadline deadline, std::string_view what, Fault on_timeout);

  std::unique_ptr<Impl> impl_;
  int fd_;
  std::string where_;  // the peer's address, for messages
  const ClientOptions& options_;
  bool usable_ = true;
};

}  // namespace orvalen::redis
