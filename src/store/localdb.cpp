/*
 * Builds the process-wide Redis client. The REDIS_* settings become client options, a client is
 * made and checked with PING, and DBWithContext keeps the first client that succeeds for every
 * later caller.
 */
#include "store/localdb.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "base/fatal.hpp"
#include "base/gofmt.hpp"

namespace orvalen {

Result<long long> parse_database(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  // from_chars takes a leading "-" but not "+"; "+-7" must stay invalid.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  std::string_view why;
  // Out of range is reported as its own reason: "99999999999999999999" names it, while "5x" stops
  // early and gives invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    why = "value out of range";
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    why = "invalid syntax";
  } else {
    return value;
  }
  return fail(fmt::format("invalid REDIS_DATABASE value {}: {}", gofmt::quote(text), why));
}

Result<redis::ClientOptions> redis_options(const Settings& s) {
  Result<long long> database = parse_database(s.redis_database);
  if (!database) return fail(database.error());
  redis::ClientOptions o;
  o.address = s.redis_host.empty() ? kDefaultRedisHost : s.redis_host;
  // Only the exact text "yes" turns TLS on; "YES" or "true" leave it off.
  o.tls = s.redis_ssl == "yes";
  o.database = *database;
  o.user = s.redis_user;
  o.password = s.redis_password;
  return o;
}

Result<std::shared_ptr<redis::Client>> connect_redis(redis::ClientOptions options) {
  Result<std::unique_ptr<redis::Client>> made = redis::make_client(std::move(options));
  if (!made) return fail(Error::wrap("failed to connect to Redis", made.error()));
  std::shared_ptr<redis::Client> client = std::move(*made);
  // PING goes through command(), so it is retried like any other command before connect_redis
  // gives up.
  if (Result<void> pong = client->ping(); !pong) return fail(Error::wrap("failed to connect to Redis", pong.error()));
  return client;
}

Result<std::shared_ptr<redis::Client>> initLocalDB(const Settings& s) {
  Result<redis::ClientOptions> options = redis_options(s);
  if (!options) return fail(options.error());
  return connect_redis(std::move(*options));
}

std::shared_ptr<redis::Client> DBWithContext() {
  // Leaked on purpose: used by every thread until the process ends with _Exit.
  static std::shared_ptr<redis::Client>* shared = nullptr;
  static std::once_flag once;
  // Concurrent first callers wait in call_once until the client exists; fatal_exit sits inside, so
  // shared is set only on success.
  std::call_once(once, [] {
    Result<std::shared_ptr<redis::Client>> client = initLocalDB(settings());
    if (!client) fatal_exit(2, client.error().text());
    shared = new std::shared_ptr<redis::Client>(std::move(*client));
  });
  return *shared;
}

}  // namespace orvalen
