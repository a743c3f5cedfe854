/*
 * Builds the process-wide service client and registers or unregisters a shared website record with
 * the service. getClient creates the client once from the environment's settings and ends the
 * process when no API key is available. Registration adds the website, accepts a 303 answer as
 * "already registered", then fetches the website's nodes and stores them on the record.
 * getWebsiteAddresses resolves a host and splits its addresses into IPv4 and IPv6 text lists.
 */
#include "kestrix/registration.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

#include "base/fatal.hpp"
#include "base/log.hpp"

namespace orvalen::kestrix {
namespace {

constexpr auto kTimeout = std::chrono::seconds(15);

// An IPv6 address as its standard text: the first longest run of two or more
// zero groups as "::", groups in lower-case hexadecimal without leading zeros.
// Not inet_ntop: it writes the old IPv4-compatible form (::102:304 as
// "::1.2.3.4"), which the membership sets would not match.
std::string ipv6_text(const in6_addr& a) {
  std::uint16_t groups[8];
  // Each group is two address bytes, the first one high.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
  int best = -1, best_len = 0;
  // Strict > keeps the first of equally long runs, and the minimum length of 2 writes a lone zero
  // group as "0": 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1".
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or right after "::", so the loopback gives "::1" and the
    // all-zero address gives "::".
    if (!out.empty() && !out.ends_with(':')) out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string address_text(const sockaddr* sa) {
  char buf[INET_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    return inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
  // A v4-mapped address prints as plain IPv4 and therefore lands in the ipv4 list.
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    return inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buf, sizeof buf) ? std::string(buf) : std::string();
  }
  return ipv6_text(v6->sin6_addr);
}

}  // namespace

std::vector<ClientOption> defaultOptions() {
  return {WithTimeout(kTimeout)};
}

std::unique_ptr<Client> buildClient(const Application& app, const Settings& settings) {
  Result<std::string> key = app.GetAPIKey();
  if (!key) {
    log::printf("API key is not defined: {}", key.error().text());
    // A missing API key ends the process with status 2 instead of returning.
    fatal_exit(2, key.error().text());
  }
  std::vector<ClientOption> options = defaultOptions();
  options.push_back(WithMutualTLS(settings.kestrix_url_ca, settings.kestrix_url_cert, settings.kestrix_url_key));
  // Registration answers carry the website's local settings from this store.
  options.push_back(WithLocalRecords([app](const std::string& k) { return app.GetDatabaseValue(k); }));
  // An empty configured URL selects the default service URL.
  const std::string url = settings.kestrix_url.empty() ? std::string(kDefaultKestrixURL) : settings.kestrix_url;
  return NewClient(url, *key, options);
}

const Client& getClient(const Application& app) {
  static std::once_flag once;
  static Client* instance = nullptr;  // lives until the process ends
  // Only the first caller's app and settings build the client; later calls ignore their app. The
  // client is released and never freed.
  std::call_once(once, [&] { instance = buildClient(app, Settings::from_environment()).release(); });
  return *instance;
}

WebsiteAddresses getWebsiteAddresses(std::string_view host) {
  WebsiteAddresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type each address would be listed once per socket type.
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  const std::string name(host);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      std::string text = address_text(ai->ai_addr);
      if (text.empty()) continue;
      (text.find(':') != std::string::npos ? out.ipv6 : out.ipv4).push_back(std::move(text));
    }
    freeaddrinfo(list);
  }
  // A failed lookup is not reported separately; it leaves both lists empty and gives the same log
  // line.
  if (out.ipv4.empty() && out.ipv6.empty()) log::printf("{} has no ip address", host);
  return out;
}

Result<void> registerWebsiteAtKestrix(const Application& app, orvalen::Website& website) {
  return registerWebsiteAtKestrix(getClient(app), website);
}

Result<void> registerWebsiteAtKestrix(const Client& client, orvalen::Website& website) {
  // A static empty list gives a reference that stays valid when the record has no upstreams.
  static const std::vector<std::string> kNone;
  const AddWebsiteResult added =
      client.AddWebsite(website.Name, website.UserId, website.Upstreams ? *website.Upstreams : kNone);
  if (added.error) {
    // Only a 303 error, the "item exists" answer, is tolerated; registration then goes on to fetch
    // the nodes.
    if (added.status != 303) {
      return fail(fmt::format("can't register domain {} at Kestrix: {}", website.Name, added.error->text()));
    }
    log::printf("{} was already registered at Kestrix", website.Name);
  } else {
    log::printf("{} was registered at Kestrix", website.Name);
  }

  WebsiteNodesResult nodes = client.GetWebsiteNodes(website.Name);
  if (nodes.error) return fail(fmt::format("can't retrieve KX nodes for {}: {}", website.Name, nodes.error->text()));
  // An empty node list also fails, and KXnodes is changed only on success.
  if (nodes.nodes.empty()) return fail(fmt::format("KX nodes list for {} is empty", website.Name));
  website.KXnodes = std::move(nodes.nodes);
  return {};
}

Result<void> unregisterWebsiteAtKestrix(const Application& app, const orvalen::Website& website) {
  return unregisterWebsiteAtKestrix(getClient(app), website);
}

Result<void> unregisterWebsiteAtKestrix(const Client& client, const orvalen::Website& website) {
  const DeleteWebsiteResult deleted = client.DeleteWebsite(website.Name);
  // A status of 400 or above without a transport error also fails, and is reported as "<nil>".
  if (deleted.error || deleted.status >= 400) {
    return fail(fmt::format("can't unregister domain {} at Kestrix, {}", website.Name,
                            deleted.error ? deleted.error->text() : "<nil>"));
  }
  log::printf("{} unregistered at Kestrix", website.Name);
  return {};
}

}  // namespace orvalen::kestrix
