#pragma once
// The client of the Kestrix service's REST API: register a website, remove
// it, and fetch the service's nodes that serve it. One Client serves every
// thread of the process; it does not change after NewClient returns.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/errors.hpp"
#include "kestrix/lbapi.hpp"
#include "kestrix/transport.hpp"

namespace orvalen::kestrix {

// What the options of NewClient change before the transport is made.
struct ClientConfig {
  TransportOptions transport;
  // Where decoding a registration answer reads the website's local settings;
  // empty: the fallback settings.
  lbapi::RecordReader local_records;
};

using ClientOption = std::function<void(ClientConfig&)>;

// The overall limit of one exchange (connection, request, redirects and
// reading the whole answer).
ClientOption WithTimeout(std::chrono::milliseconds timeout);

// Mutual TLS with the three PEM files. When any path is empty: the Info
// record "Mutual TLS is not configured" and nothing changes. Files that
// can't be loaded end the process with status 2 (after an Error record).
// Otherwise only the CA file's certificates are trusted for the service and
// the client certificate is presented in the handshake.
ClientOption WithMutualTLS(std::string ca_cert_path, std::string cert_path, std::string key_path);

// The store that registration answers take their local settings from.
ClientOption WithLocalRecords(lbapi::RecordReader records);

// Limits of opening a connection and of its TLS handshake, while no overall
// limit is set (30 s and 10 s unless changed).
ClientOption WithConnectLimits(std::chrono::milliseconds connect, std::chrono::milliseconds handshake);

struct AddWebsiteResult {
  std::optional<lbapi::Website> website;  // the decoded answer on success
  int status = -1;                        // the answer's status; 400 for a refused domain; -1 without a usable answer
  std::optional<ClientError> error;
};

struct DeleteWebsiteResult {
  int status = -1;
  std::optional<ClientError> error;
};

struct WebsiteNodesResult {
  std::vector<std::string> nodes;
  std::optional<ClientError> error;
};

class Client {
 public:
  Client(std::string base_url, std::string api_key, ClientConfig config);

  // POST /website with the form fields "domain", "ip" (the addresses joined
  // with ",") and "user_id" (when not empty). Success: any 2xx.
  AddWebsiteResult AddWebsite(std::string_view domain, std::string_view user_id,
                              std::span<const std::string> addresses) const;
  // DELETE /website/{domain}. Success: 204 only.
  DeleteWebsiteResult DeleteWebsite(std::string_view domain) const;
  // GET /website/{domain}/nodes. Success: any 2xx; the list may be empty.
  WebsiteNodesResult GetWebsiteNodes(std::string_view domain) const;

  // The base URL every request path is appended to (ends in "/v1.0").
  const std::string& base_url() const { return base_url_; }

 private:
  struct Outcome {
    int status = -1;  // of a usable answer
    std::optional<ClientError> error;
  };
  // Decodes a success answer's JSON body into the operation's result.
  using Decoder = std::function<Result<void>(const std::string& body)>;

  // One exchange with the shared steps of every operation: the request, the
  // typed error of an error answer, the decoding of a JSON success body, and
  // the log records.
  Outcome exchange(std::string_view operation, std::string method, const std::string& path,
                   std::optional<std::string> form, std::size_t body_limit, const std::function<bool(int)>& success,
                   const Decoder& decode) const;

  std::string base_url_;   // for logs and errors
  std::string wire_base_;  // what is sent: base_url_, or http://localhost/... over a local socket
  std::vector<std::string> headers_;
  lbapi::RecordReader local_records_;
  std::unique_ptr<Transport> transport_;
};

// Checks a base URL: set, parseable, with scheme http or https and a host,
// or unix and a socket path.
Result<void> validateBaseURL(std::string_view base_url);

// The client for the service at base_url. The base URL gets the version
// path "/v1.0" unless it ends in it, and loses trailing "/". An invalid base
// URL ends the process with status 2. Options apply in order, after the
// defaults.
std::unique_ptr<Client> NewClient(std::string_view base_url, std::string_view api_key,
                                  const std::vector<ClientOption>& options);

}  // namespace orvalen::kestrix
