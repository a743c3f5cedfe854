/*
 * Opens and drives one Redis connection: it resolves the address, dials each resolved address over
 * a non-blocking socket, optionally runs a TLS handshake, then sends AUTH and SELECT before the
 * connection is handed out. Commands are formatted by hiredis into one pipelined buffer, and
 * replies are parsed by a per-connection hiredis reader that is fed from the socket under explicit
 * deadlines. For TLS, OpenSSL works only on two memory BIOs, and this code moves the bytes between
 * them and the socket itself, so the same poll-based deadlines apply. Every socket, resolver,
 * OpenSSL and hiredis failure becomes a Failure whose Fault is what should_retry judges. The
 * usable_ flag marks a connection whose byte stream can no longer be trusted to line up with its
 * commands, and still_open reports such a connection as closed.
 */
#include "store/redis/connection.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace orvalen::redis {
namespace {

// ---------------------------------------------------------------------------
// RAII for the C handles.

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct AddrinfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
struct CommandDeleter {
  void operator()(char* c) const { redisFreeCommand(c); }
};

// Owns a descriptor and closes it on destruction unless release() has handed it on, so each early
// continue in dial_once closes the socket it gave up on.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------
// The one translator of socket, resolver, OpenSSL and hiredis failures.

std::string system_text(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

Failure from_errno(std::string_view what, std::string_view where, int err) {
  return {Fault::Network, Error(fmt::format("{} {}: {}", what, where, system_text(err)))};
}

Failure from_resolver(std::string_view host, int rc) {
  // EAI_SYSTEM means the real cause is in errno rather than in a resolver code.
  const std::string text = rc == EAI_SYSTEM ? system_text(errno) : ::gai_strerror(rc);
  return {Fault::Network, Error(fmt::format("resolve {}: {}", host, text))};
}

// The caller picks the Fault, so one text serves a connect time-out, which is final, and a reply
// time-out, which is retried only when the caller allows it.
Failure timed_out(std::string_view what, std::string_view where, Fault fault) {
  return {fault, Error(fmt::format("{} {}: i/o timeout", what, where))};
}

Failure closed_by_peer(std::string_view where) {
  return {Fault::Network, Error(fmt::format("read from {}: connection closed by the server", where))};
}

// The current OpenSSL failure of ssl after an operation returned rc.
Failure from_tls(SSL* ssl, int rc, std::string_view where) {
  // The order matters. A clean TLS close counts as a closed connection and is retried. A failed
  // certificate check is final, and it is tested before the error queue, which it may leave empty.
  // An empty queue after a failure means the stream ended early, which is a network fault.
  // Anything else OpenSSL reports is final.
  const int kind = SSL_get_error(ssl, rc);
  if (kind == SSL_ERROR_ZERO_RETURN) return closed_by_peer(where);
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return {Fault::Final, Error(fmt::format("TLS handshake with {}: certificate verify failed: {}", where,
                                            X509_verify_cert_error_string(verify)))};
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {Fault::Network, Error(fmt::format("TLS with {}: unexpected end of stream", where))};
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return {Fault::Final, Error(fmt::format("TLS with {}: {}", where, buf))};
}

Failure from_reader(const redisReader* r) {
  return {Fault::Final, Error(fmt::format("redis: protocol error: {}", r->errstr))};
}

Failure from_error_reply(const Reply& r) {
  return {Fault::Reply, Error(r.str)};
}

// Converts recursively and copies str with its length, so binary payloads with zero bytes survive.
// Nil and any type not listed become Nil.
Reply from_hiredis(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STATUS: out.type = Reply::Type::Status; break;
    case REDIS_REPLY_ERROR: out.type = Reply::Type::Error; break;
    case REDIS_REPLY_INTEGER: out.type = Reply::Type::Integer; break;
    case REDIS_REPLY_STRING: out.type = Reply::Type::String; break;
    case REDIS_REPLY_ARRAY: out.type = Reply::Type::Array; break;
    default: out.type = Reply::Type::Nil; break;
  }
  if (r.str != nullptr) out.str.assign(r.str, r.len);
  out.integer = r.integer;
  out.elements.reserve(r.elements);
  for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(from_hiredis(*r.element[i]));
  return out;
}

// ---------------------------------------------------------------------------

bool is_ip_literal(const std::string& host) {
  // Sized for the larger IPv6 address so that both inet_pton calls fit.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string numeric_address(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  // IPv6 hosts are bracketed so the text reads like the addresses parse_endpoint accepts, for
  // example "[::1]:6379".
  return sa->sa_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Gives -1 for no deadline, which makes poll wait without limit. A passed deadline gives 0, so
// poll returns at once and reports a time-out, and the value is capped at 2^30 ms to fit poll's
// int. For example, 1500 ms left gives 1500.
int remaining_ms(Deadline deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

struct Dialled {
  int fd;
  std::string where;
};

// One try: every address of the host in turn until one accepts.
Attempt<Dialled> dial_once(const Endpoint& ep, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // AF_UNSPEC returns both IPv4 and IPv6 addresses. An empty host passes null, which with no
  // AI_PASSIVE resolves to the loopback address.
  const int rc = ::getaddrinfo(ep.host.empty() ? nullptr : ep.host.c_str(), ep.port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(from_resolver(ep.host, rc));
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);

  // One deadline covers every address of this try. A time-out on one address ends the try at once
  // instead of moving on to the next address.
  const Deadline deadline = Clock::now() + timeout;
  // Stays the result only when the resolver returned no address at all.
  Failure last{Fault::Network, Error(fmt::format("resolve {}: no address", ep.host))};
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const std::string where = numeric_address(ai->ai_addr, ai->ai_addrlen);
    // Non-blocking, so connect and every later read and write can be bounded by poll.
    Socket s(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
      last = from_errno("connect to", where, errno);
      continue;
    }
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      // EINPROGRESS means the connect is under way: wait until the socket is writable, then read
      // SO_ERROR for the outcome.
      if (errno != EINPROGRESS) {
        last = from_errno("connect to", where, errno);
        continue;
      }
      pollfd p{s.get(), POLLOUT, 0};
      int n;
      // The empty loop only repeats poll after a signal interrupts it.
      while ((n = ::poll(&p, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
      }
      if (n == 0) return std::unexpected(timed_out("connect to", where, Fault::ConnectTimeout));
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (n < 0 || err != 0) {
        last = from_errno("connect to", where, n < 0 ? errno : err);
        continue;
      }
    }
    // TCP_NODELAY sends small command writes without waiting to coalesce them, and keepalive lets
    // the kernel notice a silent dead peer.
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // release() keeps Socket's destructor from closing the descriptor that is now returned.
    return Dialled{s.release(), where};
  }
  return std::unexpected(last);
}

// Up to options.connect_tries tries, options.connect_try_pause apart. Only
// network failures are tried again; a connect time-out ends at once.
Attempt<Dialled> dial(const Endpoint& ep, const ClientOptions& options) {
  // At least one try even when connect_tries is zero or less. With 5 tries and a 100 ms pause, a
  // server that keeps refusing costs four pauses. Resolver failures are Network faults too, so
  // they are retried here.
  const int tries = std::max(1, options.connect_tries);
  for (int t = 1;; ++t) {
    Attempt<Dialled> d = dial_once(ep, options.connect_timeout);
    if (d || d.error().fault != Fault::Network || t == tries) return d;
    std::this_thread::sleep_for(options.connect_try_pause);
  }
}

}  // namespace

bool retryable_reply(std::string_view text) {
  // Each prefix ends in a space so only the whole error code matches, and "LOADINGX ..." does not.
  static constexpr std::string_view prefixes[] = {"LOADING ",     "READONLY ",   "MASTERDOWN ",
                                                  "CLUSTERDOWN ", "NOREPLICAS ", "TRYAGAIN "};
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return text == "ERR max number of clients reached";
}

// Maps each Fault to the client's retry rule. A reply time-out is retried only when the caller
// asks, because the blocking pop's wait must not repeat.
bool should_retry(const Failure& f, bool retry_timeouts) {
  switch (f.fault) {
    case Fault::Network:
    case Fault::PoolTimeout: return true;
    case Fault::ReplyTimeout: return retry_timeouts;
    case Fault::Reply: return retryable_reply(f.error.text());
    case Fault::ConnectTimeout:
    case Fault::Final:
    case Fault::Stopped: return false;
  }
  return false;
}

// "[::1]:6379" gives host "::1" and port "6379", and "localhost:6379" splits at its last colon. An
// unbracketed "::1:6379" is rejected for having too many colons. ":6379" gives an empty host,
// which dial_once resolves to loopback. Characters in the port are not checked here.
Attempt<Endpoint> parse_endpoint(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return failure(Fault::Final, fmt::format("address {}: {}", address, why));
  };
  Endpoint ep;
  std::string_view rest;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    ep.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return bad("missing port in address");
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    ep.host = address.substr(0, colon);
    if (ep.host.find(':') != std::string::npos) return bad("too many colons in address");
    // rest keeps the colon in both branches, and the substr(1) below strips it.
    rest = address.substr(colon);
  }
  ep.port = rest.substr(1);
  if (ep.port.empty()) return bad("missing port in address");
  return ep;
}

