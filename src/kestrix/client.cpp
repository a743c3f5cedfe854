/*
 * Builds and drives the REST client of the Kestrix service. NewClient validates the base URL,
 * appends the version path, applies the ClientOption callbacks to a ClientConfig and hands it to
 * the Client constructor. The constructor fixes the wire base and default headers and creates the
 * transport. Each operation checks the domain locally, then calls exchange(), which sends one
 * request, turns a failing status into a typed API error and decodes a JSON success body with the
 * operation's decoder. The helpers in the unnamed namespace load and check the PEM files for
 * mutual TLS and decode the node list.
 */
#include "kestrix/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fatal.hpp"
#include "base/hostnames.hpp"
#include "base/log.hpp"
#include "base/openssl.hpp"
#include "kestrix/json_read.hpp"
#include "kestrix/url.hpp"

namespace orvalen::kestrix {
namespace {

constexpr std::string_view kVersion = "v1.0";
constexpr std::string_view kUserAgent = "orvalen-kestrix-rest-client/1.0.0 (generated REST client)";
// Limits of the answer body in bytes: 1 MiB for registration and node lists, 100 KiB for deletion.
constexpr std::size_t kBodyLimit = 1048576;
constexpr std::size_t kDeleteBodyLimit = 102400;

const Error errBaseURLNotSet("Orvalen API base URL is not set");
const Error errMissingScheme("Invalid base URL: missing scheme (http://, https:// or unix://)");
const Error errInvalidScheme("Invalid base URL: scheme must be http, https, or unix");
const Error errMissingHost("Invalid base URL: missing host");
const Error errMissingSocketPath("Invalid base URL: missing socket path");

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Go-style texts of file errors: "open /x: no such file or directory".
std::string errno_text(int err) {
  std::string text = std::strerror(err);
  // Only the first letter of strerror's text is lowered, giving for example "no such file or
  // directory" after "open <path>: ".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, errno_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved before close(), which may overwrite it.
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path, errno_text(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The certificates of a CA file that parse, as PEM; others are skipped.
std::string parseable_certificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  std::size_t pos = 0;
  // Each BEGIN marker is paired with the first END after it; a BEGIN with no END ends the scan,
  // and that tail is dropped.
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    auto bio = ossl::memory_bio(block);
    // A block OpenSSL can't parse is left out. Of two blocks where only the second parses, the
    // result holds just the second, followed by a newline.
    ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, ossl::no_passphrase, nullptr));
    if (cert) {
      out.append(block);
      out.push_back('\n');
    }
    pos = end + kEnd.size();
  }
  return out;
}

// Checks that the certificate and key files hold a matching pair.
Result<void> check_key_pair(const std::string& cert_pem, const std::string& key_pem) {
  auto cert_bio = ossl::memory_bio(cert_pem);
  ossl::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, ossl::no_passphrase, nullptr));
  if (!cert) return fail("tls: failed to find any PEM data in certificate input");
  auto key_bio = ossl::memory_bio(key_pem);
  ossl::PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, ossl::no_passphrase, nullptr));
  if (!key) return fail("tls: failed to find any PEM data in key input");
  // X509_check_private_key returns 1 only when the key belongs to the certificate's public key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) return fail("tls: private key does not match public key");
  return {};
}

