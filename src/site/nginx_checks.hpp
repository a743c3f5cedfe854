#pragma once
// What nginx would refuse in a website's record. nginx refuses its whole
// configuration when one site can't be loaded, so one such record would stop
// every later reload of the node, and with it every other website's change.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/website.hpp"

namespace orvalen::site {

// A certificate nginx can load: Public starts with a PEM certificate, Issuer
// (when not empty) holds PEM certificates, and Private is a PEM private key
// that belongs to Public's certificate.
Result<void> check_certificate(const Certificate& c);

// Every entry that names a host rather than an address resolves through the
// system's resolver, as nginx resolves them when it loads its configuration.
// Entries are host entries already known to be well formed.
Result<void> check_server_names(const std::vector<std::string>& entries);

// Both checks for what a site file of w names: its certificate, and the
// servers traffic goes to (the Kestrix nodes when it has them, else its
// upstreams).
Result<void> check_loadable(const Website& w);

}  // namespace orvalen::site
