#pragma once
// The nginx site file and the certificate files of a website, written from
// its record and removed when the website goes away. nginx itself is
// reloaded by the caller.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "site/paths.hpp"
#include "store/website.hpp"

namespace orvalen::site {

// True when domain can stand as one file name in the sites folder: not
// empty, no "/" or NUL, not "." or "..".
bool usable_file_name(std::string_view domain);

// True when the record may get its files: a domain that is a usable file
// name and a domain name, short enough for its certificate files' names
// (at most 243 characters), at least one upstream, every upstream and Kestrix
// node a host name or address with an optional port, and every subdomain
// empty, "*" or one DNS label. Nothing of such a record can add to or change
// the directives of the rendered file.
bool ready_for_nginx(const Website& w);

// Writes the site file and, when the record has a certificate, the trusted
// chain, the served certificate (certificate, line feed, chain) and the key,
// then logs "Configuration file for %s was created". A record that is not
// ready gets the line "Website %s is not ready to be configured in Nginx"
// and no file is touched; so does a record nginx could not load (see
// check_loadable), after a line "Website %s can't be loaded by Nginx: %v". The template is rendered before the site file is
// opened, so a failed rendering leaves the previous file as it was. A
// failed rendering, open or write ends the process with status 2 and the
// error's text on standard error. The first form uses CONTROLLER_ROOT.
void writeWebsiteConfigFile(Website w);
void writeWebsiteConfigFile(Website w, const Paths& paths);

// Removes the site file of domain (never its certificate files) and logs
// "Configuration file for %s was deleted". Errors: "configuration file for
// %s is not found" when the file is missing or the domain is no usable
// file name; the system's error when the removal fails.
Result<void> deleteWebsiteConfiguration(const std::string& domain);
Result<void> deleteWebsiteConfiguration(const std::string& domain, const Paths& paths);

}  // namespace orvalen::site