// resty's test of a JSON content type: application/...json... or text/...json...
bool is_json_type(std::string_view content_type) {
  std::string ct(content_type);
  for (char& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view type : {"application/", "text/"}) {
    // Each occurrence of the prefix is tried on the text up to the next ';'.
    // "application/problem+json; charset=utf-8" matches, while "text/plain; format=json" does not,
    // because "json" comes after the ';'.
    for (std::size_t at = ct.find(type); at != std::string::npos; at = ct.find(type, at + 1)) {
      const std::size_t start = at + type.size();
      const std::size_t end = ct.find(';', start);
      if (ct.substr(start, end == std::string::npos ? std::string::npos : end - start).find("json") !=
          std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

Result<std::vector<std::string>> decode_nodes(const std::string& body) {
  simdjson::dom::parser parser;
  auto root = json_read::parse(parser, body);
  if (!root) return fail(root.error());
  std::optional<std::vector<std::string>> nodes;
  if (auto st = json_read::read_text_list(*root, "the node list", nodes); !st) return fail(st.error());
  // A list the reader leaves unset decodes as an empty node list, not as an error.
  return nodes ? std::move(*nodes) : std::vector<std::string>{};
}

}  // namespace

Result<void> validateBaseURL(std::string_view base_url) {
  // Checks run in this order, so the first problem found is the one reported: empty, then
  // unparseable, then the scheme and what it requires.
  if (base_url.empty()) return fail(errBaseURLNotSet);
  auto u = parse_url(base_url);
  if (!u) return fail(fmt::format("Invalid base URL format: {}", u.error().text()));
  if (u->scheme.empty()) return fail(errMissingScheme);
  if (u->scheme == "http" || u->scheme == "https") {
    if (u->host.empty()) return fail(errMissingHost);
    return {};
  }
  if (u->scheme == "unix") {
    // For unix the path names the socket, so no host is required.
    if (u->path.empty()) return fail(errMissingSocketPath);
    return {};
  }
  return fail(errInvalidScheme);
}

ClientOption WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ClientConfig& c) { c.transport.timeout = timeout; };
}

ClientOption WithMutualTLS(std::string ca_cert_path, std::string cert_path, std::string key_path) {
  return [ca = std::move(ca_cert_path), cert = std::move(cert_path), key = std::move(key_path)](ClientConfig& c) {
    // One empty path is enough to disable mutual TLS, and this option then sets no TLS material.
    if (ca.empty() || cert.empty() || key.empty()) {
      log::record(log::Level::Info, "Mutual TLS is not configured",
                  {{"caCertPath", ca}, {"certPath", cert}, {"keyPath", key}});
      return;
    }
    auto ca_pem = read_whole(ca);
    if (!ca_pem) {
      log::record(log::Level::Error, "Failed to read CA certificate", {{"path", ca}});
      fatal_exit(2, ca_pem.error().text());
    }
    auto cert_pem = read_whole(cert);
    // The key is read only when the certificate file was read, so the first failing file is the
    // one reported. In that case the empty Result is never inspected.
    auto key_pem = cert_pem ? read_whole(key) : Result<std::string>();
    Result<void> pair = !cert_pem  ? fail(cert_pem.error())
                        : !key_pem ? fail(key_pem.error())
                                   : check_key_pair(*cert_pem, *key_pem);
    if (!pair) {
      log::record(log::Level::Error, "Failed to load client certificate", {{"cert", cert}, {"key", key}});
      fatal_exit(2, pair.error().text());
    }
    // The CA text is filtered to the certificates that parse; the client certificate and key are
    // kept as they were read.
    c.transport.tls = TlsMaterial{parseable_certificates(*ca_pem), std::move(*cert_pem), std::move(*key_pem)};
  };
}

ClientOption WithLocalRecords(lbapi::RecordReader records) {
  return [records = std::move(records)](ClientConfig& c) { c.local_records = records; };
}

ClientOption WithConnectLimits(std::chrono::milliseconds connect, std::chrono::milliseconds handshake) {
  return [connect, handshake](ClientConfig& c) {
    c.transport.connect_timeout = connect;
    c.transport.handshake_timeout = handshake;
  };
}

std::unique_ptr<Client> NewClient(std::string_view base_url, std::string_view api_key,
                                  const std::vector<ClientOption>& options) {
  if (auto st = validateBaseURL(base_url); !st) fatal_exit(2, st.error().text());

  // The version step: a base URL that already ends in the version is kept
  // as it is (trailing "/" included); any other gets it joined to its path.
  std::string candidate(base_url);
  // One trailing '/' is ignored for the version test. A path ending in "/v1.0/" counts as already
  // versioned and is kept with its '/', which the loop below strips.
  if (candidate.ends_with('/')) candidate.pop_back();
  std::string versioned;
  if (candidate.size() >= kVersion.size() + 1 && candidate.ends_with("/" + std::string(kVersion))) {
    versioned = std::string(base_url);
    log::record(log::Level::Info, "Using existing API version in base URL", {{"base_url", redact_url(base_url)}});
  } else {
    auto u = parse_url(candidate);
    if (!u) fatal_exit(2, "Invalid base URL: " + u.error().text());
    u->path = join_path(u->path, kVersion);
    versioned = u->str();
  }
  // normalized, without trailing '/', is what requests are built on; the log record below shows
  // the versioned form.
  std::string normalized = versioned;
  while (normalized.ends_with('/')) normalized.pop_back();

  ClientConfig config;
  config.transport.user_agent = std::string(kUserAgent);
  // Options run after the default user agent is set, in the order given, so a later option
  // overrides an earlier one on the same field.
  for (const ClientOption& option : options) option(config);

  auto client = std::make_unique<Client>(normalized, std::string(api_key), std::move(config));
  log::record(log::Level::Debug, "Orvalen API client created", {{"base_url", redact_url(versioned)}});
  return client;
}

Client::Client(std::string base_url, std::string api_key, ClientConfig config)
    : base_url_(std::move(base_url)), local_records_(std::move(config.local_records)) {
  // For http and https the wire base is the base URL itself; only the unix case below replaces it.
  wire_base_ = base_url_;
  auto u = parse_url(base_url_);
  if (u && u->scheme == "unix") {
    // unix:///run/kestrix.sock/v1.0: the path names the socket; the HTTP
    // requests go to /v1.0/... on it.
    std::string socket_path = u->path;
    std::string prefix;
    if (socket_path.ends_with("/" + std::string(kVersion))) {
      // The version segment moves from the socket path to the request prefix; a socket path
      // without it gets no prefix.
      socket_path.resize(socket_path.size() - kVersion.size() - 1);
      prefix = "/" + std::string(kVersion);
    }
    config.transport.unix_socket = socket_path;
    wire_base_ = "http://localhost" + prefix;
  }
  const std::string token = std::string(trim_space("Bearer " + api_key));
  // A blank key sends no Authorization header at all.
  if (!trim_space(api_key).empty()) headers_.push_back("Authorization: " + token);
  headers_.push_back("Accept: application/json");
  transport_ = std::make_unique<Transport>(std::move(config.transport));
}

Client::Outcome Client::exchange(std::string_view operation, std::string method, const std::string& path,
                                 std::optional<std::string> form, std::size_t body_limit,
                                 const std::function<bool(int)>& success, const Decoder& decode) const {
  HttpRequest request;
  request.method = std::move(method);
  // wire_base_ goes on the wire, while url, built from base_url_ and redacted, is the only form
  // that is logged.
  request.url = wire_base_ + path;
  request.headers = headers_;
  if (form) request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  request.body = std::move(form);
  request.body_limit = body_limit;
  const std::string url = redact_url(base_url_ + path);

  Outcome out;
  for (const std::string& line : request.headers) {
    // Every header, the Authorization line included, is checked for CR, LF and NUL before anything
    // is sent. The error names only the header's field name, never its value.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // A header that would split the request: nothing is sent.
      out.error = ClientError::request(
          fmt::format("net/http: invalid header field value for {}", line.substr(0, line.find(':'))));
      return out;
    }
  }

  HttpExchange ex;
  try {
    ex = transport_->perform(request);
  } catch (const std::exception& e) {
    // Only the method and URL: the request's headers carry the API key.
    log::record(log::Level::Error, "Kestrix API client panic",
                {{"request", request.method + " " + url}, {"error", e.what()}});
    // The exception is rethrown after logging, so the caller sees it unchanged.
    throw;
  }

  const auto response_received = [&] {
    log::record(log::Level::Info, "API response received",
                {{"url", url}, {"status_code", ex.status}, {"duration", std::chrono::nanoseconds(ex.total)}});
  };
  // An answered failing status is handled first, so an error answer is reported as an API error
  // even when its body couldn't be read; the body is then left out.
  if (ex.answered && !success(ex.status)) {
    const std::optional<std::string> body = ex.body_error ? std::nullopt : ex.body;
    if (!ex.body_error) response_received();
    log::record(log::Level::Debug, fmt::format("{} request error", operation),
                {{"status", ex.status}, {"response", std::string(trim_space(body.value_or("")))}});
    out.status = ex.status;
    // Error answers keep their status too, so callers can read it beside the typed error.
    out.error = apiError(ErrorAnswer{ex.status, body, ex.location});
  } else if (!ex.answered) {
    out.error = ClientError::request(ex.failure ? ex.failure->text() : "no answer");
  } else if (ex.body_error) {
    // The body of a success answer could not be read: status stays -1.
    out.error = ClientError::request(ex.body_error->text());
  } else if (ex.status == 204 || !is_json_type(ex.content_type)) {
    // Only JSON bodies are decoded; the result stays empty otherwise.
    response_received();
    // 204 and non-JSON successes skip the decoder, so the call succeeds with the operation's
    // result left at its default value.
    out.status = ex.status;
  } else if (auto st = decode(*ex.body); !st) {
    // A body that fails to decode turns a success status into a request error, and status stays
    // -1.
    out.error = ClientError::request(st.error().text());
  } else {
    response_received();
    out.status = ex.status;
  }
  // The trace is logged for every exchange that got past the header check.
  log::record(log::Level::Debug, fmt::format("{} trace", operation), {{"trace", ex.trace}});
  return out;
}