Result<SslCtx> make_tls_context() {
  // Peer verification is turned on with no callback, so a certificate that fails the check or the
  // host match fails the handshake itself. The default verify paths are the system's trusted
  // roots.
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return fail(fmt::format("TLS set-up: {}", buf));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The reader keeps partial replies between fill calls. The two memory BIOs mean OpenSSL never
// touches the socket, so all waiting happens in wait_fd. buf is the scratch space for decrypted or
// plain reads.
struct Connection::Impl {
  std::unique_ptr<redisReader, ReaderDeleter> reader{redisReaderCreate()};
  std::unique_ptr<SSL, SslDeleter> ssl;  // null for plain TCP
  BIO* in = nullptr;                     // owned by ssl: bytes from the socket
  BIO* out = nullptr;                    // owned by ssl: bytes for the socket
  char buf[16 * 1024];
};

Connection::Connection(int fd, std::string where, const ClientOptions& options)
    : last_used(Clock::now()), impl_(std::make_unique<Impl>()), fd_(fd), where_(std::move(where)), options_(options) {}

Connection::~Connection() {
  ::close(fd_);
}

// The steps run in order: parse, dial, TLS handshake, then AUTH and SELECT. A failure at any later
// step destroys c, which closes the dialled socket. The handshake gets its own connect_timeout,
// separate from the one used while dialling.
Attempt<std::unique_ptr<Connection>> Connection::open(const ConnectSpec& spec) {
  const ClientOptions& options = *spec.options;
  Attempt<Endpoint> ep = parse_endpoint(options.address);
  if (!ep) return std::unexpected(ep.error());
  Attempt<Dialled> d = dial(*ep, options);
  if (!d) return std::unexpected(d.error());
  std::unique_ptr<Connection> c(new Connection(d->fd, d->where, options));
  if (!c->impl_->reader) return failure(Fault::Final, "redis: out of memory");
  if (spec.tls != nullptr) {
    Attempt<void> h = c->handshake(spec.tls, ep->host, Clock::now() + options.connect_timeout);
    if (!h) return std::unexpected(h.error());
  }
  Attempt<void> init = c->initialise();
  if (!init) return std::unexpected(init.error());
  return c;
}

// The BIOs are freed here only before SSL_set_bio, and after that call ssl owns them. BIO_free
// accepts null, so a partial allocation is freed correctly.
Attempt<void> Connection::handshake(SSL_CTX* tls, const std::string& host, Deadline deadline) {
  Impl& im = *impl_;
  im.ssl.reset(SSL_new(tls));
  im.in = BIO_new(BIO_s_mem());
  im.out = BIO_new(BIO_s_mem());
  if (!im.ssl || im.in == nullptr || im.out == nullptr) {
    BIO_free(im.in);
    BIO_free(im.out);
    im.in = im.out = nullptr;
    return failure(Fault::Final, "TLS set-up: out of memory");
  }
  BIO_set_mem_eof_return(im.in, -1);  // an empty input buffer means "wait for more", not end of stream
  SSL_set_bio(im.ssl.get(), im.in, im.out);
  SSL_set_connect_state(im.ssl.get());
  // An IP host is checked against the certificate's IP entries and sends no SNI, since SNI carries
  // names only. A name host sends SNI and is checked against the certificate's names.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(im.ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(im.ssl.get(), host.c_str());
    SSL_set1_host(im.ssl.get(), host.c_str());
  }
  // Each step first flushes whatever OpenSSL queued, even on success, because the client's last
  // handshake message may still be waiting. It reads from the socket only when OpenSSL asks for
  // more input.
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(im.ssl.get());
    Attempt<void> flushed = tls_flush(deadline, Fault::ConnectTimeout);
    if (!flushed) return flushed;
    if (rc == 1) return {};
    if (SSL_get_error(im.ssl.get(), rc) != SSL_ERROR_WANT_READ)
      return std::unexpected(from_tls(im.ssl.get(), rc, where_));
    Attempt<void> more = tls_pump_in(deadline, Fault::ConnectTimeout);
    if (!more) return more;
  }
}

