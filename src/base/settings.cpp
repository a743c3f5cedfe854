/*
 * Reads each setting from its environment variable once, treating unset and empty alike, and keeps
 * one instance for the whole process; rooted joins the controller root to a path.
 */
#include "base/settings.hpp"

#include <cstdlib>

namespace orvalen {
namespace {

// An empty value counts as unset, so REDIS_HOST="" still gives "localhost:6379". A fallback of ""
// leaves the field empty.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

}  // namespace

Settings Settings::from_environment() {
  Settings s;
  s.redis_host = env("REDIS_HOST", kDefaultRedisHost);
  s.redis_ssl = env("REDIS_SSL");
  s.redis_database = env("REDIS_DATABASE");
  s.redis_user = env("REDIS_USER");
  s.redis_password = env("REDIS_PASSWORD");
  s.kestrix_url = env("KESTRIX_URL", kDefaultKestrixURL);
  s.kestrix_url_ca = env("KESTRIX_URL_CA");
  s.kestrix_url_cert = env("KESTRIX_URL_CERT");
  s.kestrix_url_key = env("KESTRIX_URL_KEY");
  s.controller_root = env("CONTROLLER_ROOT");
  s.cluster_resolver_ipv4 = env("CLUSTER_RESOLVER_IPV4", kDefaultResolverIPv4);
  s.cluster_resolver_ipv6 = env("CLUSTER_RESOLVER_IPV6", kDefaultResolverIPv6);
  s.cluster_myip_name = env("CLUSTER_MYIP_NAME", kDefaultMyIPName);
  s.early_hints_info_url = env("EARLY_HINTS_INFO_URL", kDefaultEarlyHintsInfoURL);
  s.webhook_info_url = env("WEBHOOK_INFO_URL", kDefaultWebhookInfoURL);
  s.early_hints_refresh = env("EARLY_HINTS_REFRESH", kDefaultEarlyHintsRefresh);
  return s;
}

// Initialising a function-local static is thread-safe, so concurrent first calls read the
// environment only once.
const Settings& settings() {
  // Leaked on purpose: read by any thread until the process ends with _Exit.
  static const Settings* s = new Settings(Settings::from_environment());
  return *s;
}

// Trailing slashes of root are dropped before joining: "/srv/" and "/etc/nginx" give
// "/srv/etc/nginx", "a" gives "/srv/a", and root "/" leaves "/etc/nginx" as it is.
std::string rooted(const std::string& root, const std::string& path) {
  if (root.empty()) return path;
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // An empty path adds no slash, giving "/srv".
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out += path;
  return out;
}

}  // namespace orvalen