namespace {

bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

AddWebsiteResult Client::AddWebsite(std::string_view domain, std::string_view user_id,
                                    std::span<const std::string> addresses) const {
  AddWebsiteResult result;
  if (!isDomainName(domain)) {
    // A refused domain gets status 400 without any request being sent.
    result.status = 400;
    result.error = ClientError::invalid_domain(std::string(domain));
    return result;
  }
  std::string ip;
  for (const std::string& a : addresses) {
    // Addresses are joined with ',' in the order given; with no addresses the "ip" field is empty
    // but still sent.
    if (!ip.empty()) ip.push_back(',');
    ip += a;
  }
  std::map<std::string, std::string> fields{{"domain", std::string(domain)}, {"ip", ip}};
  // user_id is added only when non-empty, and std::map hands the fields to encode_form in key
  // order.
  if (!user_id.empty()) fields.emplace("user_id", std::string(user_id));

  lbapi::Website website;
  Outcome out = exchange("AddWebsite", "POST", "/website", encode_form(fields), kBodyLimit, is_2xx,
                         [&](const std::string& body) { return website.UnmarshalJSON(body, local_records_); });
  result.status = out.status;
  result.error = std::move(out.error);
  // website is set whenever no error came back, so a 2xx answer without a JSON body yields a
  // default-constructed Website.
  if (!result.error) result.website = std::move(website);
  return result;
}

DeleteWebsiteResult Client::DeleteWebsite(std::string_view domain) const {
  DeleteWebsiteResult result;
  if (!isDomainName(domain)) {
    result.status = 400;
    result.error = ClientError::invalid_domain(std::string(domain));
    return result;
  }
  Outcome out = exchange(
      "DeleteWebsite", "DELETE", "/website/" + escape_path_segment(domain), std::nullopt, kDeleteBodyLimit,
      [](int status) { return status == 204; }, [](const std::string&) { return Result<void>(); });
  result.status = out.status;
  result.error = std::move(out.error);
  return result;
}

WebsiteNodesResult Client::GetWebsiteNodes(std::string_view domain) const {
  WebsiteNodesResult result;
  if (!isDomainName(domain)) {
    // This result has no status field, so a refused domain shows only as the error.
    result.error = ClientError::invalid_domain(std::string(domain));
    return result;
  }
  std::vector<std::string> nodes;
  Outcome out = exchange("GetWebsiteNodes", "GET", "/website/" + escape_path_segment(domain) + "/nodes", std::nullopt,
                         kBodyLimit, is_2xx, [&](const std::string& body) -> Result<void> {
                           auto decoded = decode_nodes(body);
                           if (!decoded) return fail(decoded.error());
                           nodes = std::move(*decoded);
                           return {};
                         });
  result.error = std::move(out.error);
  // nodes is set only when no error came back; a 2xx answer without a JSON body gives an empty
  // list.
  if (!result.error) result.nodes = std::move(nodes);
  return result;
}

}  // namespace orvalen::kestrix