// AUTH and SELECT are pipelined in one round trip. A rejected password comes back as a Reply fault
// and is retried only if its text is one of the retryable answers. With a password and no user,
// the command is AUTH default <password>.
Attempt<void> Connection::initialise() {
  std::vector<Args> commands;
  if (!options_.password.empty()) {
    commands.push_back({"AUTH", options_.user.empty() ? "default" : options_.user, options_.password});
  }
  if (options_.database > 0) commands.push_back({"SELECT", std::to_string(options_.database)});
  if (commands.empty()) return {};
  Attempt<std::vector<Reply>> r = round_trip(commands, reply_deadline());
  if (!r) return std::unexpected(r.error());
  return {};
}

Deadline Connection::reply_deadline() const {
  return Clock::now() + options_.read_timeout;
}

// All commands are written in one go as a pipeline. A formatting failure happens before any byte
// is sent, so the connection stays usable. A failed write may have left part of a command on the
// wire, so the connection is marked unusable.
Attempt<void> Connection::send(const std::vector<Args>& commands) {
  std::string bytes;
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const Args& args : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    char* raw = nullptr;
    // Passing explicit lengths keeps arguments binary-safe.
    const int n = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), argv.data(), lens.data());
    const std::unique_ptr<char, CommandDeleter> formatted(raw);
    if (n < 0) return failure(Fault::Final, "redis: can't format command");
    bytes.append(raw, static_cast<std::size_t>(n));
  }
  Attempt<void> w = write_all(bytes, Clock::now() + options_.write_timeout);
  if (!w) usable_ = false;
  return w;
}

