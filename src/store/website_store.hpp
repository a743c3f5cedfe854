#pragma once
// Loading and the versioned save of website records.

#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "store/redis/client.hpp"
#include "store/website.hpp"

namespace orvalen {

inline constexpr std::string_view kWebsiteKeyPrefix = "ic:domain:";
inline constexpr std::string_view kWebsiteQueue = "website_queue";

// "ic:domain:" + domain.
std::string website_key(std::string_view domain);

// The stored record of domain: GET, the decoding rule, then a record paused by
// its owner counts as online for the lifecycle (IntState "paused" becomes
// "online"; Status stays as stored). A missing key is "redis: nil".
Result<Website> Load(std::string_view name, redis::Client& client);

// Writes ws with its Version plus one and queues its domain on
// "website_queue", both in one transaction, unless the stored record is newer
// than the one ws was loaded from (then nothing is written or queued, and the
// save still succeeds). Tries 10 times while other writers change the key,
// pausing 5 ms after each conflict, then fails with "redis: transaction
// failed". ws itself is never changed.
Result<void> Save(const Website& ws, redis::Client& client);

}  // namespace orvalen
