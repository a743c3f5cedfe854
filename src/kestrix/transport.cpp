/*
 * Sends one HTTP exchange through libcurl and follows redirects itself instead of leaving that to
 * curl. Each hop borrows an easy handle from the pool in Shared and sets it up from the options
 * and the current method, URL and headers. The callbacks fill a Hop with the status, the first
 * Location and Content-Type, and the body, while on_progress enforces separate TCP and TLS limits.
 * A followed redirect rewrites the method, headers and referer before the next hop; the final
 * answer becomes an HttpExchange with a trace. Shared's share handle is guarded by one mutex per
 * data kind, and its pooled handles must be freed before the share.
 */
#include "kestrix/transport.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <thread>

#include "base/curl.hpp"
#include "base/gofmt.hpp"

namespace orvalen::kestrix {
namespace {

using Clock = std::chrono::steady_clock;

// Used both as the TCP keep-alive idle time and as the probe interval, in seconds.
constexpr long kKeepAliveSeconds = 30;
// A pooled connection idle for longer than this is not reused (CURLOPT_MAXAGE_CONN).
constexpr long kIdleConnectionSeconds = 90;
constexpr int kMaxRequests = 10;  // the first request and nine redirects

// These are the only statuses that are followed, and only with a non-empty Location; 300 and 304
// count as answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Casting to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header lines from curl end in CR LF, so only the right end drops those characters as well.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "Post", "Get", "Delete": how a failed exchange names its method.
std::string method_word(std::string_view method) {
  // For example, "POST" gives "Post", as in the start of an error text.
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// What one request of an exchange saw, filled in by curl's callbacks.
struct Hop {
  // Copied from the request; a body growing past it stops the transfer in on_body.
  std::size_t body_limit = 0;
  bool https = false;
  // When this hop began, which is where the TCP connect limit is measured from.
  Clock::time_point start;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds handshake_timeout{0};

  // The answer's head; reset at every status line (1xx answers come first).
  int status = 0;
  bool head_done = false;
  bool has_location = false;
  std::string location;
  std::string content_type;

  // The body of the answer that is not followed.
  bool discard_body = false;
  std::string body;
  bool over_limit = false;

  // Connection progress, to hold the TCP connect and the TLS handshake to
  // limits of their own.
  std::vector<curl_socket_t> sockets;
  bool tcp_open = false;
  Clock::time_point tcp_open_at;
  bool connection_ready = false;
  // Set by on_progress when it aborts; perform reports this text instead of curl's.
  std::optional<std::string> abort_reason;

  // An exception caught inside a callback; perform rethrows it once curl_easy_perform returns, so
  // it never unwinds through curl's C frames.
  std::exception_ptr exception;
};

// curl calls this once for each header line, status line and blank line included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  try {
    const std::string_view line = trim(std::string_view(data, n));
    // A new status line starts a new head, so a 1xx head and its fields do not leak into the final
    // answer.
    if (line.starts_with("HTTP/")) {
      hop->status = 0;
      hop->head_done = false;
      hop->has_location = false;
      hop->location.clear();
      hop->content_type.clear();
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        // Reads the digits after the first space, so "HTTP/1.1 302 Found" gives 302 and a line
        // with no code gives 0.
        for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          hop->status = hop->status * 10 + (line[i] - '0');
        }
      }
    } else if (line.empty()) {
      // The blank line that ends a 1xx head is skipped, so head_done marks only a final answer.
      if (hop->status >= 200) {
        hop->head_done = true;
        // The body of a redirect that will be followed is dropped, so it takes none of the body
        // limit.
        hop->discard_body = is_redirect(hop->status) && hop->has_location && !hop->location.empty();
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      // Only the first Location and the first Content-Type are kept; repeats are ignored.
      if (name == "location" && !hop->has_location) {
        hop->has_location = true;
        hop->location = std::string(value);
      } else if (name == "content-type" && hop->content_type.empty()) {
        hop->content_type = std::string(value);
      }
    }
  } catch (...) {
    hop->exception = std::current_exception();
    // Returning fewer bytes than curl passed makes curl abort the transfer.
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop->discard_body) return n;
  // Checked before appending: with a limit of 10, 8 bytes kept and a 3-byte chunk, the transfer
  // stops, while a body of exactly 10 bytes is kept.
  if (hop->body.size() + n > hop->body_limit) {
    hop->over_limit = true;
    return 0;  // ends the transfer: a longer body is not kept
  }
  try {
    hop->body.append(data, n);
  } catch (...) {
    hop->exception = std::current_exception();
    return 0;
  }
  return n;
}

