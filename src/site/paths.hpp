#pragma once
// Where the node keeps the files of its websites. Every path lies under a
// root folder (CONTROLLER_ROOT, empty in production), so that a sandboxed
// controller writes into a folder of its own.

#include <string>
#include <string_view>
#include <utility>

namespace orvalen::site {

inline constexpr std::string_view kSitesDir = "/opt/nginx/etc/nginx/sites-enabled/";
inline constexpr std::string_view kCertsDir = "/opt/nginx/usr/lib/ssl/certs/";
inline constexpr std::string_view kKeysDir = "/opt/nginx/usr/lib/ssl/private/";
inline constexpr std::string_view kTemplateFile = "/opt/kestrix/lib/kestrix/templates/website.conf";

class Paths {
 public:
  explicit Paths(std::string root) : root_(std::move(root)) {}

  // With the process's CONTROLLER_ROOT.
  static Paths from_settings();

  const std::string& root() const { return root_; }
  std::string site_file(std::string_view domain) const;
  std::string trusted_chain_file(std::string_view domain) const;  // <domain>.trusted.pem
  std::string certificate_file(std::string_view domain) const;    // <domain>.pem
  std::string key_file(std::string_view domain) const;            // <domain>.key
  std::string template_file() const;

 private:
  std::string under_root(std::string_view dir, std::string_view name) const;
  std::string root_;
};

}  // namespace orvalen::site
