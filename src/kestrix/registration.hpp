#pragma once
// What the lifecycle needs from the Kestrix side: the addresses a host name
// resolves to, the registration of a website with the service's node list,
// and its removal. Also owns the process's one service client.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/settings.hpp"
#include "kestrix/client.hpp"
#include "store/application.hpp"
#include "store/website.hpp"

namespace orvalen::kestrix {

// The options every service client starts with: the 15 s overall limit.
std::vector<ClientOption> defaultOptions();

// A service client from the store's API key and the Kestrix settings:
// defaultOptions(), then mutual TLS from the three file settings, with the
// website settings of registration answers read from app's store. No API key
// in the store writes "API key is not defined: %v" and ends the process with
// status 2; unusable files or base URL end it too.
std::unique_ptr<Client> buildClient(const Application& app, const Settings& settings);

// The process's client: built by buildClient() at the first call, from the
// environment as it is then, under a once-only guard; later calls return it.
const Client& getClient(const Application& app);

// The text forms of the addresses host resolves to through the system's
// resolver, in its order, duplicates kept. Never fails: a name that does not
// resolve writes "%s has no ip address" and gives two empty lists.
struct WebsiteAddresses {
  std::vector<std::string> ipv4;  // dotted decimal (IPv4-mapped IPv6 addresses too)
  std::vector<std::string> ipv6;  // shortest form, lower-case hexadecimal
};
WebsiteAddresses getWebsiteAddresses(std::string_view host);

// Registers website at the service (an answer 303 counts as already
// registered) and replaces its KXnodes by the service's non-empty node list.
// The record is not saved.
Result<void> registerWebsiteAtKestrix(const Application& app, orvalen::Website& website);
Result<void> registerWebsiteAtKestrix(const Client& client, orvalen::Website& website);

// Removes website from the service; an error unless the service confirmed.
Result<void> unregisterWebsiteAtKestrix(const Application& app, const orvalen::Website& website);
Result<void> unregisterWebsiteAtKestrix(const Client& client, const orvalen::Website& website);

}  // namespace orvalen::kestrix
