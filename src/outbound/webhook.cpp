#include "outbound/webhook.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/curl.hpp"
#include "base/gofmt.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "outbound/customer_http.hpp"

namespace orvalen {
namespace {

using Clock = WebhookOptions::Clock;
using std::chrono::milliseconds;

constexpr int kAttempts = 5;
constexpr int kMaxRedirects = 9;

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The scheme that starts url by the rules of RFC 3986 (letters, then also
// digits, "+", "-" and "."; then ":"), or nothing for a reference without
// one. An error when url starts with ":".
Result<std::optional<std::string>> scheme_of(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return lowered(url.substr(0, i));
    }
    break;
  }
  return std::nullopt;
}

// Why url can't be made into a request, or nothing. Only http and https URLs
// are taken apart here; any other scheme, and a URL without one, fails when
// the request is sent.
std::optional<Error> request_error(const std::string& url) {
  const auto scheme = scheme_of(url);
  if (!scheme) return Error("parse " + gofmt::quote(url) + ": " + scheme.error().text());
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  const curl::Url parsed(curl_url());
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Error("parse " + gofmt::quote(url) + ": " + curl_url_strerror(rc));
  return std::nullopt;
}

// The answer of one request, as far as it is read: its status line and
// headers, never its body.
struct Answer {
  long status = 0;
  bool headers_complete = false;
  std::string location;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& a = *static_cast<Answer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    a.status = blank == std::string_view::npos ? 0 : std::strtol(line.data() + blank + 1, nullptr, 10);
    a.headers_complete = false;
    a.location.clear();
  } else if (trim(line).empty()) {
    if (a.status >= 200) a.headers_complete = true;  // not an interim 1xx
  } else if (lowered(line.substr(0, 9)) == "location:") {
    a.location = trim(line.substr(9));
  }
  return size * count;
}

std::size_t refuse_body(char*, std::size_t, std::size_t, void*) {
  return 0;
}

// The sockets a transfer opened, so that the TCP connect can be told apart
// from the TLS handshake: libcurl reports no connect time until both are done.
struct Sockets {
  std::vector<curl_socket_t> fds;

  bool any_connected() const {
    return std::any_of(fds.begin(), fds.end(), [](curl_socket_t fd) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    });
  }
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  // Close-on-exec: the controller runs commands while deliveries are on the way.
  const curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Sockets*>(user)->fds.push_back(fd);
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  auto& fds = static_cast<Sockets*>(user)->fds;
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
  return ::close(fd);
}

// The limits of one exchange on the real clock.
struct Limits {
  Clock::time_point end;  // of the whole exchange
  bool end_is_deadline;   // the delivery's deadline comes before the exchange limit
  const WebhookOptions& options;
};

