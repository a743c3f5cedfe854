#include "outbound/early_hints.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "base/curl.hpp"
#include "base/gofmt.hpp"
#include "base/hostnames.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "outbound/customer_http.hpp"
#include "outbound/html_tokenizer.hpp"

namespace orvalen {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

bool iequal_prefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The statuses after which libcurl fetches the "Location" target.
bool followed_redirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one upstream's exchange brought back, filled by libcurl's callbacks.
struct Exchange {
  std::size_t max_body = 0;
  // The answer being received (the last one once the transfer is over).
  long status = 0;
  std::string status_text;  // "404 Not Found": the status line after the version
  bool has_location = false;
  bool headers_complete = false;
  std::string body;  // of a 200 answer, decoded, at most max_body bytes

  // The answer that decides: complete headers, and not a redirect that
  // libcurl went on to follow.
  bool final_answer() const { return headers_complete && !(followed_redirect(status) && has_location); }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim 1xx, a redirect or the final one.
    const std::string_view text = trim(line, "\r\n");
    const auto blank = text.find(' ');
    x.status_text = blank == std::string_view::npos ? "" : std::string(trim(text.substr(blank + 1), " "));
    x.status = std::strtol(x.status_text.c_str(), nullptr, 10);
    x.has_location = false;
    x.headers_complete = false;
  } else if (trim(line, "\r\n").empty()) {
    if (x.status >= 200) x.headers_complete = true;
  } else if (iequal_prefix(line, "location:")) {
    x.has_location = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x.status != 200) {
    // A redirect's own body is skipped while libcurl follows it; any other
    // status decides without its body, so stop reading.
    return followed_redirect(x.status) && x.has_location ? n : 0;
  }
  const std::size_t room = x.max_body - x.body.size();
  x.body.append(data, std::min(n, room));
  return n <= room ? n : 0;  // past the cap: the page ends here
}

// The User-Agent text of the fetch.
std::string user_agent(const std::string& info_url) {
  return "Mozilla/5.0 (compatible; Kestrix/1.0; +" + info_url + ")";
}

// What a fetch from one upstream brought back.
struct Answer {
  long status = 0;
  std::string status_text;
  std::vector<std::string> link_fields;  // values of the "Link" header fields, in order
  std::string body;                      // of a 200 answer
};

// Fetches url over connections that all go to the upstream entry. A
// transport failure (the entry is no host, host:port, [IPv6]:port or bare
// IPv6 address; no connection; a broken answer; too many redirects; the
// exchange limit) is an error; any answer with complete headers is not. A
// 200 answer whose body breaks off keeps the part read.
Result<Answer> fetch(const std::string& url, std::string_view upstream, const curl::Slist& headers,
                     const EarlyHintsOptions& options) {
  const auto entry = parse_host_entry(upstream);
  if (!entry) return fail("invalid upstream address " + gofmt::quote(upstream));
  // An empty request host and port match every request, redirects included;
  // an empty target port keeps the port of the URL being fetched.
  curl::Slist connect_to;
  curl::append(connect_to, "::" + (entry->ipv6 ? "[" + entry->host + "]" : entry->host) + ":" + entry->port);

  Exchange x;
  x.max_body = options.max_page_bytes;
  char errbuf[CURL_ERROR_SIZE] = "";
  const curl::Easy h = customer_http_handle(url, user_agent(options.info_url), errbuf);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.exchange_limit.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Offered as the request always did, and now also decoded: a compressed
  // page read as it arrives would show no link tags at all.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  const CURLcode rc = curl_easy_perform(c);
  if (!x.final_answer()) return fail(curl::error(rc == CURLE_OK ? CURLE_RECV_ERROR : rc, errbuf));

  Answer answer{x.status, std::move(x.status_text), {}, std::move(x.body)};
  // The final answer's own header fields (no interim 1xx, no redirect).
  curl_header* field = nullptr;
  for (std::size_t i = 0; curl_easy_header(c, "Link", i, CURLH_HEADER, -1, &field) == CURLHE_OK; ++i) {
    answer.link_fields.emplace_back(field->value);
    if (i + 1 >= field->amount) break;
  }
  return answer;
}

}  // namespace

std::string EarlyHintsOptions::default_info_url() {
  return settings().early_hints_info_url;
}

std::vector<std::string> link_header_elements(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    std::string_view piece =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = piece.substr(0, piece.find(';'));
    out.emplace_back(trim(trim(piece, kSpace), "<>"));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

Result<void> GetWebsiteLinksList(Website& website, const EarlyHintsOptions& options) {
  const std::string url = (website.option_on("upstreams_use_https") ? "https://" : "http://") + website.Name + "/";
  const curl::Url parsed(curl_url());
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail("parse " + gofmt::quote(url) + ": " + curl_url_strerror(rc));

  curl::Slist headers;
  curl::append(headers, "Accept: text/html");
  curl::append(headers, "Accept-Language: en-US");
  for (const std::string& upstream : website.Upstreams.value_or(std::vector<std::string>{})) {
    log::printf("Contacting upstream {}: {}{}", website.Name, upstream, gofmt::kEllipsis);
    Result<Answer> answer = fetch(url, upstream, headers, options);
    if (!answer) {
      log::printf("Failed to contact upstream {}: {}", website.Name, answer.error().text());
      continue;
    }
    if (answer->status != 200) {
      log::printf("Failed to contact upstream {}: {}", website.Name, answer->status_text);
      continue;
    }
    // Sorted byte-wise, each once; once the cap is reached, new links are dropped.
    std::set<std::string> links;
    const auto add = [&](std::string link) {
      if (links.size() < options.max_links) links.insert(std::move(link));
    };
    for (const std::string& field : answer->link_fields)
      for (std::string& link : link_header_elements(field)) add(std::move(link));
    for (std::string& link : page_links(answer->body)) add(std::move(link));
    website.EarlyHintsURIs = std::vector<std::string>(links.begin(), links.end());
    log::printf("Early Hints URLs updated for {}: {} item(s) total", website.Name, links.size());
    return {};
  }
  return fail("upstreams are not available");
}

std::vector<std::string> page_links(std::string_view page) {
  std::vector<std::string> out;
  html::Tokenizer tokenizer(page);
  for (html::Token t = tokenizer.next(); t.type != html::Token::Type::EndOfFile; t = tokenizer.next()) {
    if (t.type != html::Token::Type::StartTag || t.name != "link") continue;
    const std::string* href = nullptr;
    bool qualifies = false;
    for (const html::Attribute& a : t.attributes) {
      if (a.name == "href") href = &a.value;
      if (a.name == "rel")
        qualifies = qualifies || a.value == "preload" || a.value == "prefetch" || a.value == "prerender" ||
                    a.value == "stylesheet";
    }
    if (qualifies && href != nullptr && !href->empty()) out.push_back(*href);
  }
  return out;
}

}  // namespace orvalen