// Records each socket opened for a connection (CURLSOCKTYPE_IPCXN), so on_progress can tell when
// one of them has connected.
int on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* hop = static_cast<Hop*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    try {
      hop->sockets.push_back(fd);
    } catch (...) {
      hop->exception = std::current_exception();
      return CURL_SOCKOPT_ERROR;
    }
  }
  return CURL_SOCKOPT_OK;
}

// curl calls this once the connection is set up, before it sends the request; after that
// on_progress stops checking the connect limits.
int on_connection_ready(void* user, char*, char*, int, int) {
  static_cast<Hop*>(user)->connection_ready = true;
  return CURL_PREREQFUNC_OK;
}

// Holds opening a connection and its TLS handshake to their own limits
// (curl's connect limit covers both together).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer. The limits are only as fine as curl's calls to this
  // function.
  auto* hop = static_cast<Hop*>(user);
  if (hop->connection_ready) return 0;
  const Clock::time_point now = Clock::now();
  if (!hop->tcp_open) {
    for (const curl_socket_t fd : hop->sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      // getpeername succeeds only on a connected socket; that moment starts the TLS handshake
      // clock.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        hop->tcp_open = true;
        hop->tcp_open_at = now;
        break;
      }
    }
  }
  // No socket has connected within connect_timeout of the hop's start.
  if (!hop->tcp_open && now - hop->start > hop->connect_timeout) {
    hop->abort_reason = "dial tcp: i/o timeout";
    return 1;
  }
  // Only https hops have a handshake limit; a plain connection that is open just waits for the
  // prerequest callback.
  if (hop->tcp_open && hop->https && now - hop->tcp_open_at > hop->handshake_timeout) {
    hop->abort_reason = "net/http: TLS handshake timeout";
    return 1;
  }
  return 0;
}

std::string host_of(const std::string& url) {
  curl::Url u(curl_url());
  char* host = nullptr;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "";
  std::string out = lower(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[') out = out.substr(1, out.size() - 2);
  return out;
}

// True when host is parent or one of its subdomains.
bool is_domain_or_subdomain(const std::string& host, const std::string& parent) {
  if (host == parent) return true;
  // A host with ':' or '%' (an IPv6 literal or zone) matches only exactly, never as a subdomain.
  if (host.find_first_of(":%") != std::string::npos) return false;
  // With parent "b.c", "a.b.c" matches because the character before the suffix is '.', while
  // "ab.c" does not.
  return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

// Setting the base and then the Location on one CURLU resolves a relative Location against the
// base; CURLU_URLENCODE percent-encodes characters such as spaces.
Result<std::string> resolve(const std::string& base, const std::string& location) {
  curl::Url u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return fail(fmt::format("failed to parse Location header {}", gofmt::quote(location)));
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) {
    return fail(fmt::format("failed to parse Location header {}", gofmt::quote(location)));
  }
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// curl gives times in microseconds; this formats them as a duration text.
std::string ms(curl_off_t us) {
  return gofmt::duration(std::chrono::microseconds(us));
}

// curl's times are cumulative from the start of the request, so each phase is a difference,
// clamped to 0 when a phase was skipped (a reused connection reports no connect or TLS time).
std::string trace_of(CURL* h) {
  curl_off_t dns = 0, tcp = 0, tls = 0, pre = 0, first = 0, total = 0;
  long connects = 0;
  long port = 0;
  char* ip = nullptr;
  curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &dns);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls);
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &first);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  // IPv6 addresses are bracketed, giving "[::1]:443"; an unknown address is printed as "-".
  const std::string remote = ip == nullptr || *ip == '\0' ? ""
                             : std::string_view(ip).find(':') != std::string_view::npos
                                 ? fmt::format("[{}]:{}", ip, port)
                                 : fmt::format("{}:{}", ip, port);
  // IsConnReused is true when curl opened no new connection for this request.
  return fmt::format(
      "DNSLookup={} TCPConnTime={} TLSHandshake={} ServerTime={} TotalTime={} IsConnReused={} RemoteAddr={} "
      "RequestAttempt=1",
      ms(dns), ms(tcp > dns ? tcp - dns : 0), ms(tls > tcp ? tls - tcp : 0), ms(first > pre ? first - pre : 0),
      ms(total), connects == 0 ? "true" : "false", remote.empty() ? "-" : remote);
}

}  // namespace