// Parses what is already buffered before reading more, because earlier fills may already hold the
// replies to later pipelined commands. A reader error leaves the parser state broken, and a read
// failure other than a time-out means the stream is gone.
Attempt<Reply> Connection::receive(Deadline deadline) {
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(impl_->reader.get(), &raw) != REDIS_OK) {
      usable_ = false;
      return std::unexpected(from_reader(impl_->reader.get()));
    }
    if (raw != nullptr) {
      const std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(raw));
      return from_hiredis(*reply);
    }
    Attempt<void> more = fill(deadline, Fault::ReplyTimeout);
    if (!more) {
      if (more.error().fault != Fault::ReplyTimeout) usable_ = false;
      return std::unexpected(more.error());
    }
  }
}

Attempt<std::vector<Reply>> Connection::round_trip(const std::vector<Args>& commands, Deadline read_deadline) {
  Attempt<void> sent = send(commands);
  if (!sent) return std::unexpected(sent.error());
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  // Reads one reply per command even when an early one is an error reply, so no reply is left in
  // the stream to answer a later command.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Attempt<Reply> r = receive(read_deadline);
    if (!r) {
      usable_ = false;  // a late reply would answer the next command
      return std::unexpected(r.error());
    }
    replies.push_back(std::move(*r));
  }
  // Only the first error reply is returned. For example, if AUTH and SELECT both fail, the caller
  // sees AUTH's error.
  for (const Reply& r : replies) {
    if (r.type == Reply::Type::Error) return std::unexpected(from_error_reply(r));
  }
  return replies;
}

Attempt<Reply> Connection::round_trip(const Args& command, Deadline read_deadline) {
  Attempt<std::vector<Reply>> r = round_trip(std::vector<Args>{command}, read_deadline);
  if (!r) return std::unexpected(r.error());
  // front() exists because one command always yields exactly one reply on success.
  return std::move(r->front());
}

