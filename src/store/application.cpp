/*
 * Puts the application's storage and messaging on one shared Redis client. Plain and hash reads
 * and writes pass straight through to the client. Website records are loaded and saved by Load and
 * Save, and each domain's error text lives under its own key. ForEachWebsite walks the keys
 * matching the website pattern with SCAN, decoding each record in turn. The subscribe and queue
 * helpers block in loops that end only when their stop token or the subscription ends them.
 */
#include "store/application.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "store/localdb.hpp"
#include "store/website_store.hpp"

namespace orvalen {
namespace {

constexpr std::string_view kErrorKeyPrefix = "ic:error:domain:";
constexpr std::string_view kWebsitePattern = "ic:domain:*";

// For example, error_key("a.test") returns "ic:error:domain:a.test".
std::string error_key(std::string_view domain) {
  std::string key(kErrorKeyPrefix);
  key.append(domain);
  return key;
}

// True when a failed GET says something about the one key rather than the
// store: the key is gone, or it holds another Redis type.
bool record_fault(const Error& e) {
  return e.is(ErrorId::RedisNil) || e.text().starts_with("WRONGTYPE ");
}

}  // namespace

Application::Application(std::shared_ptr<redis::Client> client) : client_(std::move(client)) {}

// A failed connection returns the client's error; on success the client pointer is moved into the
// Application.
Result<Application> Application::open(redis::ClientOptions options) {
  Result<std::shared_ptr<redis::Client>> client = connect_redis(std::move(options));
  if (!client) return fail(client.error());
  return Application(std::move(*client));
}

Result<std::string> Application::GetDatabaseValue(std::string_view key) const {
  return client_->get(key);
}

Result<std::string> Application::GetDatabaseValue(std::string_view key, std::string_view field) const {
  return client_->hget(key, field);
}

Result<void> Application::SetDatabaseValue(std::string_view key, std::string_view value) const {
  return client_->set(key, value);
}

Result<void> Application::SetDatabaseValue(std::string_view key, std::string_view field, std::string_view value) const {
  return client_->hset(key, field, value);
}

Result<void> Application::DelDatabaseValue(std::string_view key) const {
  return client_->del(key);
}

Result<Website> Application::GetWebsite(std::string_view domain) const {
  return Load(domain, *client_);
}

Result<void> Application::SaveWebsite(Website ws) const {
  return Save(ws, *client_);
}

// Empty text deletes the key rather than storing an empty string.
Result<void> Application::SetWebsiteError(std::string_view domain, std::string_view text) const {
  if (text.empty()) return client_->del(error_key(domain));
  return client_->set(error_key(domain), text);
}

Result<std::string> Application::GetWebsiteError(std::string_view domain) const {
  return client_->get(error_key(domain));
}

// By default the walk fails on the first record that cannot be read or decoded.
Result<void> Application::ForEachWebsite(const std::function<void(Website)>& fn) const {
  return ForEachWebsite(fn, WalkMode::StopAtUnreadable);
}

// The cursor starts at "0", and the loop ends when the server hands back "0" again. That is why
// this is a do-while: the first batch must run before the test. Redis SCAN may return the same key
// more than once, so fn can see a website twice.
Result<void> Application::ForEachWebsite(const std::function<void(Website)>& fn, WalkMode mode) const {
  const bool skip = mode == WalkMode::SkipUnreadable;
  std::string cursor = "0";
  do {
    const redis::Args scan{"SCAN", cursor, "MATCH", std::string(kWebsitePattern)};
    Result<redis::Reply> batch = client_->command(scan);
    if (!batch) return fail(batch.error());
    // The reply must have the shape [next cursor, [keys...]]; any other shape aborts the walk.
    if (batch->type != redis::Reply::Type::Array || batch->elements.size() != 2 ||
        batch->elements[1].type != redis::Reply::Type::Array) {
      return fail("redis: unexpected reply to SCAN");
    }
    cursor = batch->elements[0].str;
    for (const redis::Reply& key : batch->elements[1].elements) {
      Result<std::string> text = client_->get(key.str);
      // In skip mode, only faults tied to this one key are passed over, such as a key deleted
      // since the scan or a key of another type. Connection errors still end the walk.
      if (!text) {
        if (skip && record_fault(text.error())) {
          log::printf("Skipping website record {}, {}", key.str, text.error().text());
          continue;
        }
        return fail(text.error());
      }
      Result<Website> ws = decode_website(*text);
      // Decode failures are skipped in skip mode whatever their cause.
      if (!ws) {
        if (!skip) return fail(ws.error());
        log::printf("Skipping website record {}, {}", key.str, ws.error().text());
        continue;
      }
      // fn runs synchronously between the GETs, so a slow callback also slows the scan.
      fn(std::move(*ws));
    }
  } while (cursor != "0");
  return {};
}

Result<std::string> Application::GetAPIKey() const {
  return client_->hget("settings", "api-key");
}

void Application::Subscribe(std::string_view channel, const std::function<void(const std::string&)>& fn) const {
  Subscribe(channel, fn, std::stop_token{});
}

// The subscription lives for the whole loop, which runs until next returns no message.
void Application::Subscribe(std::string_view channel, const std::function<void(const std::string&)>& fn,
                            std::stop_token stop) const {
  const std::unique_ptr<redis::Subscription> subscription = client_->subscribe(channel);
  while (std::optional<std::string> message = subscription->next(stop)) fn(*message);
}

// Publish errors are only logged, so callers cannot tell whether the message was sent.
void Application::Broadcast(std::string_view channel, std::string_view message) const {
  if (Result<long long> r = client_->publish(channel, message); !r) {
    log::printf("Unable to publish message: {}", r.error().text());
  }
}

void Application::QueueSubscribe(std::string_view queue, const std::function<void(const std::string&)>& fn) const {
  QueueSubscribe(queue, fn, std::stop_token{});
  std::abort();  // a token that is never stopped: the loop does not end
}

void Application::QueueSubscribe(std::string_view queue, const std::function<void(const std::string&)>& fn,
                                 std::stop_token stop) const {
  // The stop token is checked before each pop. A failed pop is logged and retried at once, with no
  // delay. A failure caused by stopping is not logged.
  while (!stop.stop_requested()) {
    Result<std::string> item = client_->blocking_pop(queue, stop);
    if (item) {
      fn(*item);
    } else if (!stop.stop_requested()) {
      log::printf("{}: {}, reconnecting...", server_address(), item.error().text());
    }
  }
}

Result<void> Application::QueuePush(std::string_view queue, std::string_view item) const {
  // The list length returned by LPUSH is dropped; only success or failure reaches the caller.
  Result<long long> r = client_->lpush(queue, item);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace orvalen
