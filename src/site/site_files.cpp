#include "site/site_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/fatal.hpp"
#include "base/hostnames.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/syserror.hpp"
#include "site/nginx_checks.hpp"
#include "site/site_template.hpp"

namespace orvalen::site {
namespace {

bool all_safe_entries(const TextList& list) {
  return !list || std::all_of(list->begin(), list->end(), [](const std::string& e) { return is_safe_host_entry(e); });
}

bool usable_subdomain(const std::string& label, const std::string& domain) {
  if (label.empty() || label == "*") return true;  // an empty label adds no host name
  return label.find('.') == std::string::npos && isDomainName(label + "." + domain);
}

// Opens path for reading and writing, created (with mode, less the umask) or
// truncated, and writes text into it; any failure ends the process.
void write_file(const std::string& path, std::string_view text, mode_t mode) {
  process::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) fatal_exit(2, os_error("open", path, errno).text());
  if (const auto written = process::write_all(fd.get(), text, path); !written) fatal_exit(2, written.error().text());
}

}  // namespace

bool usable_file_name(std::string_view domain) {
  return !domain.empty() && domain != "." && domain != ".." && domain.find('/') == std::string_view::npos &&
         domain.find('\0') == std::string_view::npos;
}

bool ready_for_nginx(const Website& w) {
  if (!usable_file_name(w.Name) || !isDomainName(w.Name)) return false;
  // The longest file of a domain is its trusted chain; a name the file
  // system refuses would end the process at every write.
  if (w.Name.size() + std::string_view(".trusted.pem").size() > NAME_MAX) return false;
  if (!w.Upstreams || w.Upstreams->empty()) return false;
  if (!all_safe_entries(w.Upstreams) || !all_safe_entries(w.KXnodes)) return false;
  return !w.Subdomains || std::all_of(w.Subdomains->begin(), w.Subdomains->end(),
                                      [&](const std::string& s) { return usable_subdomain(s, w.Name); });
}

void writeWebsiteConfigFile(Website w) {
  writeWebsiteConfigFile(std::move(w), Paths::from_settings());
}

void writeWebsiteConfigFile(Website w, const Paths& paths) {
  if (!ready_for_nginx(w)) {
    log::printf("Website {} is not ready to be configured in Nginx", w.Name);
    return;
  }
  // nginx would refuse this site and with it every other one: the previous
  // site file, if any, stays in place.
  if (const Result<void> loadable = check_loadable(w); !loadable) {
    log::printf("Website {} can't be loaded by Nginx: {}", w.Name, loadable.error().text());
    log::printf("Website {} is not ready to be configured in Nginx", w.Name);
    return;
  }
  const auto site = render_website(w, paths);
  if (!site) fatal_exit(2, site.error().text());
  write_file(paths.site_file(w.Name), *site, 0666);
  if (const auto& c = w.Certificate) {
    write_file(paths.trusted_chain_file(w.Name), c->Issuer.empty() ? c->Public : c->Issuer, 0666);
    write_file(paths.certificate_file(w.Name), c->Issuer.empty() ? c->Public : c->Public + "\n" + c->Issuer, 0666);
    write_file(paths.key_file(w.Name), c->Private, 0600);
  }
  log::printf("Configuration file for {} was created", w.Name);
}

Result<void> deleteWebsiteConfiguration(const std::string& domain) {
  return deleteWebsiteConfiguration(domain, Paths::from_settings());
}

Result<void> deleteWebsiteConfiguration(const std::string& domain, const Paths& paths) {
  const std::string path = paths.site_file(domain);
  struct stat st {};
  if (!usable_file_name(domain) || ::stat(path.c_str(), &st) != 0) {
    return fail("configuration file for " + domain + " is not found");
  }
  if (std::remove(path.c_str()) != 0) return fail(os_error("remove", path, errno));
  log::printf("Configuration file for {} was deleted", domain);
  return {};
}

}  // namespace orvalen::site
