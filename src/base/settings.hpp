#pragma once
// Settings read from the environment. The process reads them once, through
// settings(); components take the values they need as plain arguments so that
// tests can pass their own.

#include <string>

namespace orvalen {

struct Settings {
  // Redis connection.
  std::string redis_host;      // REDIS_HOST, "localhost:6379" when unset or empty
  std::string redis_ssl;       // REDIS_SSL, TLS exactly when "yes"
  std::string redis_database;  // REDIS_DATABASE, parsed by the store
  std::string redis_user;      // REDIS_USER
  std::string redis_password;  // REDIS_PASSWORD

  // Kestrix service.
  std::string kestrix_url;      // KESTRIX_URL, kDefaultKestrixURL when unset or empty
  std::string kestrix_url_ca;   // KESTRIX_URL_CA
  std::string kestrix_url_cert; // KESTRIX_URL_CERT
  std::string kestrix_url_key;  // KESTRIX_URL_KEY

  // Put in front of every absolute path the controller reads or writes.
  std::string controller_root;  // CONTROLLER_ROOT, empty: paths as they are

  // The resolver asked for the node's public addresses.
  std::string cluster_resolver_ipv4;  // CLUSTER_RESOLVER_IPV4, "addr" or "addr:port"
  std::string cluster_resolver_ipv6;  // CLUSTER_RESOLVER_IPV6, "addr" or "[addr]:port"
  std::string cluster_myip_name;      // CLUSTER_MYIP_NAME

  // Pages that describe our outbound HTTP clients, named in their User-Agent.
  std::string early_hints_info_url;  // EARLY_HINTS_INFO_URL
  std::string webhook_info_url;      // WEBHOOK_INFO_URL

  // How often the Early Hints links of online websites are collected again.
  std::string early_hints_refresh;  // EARLY_HINTS_REFRESH, a schedule text "@every <duration>"

  // Reads the variables now, applying the defaults for unset or empty ones.
  static Settings from_environment();
};

inline constexpr const char* kDefaultRedisHost = "localhost:6379";
inline constexpr const char* kDefaultKestrixURL = "https://api.kestrix.net/v1.0";
inline constexpr const char* kDefaultResolverIPv4 = "208.67.222.222";
inline constexpr const char* kDefaultResolverIPv6 = "2620:119:35::35";
inline constexpr const char* kDefaultMyIPName = "myip.opendns.com";
inline constexpr const char* kDefaultEarlyHintsInfoURL = "https://orvalen.net/early-hints-bot";
inline constexpr const char* kDefaultWebhookInfoURL = "https://orvalen.net/webhooks";
inline constexpr const char* kDefaultEarlyHintsRefresh = "@every 1h";

// The process's settings, read from the environment at the first call.
const Settings& settings();

// path with CONTROLLER_ROOT put in front (for absolute paths of the node).
std::string rooted(const std::string& root, const std::string& path);

}  // namespace orvalen
