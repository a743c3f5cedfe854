#pragma once
// The HTTP transport of the service client, on libcurl. One Transport serves
// every thread: cookies, DNS answers, TLS sessions and the public suffix list
// live in one share handle behind a lock per kind, and connections stay open
// in a pool of easy handles, one handle per exchange at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orvalen::kestrix {

// PEM texts read once when the client is built.
struct TlsMaterial {
  std::string ca_pem;    // the only roots trusted for the server's certificate
  std::string cert_pem;  // the client certificate presented in the handshake
  std::string key_pem;   // its private key
};

struct TransportOptions {
  // Overall limit of one exchange, redirects and reading the answer included;
  // 0 means none.
  std::chrono::milliseconds timeout{0};
  // Limit of opening a TCP connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Limit of a TLS handshake once the TCP connection is open.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // Mutual TLS: replaces the system's roots and presents a certificate.
  std::optional<TlsMaterial> tls;
  // Path of a local socket that every connection goes to; "" for TCP.
  std::string unix_socket;
  std::string user_agent;
};

struct HttpRequest {
  std::string method;                // "GET", "POST", "DELETE"
  std::string url;                   // absolute http:// or https:// URL
  std::vector<std::string> headers;  // "Name: value" lines, sent on every hop they may go to
  std::optional<std::string> body;   // with its Content-Type among the headers
  std::size_t body_limit = 0;        // bytes of the final answer's body kept at most
};

struct HttpExchange {
  // An answer arrived: status and headers are those of the final answer.
  bool answered = false;
  int status = 0;
  std::string content_type;
  std::string location;
  // The final answer's body; absent when reading it failed or it was longer
  // than the limit (body_error then says why).
  std::optional<std::string> body;
  std::optional<Error> body_error;
  // Why no answer arrived (connection, TLS, time-out, redirects).
  std::optional<Error> failure;
  std::chrono::microseconds total{0};  // the whole exchange, redirects included
  std::string trace;                   // timings and connection facts of the final request
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and follows redirects: at most ten requests in all;
  // after 301, 302 or 303 a POST (and after 303 anything but GET or HEAD)
  // goes on as a GET without body, after 307 and 308 unchanged; an
  // "Authorization" header goes only to the first host and its subdomains;
  // a 3xx without "Location" is the answer.
  HttpExchange perform(const HttpRequest& request) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace orvalen::kestrix