// One request and its answer's headers, with the attempt's time limits
// watched phase by phase: the transfer runs on a multi handle so that this
// thread looks at the clock between socket events.
Result<Answer> request(const std::string& url, bool post, const std::string& body, const curl::Slist& headers,
                       const std::string& agent, const Limits& limits) {
  const WebhookOptions& o = limits.options;
  const bool tls = lowered(url.substr(0, 6)) == "https:";
  Answer answer;
  Sockets sockets;  // outlives the handles, which close their sockets through it
  char errbuf[CURL_ERROR_SIZE] = "";
  const curl::Easy easy = customer_http_handle(url, agent, errbuf);
  CURL* c = easy.get();
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  // Backstops only: the loop below ends each phase on time with its own text.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((o.connect_limit + o.tls_limit).count() + 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.exchange_limit.count() + 1000));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, refuse_body);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &sockets);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &sockets);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const curl_off_t body_size = post ? static_cast<curl_off_t>(body.size()) : 0;

  const curl::Multi multi(curl_multi_init());
  CURLM* m = multi.get();
  curl_multi_add_handle(m, c);
  struct Detach {
    CURLM* m;
    CURL* c;
    ~Detach() { curl_multi_remove_handle(m, c); }
  } detach{m, c};

  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> connected, sent;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    // The status is known: the body is never read.
    if (answer.headers_complete) return answer;
    if (running == 0) {
      int queued = 0;
      const CURLMsg* msg = curl_multi_info_read(m, &queued);
      const CURLcode rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_GOT_NOTHING;
      return fail(curl::error(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc, errbuf));
    }

    const Clock::time_point now = Clock::now();
    if (now >= limits.end)
      return fail(limits.end_is_deadline ? "context deadline exceeded"
                                         : "timeout: no answer within " + gofmt::duration(o.exchange_limit));
    if (!connected && sockets.any_connected()) connected = now;
    curl_off_t handshaken = 0, uploaded = 0;
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    Clock::time_point phase_end = limits.end;
    if (!connected) {
      phase_end = start + o.connect_limit;
      if (now >= phase_end) return fail("dial timeout: no connection within " + gofmt::duration(o.connect_limit));
    } else if (tls && handshaken == 0) {
      phase_end = *connected + o.tls_limit;
      if (now >= phase_end) return fail("TLS handshake timeout");
    } else if (uploaded >= body_size) {
      if (!sent) sent = now;
      phase_end = *sent + o.header_limit;
      if (now >= phase_end) return fail("timeout awaiting response headers");
    }
    const auto wait = std::clamp(std::chrono::ceil<milliseconds>(std::min(phase_end, limits.end) - now),
                                 milliseconds(1), milliseconds(1000));
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends the POST and follows redirects; returns the last answer's status, or
// the transport failure.
Result<long> send(const std::string& url, const std::string& body, int attempt, Clock::time_point deadline,
                  const WebhookOptions& o) {
  const auto left = deadline - o.now();
  if (left <= Clock::duration::zero()) return fail("context deadline exceeded");
  const Limits limits{Clock::now() + std::min<Clock::duration>(left, o.exchange_limit), left < o.exchange_limit, o};

  curl::Slist headers;
  curl::append(headers, "Content-Type: application/json");
  curl::append(headers, "X-Retry: " + std::to_string(attempt));
  curl::append(headers, "Expect:");  // the body goes at once, never after a 100 Continue
  const std::string agent = "Mozilla/5.0 (compatible; Orvalen/1.5; +" + o.info_url + ")";

  std::string target = url;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    const auto scheme = scheme_of(target);
    const std::string name = scheme && *scheme ? **scheme : "";
    if (name != "http" && name != "https") return fail("unsupported protocol scheme " + gofmt::quote(name));
    const Result<Answer> answer = request(target, post, body, headers, agent, limits);
    if (!answer) return fail(answer.error());
    // A redirect without a target is an answer like any other.
    if (!is_redirect(answer->status) || answer->location.empty()) return answer->status;
    if (redirects == kMaxRedirects) return fail("stopped after " + std::to_string(kMaxRedirects + 1) + " redirects");

    const curl::Url next(curl_url());
    curl_url_set(next.get(), CURLUPART_URL, target.c_str(), 0);
    if (const CURLUcode rc =
            curl_url_set(next.get(), CURLUPART_URL, answer->location.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
      return fail("failed to parse Location header " + gofmt::quote(answer->location) + ": " + curl_url_strerror(rc));
    char* resolved = nullptr;
    curl_url_get(next.get(), CURLUPART_URL, &resolved, 0);
    target = resolved != nullptr ? resolved : "";
    curl_free(resolved);
    // 307 and 308 repeat the request as it was; the others go on with a GET.
    if (answer->status != 307 && answer->status != 308) post = false;
  }
}

}  // namespace

std::string WebhookOptions::default_info_url() {
  return settings().webhook_info_url;
}

std::string webhook_body(const Website& website) {
  if (!website.Certificate || website.Certificate->Private.empty()) return website.MarshalJSON();
  Website sent = website;
  sent.Certificate->Private.clear();
  return sent.MarshalJSON();
}

WebhookOutcome attemptWebhookCall(Clock::time_point deadline, const std::string& url, const std::string& body,
                                  const std::string& domain, int attempt, const WebhookOptions& options) {
  if (const auto err = request_error(url)) {
    log::printf("Failed to create webhook request for {} (attempt {}): {}", domain, attempt, err->text());
    return WebhookOutcome::Failed;
  }
  const Result<long> status = send(url, body, attempt, deadline, options);
  if (!status) {
    log::printf("Failed to send webhook for {} (attempt {}): {}", domain, attempt, status.error().text());
    return WebhookOutcome::Failed;
  }
  if (*status >= 200 && *status <= 299) {
    log::printf("Webhook for {} succeeded (attempt {}), status: {}", domain, attempt, *status);
    return WebhookOutcome::Delivered;
  }
  log::printf("Webhook for {} failed (attempt {}), status: {}", domain, attempt, *status);
  if (*status >= 400 && *status <= 499) {
    log::printf("Webhook for {} received client error {}, not retrying", domain, *status);
    return WebhookOutcome::Rejected;
  }
  return WebhookOutcome::Failed;
}

void callWebhookOnWebsiteStatusChange(const Website& website, const WebhookOptions& options) {
  const std::string url = website.option("webhook");
  if (url.empty()) return;
  log::printf("Calling webhook {} for {}", url, website.Name);
  const std::string body = webhook_body(website);
  const Clock::time_point deadline = options.now() + options.overall_limit;
  const std::string limit = gofmt::duration(options.overall_limit);

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (options.now() >= deadline) {
      log::printf("Webhook retry timeout exceeded for {} after {}", website.Name, limit);
      return;
    }
    switch (attemptWebhookCall(deadline, url, body, website.Name, attempt, options)) {
      case WebhookOutcome::Delivered:
        log::printf("Webhook successfully called for {} on attempt {}", website.Name, attempt);
        return;
      case WebhookOutcome::Rejected: return;
      case WebhookOutcome::Failed: break;
    }
    if (attempt == kAttempts) break;
    const milliseconds wait = options.first_wait * (1 << (attempt - 1));
    log::printf("Webhook attempt {} failed for {}, retrying in {}", attempt, website.Name, gofmt::duration(wait));
    const Clock::time_point wake = options.now() + wait;
    if (deadline < wake) {
      options.sleep_until(deadline);
      log::printf("Webhook retry timeout exceeded for {}", website.Name);
      return;
    }
    options.sleep_until(wake);
  }
  log::printf("Webhook failed for {} after {} attempts within {}", website.Name, kAttempts, limit);
}

void startWebhookCall(Website website, WebhookOptions options) {
  std::thread([website = std::move(website), options = std::move(options)] {
    callWebhookOnWebsiteStatusChange(website, options);
  }).detach();
}

}  // namespace orvalen