struct Transport::Shared {
  TransportOptions options;
  curl::Share share;
  // One mutex for each curl_lock_data kind, indexed by the value curl passes to lock and unlock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  // Idle handles keep their open connections until they are borrowed again.
  std::vector<curl::Easy> idle;
  std::size_t max_idle = 2;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // curl_easy_reset clears the options of a pooled handle but keeps its live connections, so a
  // borrowed handle can reuse them.
  curl::Easy borrow() {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        curl::Easy h = std::move(idle.back());
        idle.pop_back();
        // curl_easy_reset drops the handle's list of cookie files without
        // freeing it; clearing it first frees it (the shared cookies stay).
        curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, nullptr);
        curl_easy_reset(h.get());
        return h;
      }
    }
    // When the pool is empty a new handle is made; nothing limits how many are in use at once.
    return curl::make_easy();
  }

  void give_back(curl::Easy h) {
    std::lock_guard guard(pool_mutex);
    // A handle returned to a full pool is destroyed together with its connections.
    if (idle.size() < max_idle) idle.push_back(std::move(h));
  }
};

Transport::Transport(TransportOptions options) : shared_(std::make_unique<Shared>()) {
  // Global initialisation has to come before any share or easy handle is created.
  curl::global_init();
  shared_->options = std::move(options);
  // Connections to the one service host: one more than the processors.
  shared_->max_idle = std::max(1u, std::thread::hardware_concurrency()) + 1;
  shared_->share.reset(curl_share_init());
  CURLSH* sh = shared_->share.get();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // lock and unlock get Shared through this pointer to find the mutex array.
  curl_share_setopt(sh, CURLSHOPT_USERDATA, shared_.get());
  // Connections are not shared this way: curl's shared connection cache is
  // not safe across threads. The pool of easy handles keeps them instead.
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
}

Transport::~Transport() {
  shared_->idle.clear();  // easy handles go before the share they use
}

