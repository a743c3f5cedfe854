#pragma once
// Early Hints discovery: the links that a website's home page asks browsers
// to fetch early, read from the customer's own servers (the upstreams).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/website.hpp"

namespace orvalen {

// An upstream that accepts the connection and then stalls fails after this
// long (the whole exchange of one upstream, redirects included), and the next
// upstream is tried.
inline constexpr std::chrono::seconds kEarlyHintsExchangeLimit{60};
// Bytes of the page (after content decoding) that are scanned for link tags;
// the rest is not read. Link tags belong in the head, near the top.
inline constexpr std::size_t kEarlyHintsMaxPageBytes = 2 * 1024 * 1024;
// Distinct links kept, in the order met (headers first, then the page); the
// list goes into the web server's configuration and its 103 answers.
inline constexpr std::size_t kEarlyHintsMaxLinks = 256;

struct EarlyHintsOptions {
  // The page named in the User-Agent text.
  std::string info_url = default_info_url();
  // Time to connect to an upstream (TCP and TLS handshake).
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds exchange_limit{kEarlyHintsExchangeLimit};
  std::size_t max_page_bytes = kEarlyHintsMaxPageBytes;
  std::size_t max_links = kEarlyHintsMaxLinks;

  // EARLY_HINTS_INFO_URL from the process's settings.
  static std::string default_info_url();
};

// Fetches the home page of website from its upstreams, one after the other,
// until one answers 200, and replaces website.EarlyHintsURIs with the links
// of that answer's "Link" headers and of the page's preload, prefetch,
// prerender and stylesheet link tags: sorted byte-wise, each once (an empty
// list when there are none). Returns the URL parser's error when the page URL
// can't be formed, and "upstreams are not available" when no upstream
// answered 200 or there are none; the list is left as it was on every error.
// Never touches the store.
Result<void> GetWebsiteLinksList(Website& website, const EarlyHintsOptions& options = {});

// The links of one "Link" header field's value: the text before each
// element's first ";", trimmed, without leading and trailing "<" and ">".
// Every element counts, an empty one too.
std::vector<std::string> link_header_elements(std::string_view value);

// The link texts of the page's qualifying link tags, in page order.
std::vector<std::string> page_links(std::string_view page);

}  // namespace orvalen
