#pragma once
// The one handle through which every job, listener and handler reaches the
// shared state: keys, website records, error texts, the walk over all
// websites, the API key, channels and queues. Made once at start-up and shared
// by all threads; copies share the same client.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/redis/client.hpp"
#include "store/website.hpp"

namespace orvalen {

struct ResolverConfig;

class Application {
 public:
  // A handle on client (the shared client of DBWithContext() in the process).
  explicit Application(std::shared_ptr<redis::Client> client);

  // A handle on a new client made from options and proven with PING, for
  // tests and tools ("failed to connect to Redis: %w" when that fails).
  static Result<Application> open(redis::ClientOptions options);

  // The shared client, for operations kept in other files (cluster
  // membership, say): sadd(), sismember(), command().
  redis::Client& client() const { return *client_; }

  // The server address as configured (REDIS_HOST or "localhost:6379").
  const std::string& server_address() const { return client_->options().address; }

  // Keys. Reads of a missing key or field fail with "redis: nil"; store
  // errors come back unchanged.
  Result<std::string> GetDatabaseValue(std::string_view key) const;                          // GET
  Result<std::string> GetDatabaseValue(std::string_view key, std::string_view field) const;  // HGET
  Result<void> SetDatabaseValue(std::string_view key, std::string_view value) const;         // SET, no expiry
  Result<void> SetDatabaseValue(std::string_view key, std::string_view field, std::string_view value) const;  // HSET
  Result<void> DelDatabaseValue(std::string_view key) const;  // a missing key is no error

  // Website records: Load and Save of website_store.hpp.
  Result<Website> GetWebsite(std::string_view domain) const;
  Result<void> SaveWebsite(Website ws) const;

  // The panel's error text of a website under "ic:error:domain:" + domain;
  // an empty text deletes the key, so it exists exactly while there is one.
  Result<void> SetWebsiteError(std::string_view domain, std::string_view text) const;
  Result<std::string> GetWebsiteError(std::string_view domain) const;

  // Calls fn with every stored website ("ic:domain:*", SCAN order, decoded by
  // the record's rule; "paused" is not turned into "online" here), on this
  // thread, one at a time. Stops at the first failing GET or decoding and
  // returns that error; the callbacks before it are not undone. fn may use
  // the handle itself.
  Result<void> ForEachWebsite(const std::function<void(Website)>& fn) const;

  // What the walk does with a record it can't read.
  enum class WalkMode {
    StopAtUnreadable,  // end the walk with the error, as above
    // Log "Skipping website record <key>, <error>" and go on with the next
    // key when the record fails to decode, holds another Redis type, or was
    // deleted between SCAN and GET ("redis: nil", routine while another node
    // removes a website). Such faults belong to one record, so they must not
    // keep every website after it from being stepped. Other store errors
    // (a lost connection, say) still end the walk and are returned.
    SkipUnreadable,
  };
  Result<void> ForEachWebsite(const std::function<void(Website)>& fn, WalkMode mode) const;

  // HGET "settings" "api-key".
  Result<std::string> GetAPIKey() const;

  // Calls fn with each message of channel, in arrival order, on this thread,
  // for the life of the process. The subscription heals itself after lost
  // connections; messages published meanwhile are lost.
  void Subscribe(std::string_view channel, const std::function<void(const std::string&)>& fn) const;
  // The same loop, returning once stop is requested (for tests).
  void Subscribe(std::string_view channel, const std::function<void(const std::string&)>& fn,
                 std::stop_token stop) const;

  // PUBLISH; a failure is logged as "Unable to publish message: %v".
  void Broadcast(std::string_view channel, std::string_view message) const;

  // Takes items from the tail of queue one at a time (BRPOP, waiting without
  // limit) and calls fn with each on this thread, for ever. A failed wait is
  // logged as "<address>: <error>, reconnecting..." and tried again at once;
  // the client's retries space those lines.
  [[noreturn]] void QueueSubscribe(std::string_view queue, const std::function<void(const std::string&)>& fn) const;
  // The same loop, returning once stop is requested (for tests). An item
  // already taken is still handed to fn.
  void QueueSubscribe(std::string_view queue, const std::function<void(const std::string&)>& fn,
                      std::stop_token stop) const;

  // LPUSH queue item.
  Result<void> QueuePush(std::string_view queue, std::string_view item) const;

  // Cluster membership (store/cluster.cpp). Enters this node's public IPv4
  // address in "settings:cluster:ipv4" and, when it has one, its public IPv6
  // address in "settings:cluster:ipv6", logging each. Only a failed IPv6
  // look-up is tolerated (logged as skipped); every other failure is returned.
  Result<void> SelfRegisterClusterMember() const;
  // The same with the given resolvers in place of the settings'.
  Result<void> SelfRegisterClusterMember(const ResolverConfig& ipv4, const ResolverConfig& ipv6) const;
  // Whether address, by its exact text, is in either member set. Both sets
  // are always asked, IPv4 first.
  Result<bool> IsClusterMember(std::string_view address) const;

 private:
  std::shared_ptr<redis::Client> client_;
};

}  // namespace orvalen
