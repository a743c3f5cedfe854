#pragma once
// The process's one Redis client, built from the REDIS_* settings, proven
// with PING and never closed.

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "store/redis/client.hpp"

namespace orvalen {

// REDIS_DATABASE: empty is 0; otherwise the whole text a base-10 integer with
// an optional sign. Fails with "invalid REDIS_DATABASE value %q: %w".
Result<long long> parse_database(std::string_view text);

// Client options from the REDIS_* settings, the rest at the client's defaults.
Result<redis::ClientOptions> redis_options(const Settings& s);

// Makes a client and sends PING (with the client's retries). Fails with
// "failed to connect to Redis: %w".
Result<std::shared_ptr<redis::Client>> connect_redis(redis::ClientOptions options);

// redis_options() then connect_redis().
Result<std::shared_ptr<redis::Client>> initLocalDB(const Settings& s);

// The shared client. The first call builds it from settings() under a
// once-only guard; every later call returns it without contacting the server.
// A failure ends the process with status 2 and the error's text on standard
// error, so no caller ever gets an unusable client.
std::shared_ptr<redis::Client> DBWithContext();

}  // namespace orvalen