HttpExchange Transport::perform(const HttpRequest& request) const {
  const TransportOptions& opt = shared_->options;
  // The overall timeout is measured from here across all hops.
  const Clock::time_point start = Clock::now();
  // Authorization and Cookie headers are stripped on redirects that leave this host and its
  // subdomains.
  const std::string first_host = host_of(request.url);

  // Working copies that redirects rewrite; the request itself stays unchanged for error texts.
  std::string method = request.method;
  std::string url = request.url;
  std::optional<std::string> body = request.body;
  std::vector<std::string> headers = request.headers;
  std::string referer;

  HttpExchange out;
  const auto failed = [&](std::string reason) {
    out = HttpExchange{};
    out.failure = Error(fmt::format("{} {}: {}", method_word(request.method), gofmt::quote(url), reason));
    out.total = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    return out;
  };

  // requests counts the hops of this exchange, starting at 1.
  for (int requests = 1;; ++requests) {
    long remaining_ms = 0;
    if (opt.timeout.count() > 0) {
      // Each hop gets only what is left of the overall limit, and an exhausted limit fails before
      // the next hop starts.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + opt.timeout - Clock::now());
      if (left.count() <= 0) return failed("context deadline exceeded (Client.Timeout exceeded)");
      remaining_ms = static_cast<long>(left.count());
    }

    curl::Easy easy = shared_->borrow();
    CURL* h = easy.get();
    Hop hop;
    hop.body_limit = request.body_limit;
    // Worked out from the current hop's URL, so a redirect from https to http drops the handshake
    // limit.
    hop.https = lower(url).starts_with("https:");
    hop.start = Clock::now();
    hop.connect_timeout = opt.connect_timeout;
    hop.handshake_timeout = opt.handshake_timeout;
    // curl writes its detailed error message here; curl::error uses it with rc.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl::Slist header_list;
    for (const std::string& line : headers) curl::append(header_list, line);
    // A header with an empty value stops curl from sending "Expect: 100-continue" with request
    // bodies.
    curl::append(header_list, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Cookies live in the share's store, in memory only.
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share.get());
    // An empty file name switches on the cookie engine without reading a file.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    // Needed when several threads run transfers with timeouts, so curl does not use signals.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Redirects are followed by this loop, not by curl.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Uses HTTP/2 over TLS only; plain http hops use HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // curl decodes gzip before on_body sees the data, so body_limit applies to the decoded size.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    // curl's connect limit covers TCP and TLS together, so it is set to the sum (30 s + 10 s = 40
    // s by default) as a backstop to on_progress.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((opt.connect_timeout + opt.handshake_timeout).count()));
    // Without an overall limit, no transfer time-out is set at all.
    if (remaining_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms);
    if (!referer.empty()) curl_easy_setopt(h, CURLOPT_REFERER, referer.c_str());
    if (!opt.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, opt.unix_socket.c_str());

    // With CURL_BLOB_NOCOPY curl reads the PEM texts in opt.tls in place instead of copying them.
    curl_blob ca{}, cert{}, key{};
    if (opt.tls) {
      ca = {const_cast<char*>(opt.tls->ca_pem.data()), opt.tls->ca_pem.size(), CURL_BLOB_NOCOPY};
      cert = {const_cast<char*>(opt.tls->cert_pem.data()), opt.tls->cert_pem.size(), CURL_BLOB_NOCOPY};
      key = {const_cast<char*>(opt.tls->key_pem.data()), opt.tls->key_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the system's roots are not trusted then
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }

    // POST with a body uses POSTFIELDS, which makes curl send a POST; any other method, or a POST
    // without a body, is sent as a custom request.
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST" && body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      // POSTFIELDS does not copy, so the body has to stay in this loop's optional until
      // curl_easy_perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      }
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &on_socket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &hop);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connection_ready);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
    // Without this, curl never calls the xferinfo callback, and the TCP and TLS limits would not
    // apply.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);

    const CURLcode rc = curl_easy_perform(h);
    // A rethrown exception leaves the handle out of the pool, since easy is destroyed during
    // unwinding.
    if (hop.exception) std::rethrow_exception(hop.exception);

    // The trace is read before the handle goes back to the pool, where another thread may take it.
    const std::string trace = trace_of(h);
    shared_->give_back(std::move(easy));

    // An error before a final head means no answer; an error after it is recorded as body_error
    // below.
    if (rc != CURLE_OK && !hop.head_done) {
      return failed(hop.abort_reason ? *hop.abort_reason : curl::error(rc, errbuf).text());
    }

    // A redirect is followed only when its transfer completed without error.
    if (rc == CURLE_OK && is_redirect(hop.status) && hop.has_location && !hop.location.empty()) {
      // On the tenth request a further redirect fails instead of being followed.
      if (requests >= kMaxRequests) return failed(fmt::format("stopped after {} redirects", kMaxRequests));
      auto next = resolve(url, hop.location);
      if (!next) return failed(next.error().text());
      // For example, a POST answered by 302 continues as a GET, while a DELETE answered by 302
      // keeps its method; a 303 turns anything but GET or HEAD into a GET.
      const bool to_get = (hop.status == 303 && method != "GET" && method != "HEAD") ||
                          ((hop.status == 301 || hop.status == 302) && method == "POST");
      if (to_get) {
        method = "GET";
        body.reset();
        // Without a body there is nothing for the Content-Type to describe.
        std::erase_if(headers, [](const std::string& line) { return lower(line).starts_with("content-type:"); });
      }
      // Only the caller's header lines are removed; cookies in the share's store still go out by
      // curl's own domain rules.
      if (!is_domain_or_subdomain(host_of(*next), first_host)) {
        std::erase_if(headers, [](const std::string& line) {
          const std::string l = lower(line);
          return l.starts_with("authorization:") || l.starts_with("cookie:");
        });
      }
      // No Referer is sent when going from https to plain http.
      referer = lower(url).starts_with("https:") && !lower(*next).starts_with("https:") ? "" : url;
      url = std::move(*next);
      continue;
    }

    out = HttpExchange{};
    out.answered = true;
    out.status = hop.status;
    out.content_type = hop.content_type;
    out.location = hop.location;
    // over_limit is checked first, so a body cut off at the limit is reported as too large and not
    // as curl's write error.
    if (rc == CURLE_OK) {
      out.body = std::move(hop.body);
    } else if (hop.over_limit) {
      out.body_error = Error(fmt::format("{} {}: response body too large: over {} bytes", method_word(request.method),
                                         gofmt::quote(url), request.body_limit));
    } else {
      out.body_error = Error(
          fmt::format("{} {}: {}", method_word(request.method), gofmt::quote(url), curl::error(rc, errbuf).text()));
    }
    out.total = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    out.trace = trace;
    return out;
  }
}

}  // namespace orvalen::kestrix
