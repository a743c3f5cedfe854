/*
 * Builds each path the node writes for a website from its domain. Every method joins a fixed
 * folder with a name derived from the domain and passes the result, with root_, to rooted;
 * template_file has no name to join.
 */
#include "site/paths.hpp"

#include "base/settings.hpp"

namespace orvalen::site {

Paths Paths::from_settings() {
  return Paths(settings().controller_root);
}

// The folder constants end in "/", so a plain append is enough: "example.com" becomes
// "/opt/nginx/etc/nginx/sites-enabled/example.com".
std::string Paths::under_root(std::string_view dir, std::string_view name) const {
  std::string path(dir);
  path.append(name);
  return rooted(root_, path);
}

std::string Paths::site_file(std::string_view domain) const {
  return under_root(kSitesDir, domain);
}

std::string Paths::trusted_chain_file(std::string_view domain) const {
  return under_root(kCertsDir, std::string(domain) + ".trusted.pem");
}

std::string Paths::certificate_file(std::string_view domain) const {
  return under_root(kCertsDir, std::string(domain) + ".pem");
}

std::string Paths::key_file(std::string_view domain) const {
  return under_root(kKeysDir, std::string(domain) + ".key");
}

std::string Paths::template_file() const {
  return rooted(root_, std::string(kTemplateFile));
}

}  // namespace orvalen::site