// A connection at rest must have nothing to read. Buffered TLS data, unsolicited bytes or an end
// of stream (recv returning 0) all count as not open, and only "would block" counts as open.
bool Connection::still_open() const {
  if (!usable_) return false;
  if (impl_->ssl && (SSL_pending(impl_->ssl.get()) > 0 || BIO_ctrl_pending(impl_->in) > 0)) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// shutdown rather than close: a thread blocked on this socket sees end of stream and returns,
// while the descriptor stays valid until the destructor closes it.
void Connection::interrupt() {
  ::shutdown(fd_, SHUT_RDWR);
}

// With memory BIOs, SSL_write only encrypts into the output BIO, and tls_flush sends the result.
// WANT_READ means OpenSSL needs input from the peer first. Each chunk is capped at 2^30 bytes
// because SSL_write takes an int length. Write time-outs are reported as reply time-outs.
Attempt<void> Connection::write_all(std::string_view bytes, Deadline deadline) {
  if (!impl_->ssl) return raw_write(bytes, deadline, Fault::ReplyTimeout);
  SSL* ssl = impl_->ssl.get();
  while (!bytes.empty()) {
    ERR_clear_error();
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return std::unexpected(from_tls(ssl, n, where_));
    Attempt<void> flushed = tls_flush(deadline, Fault::ReplyTimeout);
    if (!flushed) return flushed;
    Attempt<void> more = tls_pump_in(deadline, Fault::ReplyTimeout);
    if (!more) return more;
  }
  return tls_flush(deadline, Fault::ReplyTimeout);
}

// Feeds at least one chunk of new bytes to the reader. Under TLS, pumped bytes may hold only part
// of a record, so SSL_read can ask for input again and the loop reads more.
Attempt<void> Connection::fill(Deadline deadline, Fault on_timeout) {
  Impl& im = *impl_;
  if (!im.ssl) {
    Attempt<std::size_t> n = raw_read(im.buf, sizeof im.buf, deadline, on_timeout);
    if (!n) return std::unexpected(n.error());
    redisReaderFeed(im.reader.get(), im.buf, *n);
    return {};
  }
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(im.ssl.get(), im.buf, sizeof im.buf);
    if (n > 0) {
      redisReaderFeed(im.reader.get(), im.buf, static_cast<std::size_t>(n));
      return {};
    }
    if (SSL_get_error(im.ssl.get(), n) != SSL_ERROR_WANT_READ)
      return std::unexpected(from_tls(im.ssl.get(), n, where_));
    Attempt<void> flushed = tls_flush(deadline, on_timeout);  // TLS may have answered something itself
    if (!flushed) return flushed;
    Attempt<void> more = tls_pump_in(deadline, on_timeout);
    if (!more) return more;
  }
}

// Moves raw socket bytes into the input BIO, where a short BIO_write can only mean an allocation
// failure.
Attempt<void> Connection::tls_pump_in(Deadline deadline, Fault on_timeout) {
  char buf[16 * 1024];
  Attempt<std::size_t> n = raw_read(buf, sizeof buf, deadline, on_timeout);
  if (!n) return std::unexpected(n.error());
  if (BIO_write(impl_->in, buf, static_cast<int>(*n)) != static_cast<int>(*n)) {
    return failure(Fault::Final, "TLS set-up: out of memory");
  }
  return {};
}

// Drains everything OpenSSL has encrypted to the socket under the same deadline.
Attempt<void> Connection::tls_flush(Deadline deadline, Fault on_timeout) {
  char buf[16 * 1024];
  while (BIO_ctrl_pending(impl_->out) > 0) {
    const int n = BIO_read(impl_->out, buf, sizeof buf);
    if (n <= 0) break;
    Attempt<void> w = raw_write(std::string_view(buf, static_cast<std::size_t>(n)), deadline, on_timeout);
    if (!w) return w;
  }
  return {};
}

// recv returning 0 means the server closed the connection, which is a network fault and is
// retried. With no deadline, the wait for data has no limit.
Attempt<std::size_t> Connection::raw_read(char* buf, std::size_t len, Deadline deadline, Fault on_timeout) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(closed_by_peer(where_));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(from_errno("read from", where_, errno));
    Attempt<void> ready = wait_fd(POLLIN, deadline, "read from", on_timeout);
    if (!ready) return std::unexpected(ready.error());
  }
}

Attempt<void> Connection::raw_write(std::string_view bytes, Deadline deadline, Fault on_timeout) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(from_errno("write to", where_, errno));
    Attempt<void> ready = wait_fd(POLLOUT, deadline, "write to", on_timeout);
    if (!ready) return ready;
  }
  return {};
}

// Recomputes the time left on every loop, so an interrupted poll never stretches the deadline.
Attempt<void> Connection::wait_fd(short events, Deadline deadline, std::string_view what, Fault on_timeout) {
  pollfd p{fd_, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return {};  // ready, or an error the next call reports
    if (n == 0) return std::unexpected(timed_out(what, where_, on_timeout));
    if (errno != EINTR) return std::unexpected(from_errno(what, where_, errno));
  }
}

}  // namespace orvalen::redis
