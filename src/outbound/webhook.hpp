#pragma once
// Status-change webhooks: after a website's record changed or the website was
// deleted, the record is posted to the customer's URL (option "webhook") in
// the background, with a few retries. The outcome goes only to the log.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "store/website.hpp"

namespace orvalen {

struct WebhookOptions {
  using Clock = std::chrono::steady_clock;

  // The page named in the User-Agent text.
  std::string info_url = default_info_url();
  // The whole delivery, counted from the moment the body is encoded.
  std::chrono::milliseconds overall_limit{std::chrono::hours(1)};
  // The wait after the first failed attempt; it doubles after each further one.
  std::chrono::milliseconds first_wait{std::chrono::seconds(1)};
  // Per attempt: TCP connect, TLS handshake, the answer's headers after the
  // request was sent, and the whole exchange (redirects included).
  std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds tls_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds header_limit{std::chrono::seconds(20)};
  std::chrono::milliseconds exchange_limit{std::chrono::seconds(30)};
  // CA bundle the endpoint's certificate is verified against; empty: the
  // system's.
  std::string ca_file;
  // The clock of the deadline and the waits between attempts (the exchange
  // itself always runs on real time).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::time_point)> sleep_until = [](Clock::time_point t) { std::this_thread::sleep_until(t); };

  // WEBHOOK_INFO_URL from the process's settings.
  static std::string default_info_url();
};

enum class WebhookOutcome {
  Delivered,  // a status from 200 to 299
  Rejected,   // a status from 400 to 499: retrying would not help
  Failed,     // anything else: worth another attempt
};

// The body of a webhook call: the record's JSON form with the certificate's
// private key written as an empty text, so that no key travels to a
// customer's URL (possibly over plain HTTP); the shape stays as stored.
std::string webhook_body(const Website& website);

// One attempt: POSTs body to url with "X-Retry" set to attempt, follows
// redirects (307 and 308 repeat the POST, 301, 302 and 303 continue with a
// GET without body, at most nine), and gives up at deadline (on options.now's
// clock) or at the attempt's own limits. Logs the attempt's lines.
WebhookOutcome attemptWebhookCall(WebhookOptions::Clock::time_point deadline, const std::string& url,
                                  const std::string& body, const std::string& domain, int attempt,
                                  const WebhookOptions& options = {});

// The whole delivery of website to its webhook: up to five attempts with
// waits of 1, 2, 4 and 8 seconds between them, within one hour. Returns at
// once, without a line, when the website has no webhook.
void callWebhookOnWebsiteStatusChange(const Website& website, const WebhookOptions& options = {});

// Runs callWebhookOnWebsiteStatusChange on a detached thread of its own,
// which owns the record and the options; returns at once.
void startWebhookCall(Website website, WebhookOptions options = {});

}  // namespace orvalen
