/*
 * Loads website records and saves them with optimistic concurrency. Each save attempt runs inside
 * client.watch on the record's key: it reads the stored version, then either drops the save or
 * writes the record with its version raised and queues the domain in one transaction. Save tries
 * again only on TransactionFailed.
 */
#include "store/website_store.hpp"

#include <thread>

namespace orvalen {
namespace {

constexpr int kSaveAttempts = 10;
constexpr std::chrono::milliseconds kConflictPause{5};

// One optimistic attempt on a watching connection.
Result<void> save_attempt(const Website& ws, const std::string& key, redis::Transaction& tx) {
  Result<redis::Reply> stored = tx.command({"GET", key});
  if (!stored) return fail(stored.error());
  // A missing key counts as version 0, so the first save of a new record is never dropped.
  const std::uint64_t stored_ver = stored->is_nil() ? 0 : stored_version(stored->str);
  // A save prepared from an older copy than the stored one is dropped; a
  // record with version 0 is always written.
  if (ws.Version != 0 && stored_ver > ws.Version) return {};
  Website next = ws;
  next.Version = ws.Version + 1;
  Result<std::vector<redis::Reply>> done =
      tx.exec({{"SET", key, next.MarshalJSON()}, {"LPUSH", std::string(kWebsiteQueue), ws.Name}});
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

std::string website_key(std::string_view domain) {
  std::string key(kWebsiteKeyPrefix);
  key.append(domain);
  return key;
}

Result<Website> Load(std::string_view name, redis::Client& client) {
  Result<std::string> text = client.get(website_key(name));
  if (!text) return fail(text.error());
  Result<Website> ws = decode_website(*text);
  if (!ws) return fail(ws.error());
  if (ws->IntState == "paused") ws->IntState = "online";
  return ws;
}

Result<void> Save(const Website& ws, redis::Client& client) {
  const std::string key = website_key(ws.Name);
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    Result<void> r = client.watch({key}, [&](redis::Transaction& tx) { return save_attempt(ws, key, tx); });
    // Success or any other error ends the loop at once.
    if (r || !r.error().is(ErrorId::TransactionFailed)) return r;
    std::this_thread::sleep_for(kConflictPause);
  }
  return fail(Error::of(ErrorId::TransactionFailed));
}

}  // namespace orvalen
