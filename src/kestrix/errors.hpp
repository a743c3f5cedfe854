#pragma once
// The errors of the service client. Every answer the service gives outside an
// operation's success statuses becomes an APIError of the kind its status
// selects; callers tell the kinds apart by kind().

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvalen::kestrix {

enum class ErrorKind {
  Request,           // no usable answer: connection, TLS, time-out, redirects, body over the limit or undecodable
  APIError,          // an error answer not listed below
  ErrInvalidInput,   // 400
  ErrForbidden,      // 403
  ErrNotFound,       // 404
  ErrConflict,       // 409
  ErrItemExists,     // 303, with the answer's "Location"
  ErrInvalidDomain,  // the domain name failed isDomainName; nothing was sent
};

class ClientError {
 public:
  // A failed exchange; text is the transport's or the decoder's.
  static ClientError request(std::string text);
  // An error answer of the given kind with the service's message.
  static ClientError api(ErrorKind kind, std::string message, std::string location = {});
  // A domain name refused before sending.
  static ClientError invalid_domain(std::string domain);

  ErrorKind kind() const { return kind_; }
  // True for every kind that carries an APIError (all but Request).
  bool is_api_error() const { return kind_ != ErrorKind::Request; }
  // The APIError's message: the service's message, or the rejected domain.
  const std::string& message() const { return message_; }
  // ErrItemExists: where the service says the item is ("" when not said).
  const std::string& location() const { return location_; }
  // "api error: <message>", "error message: <message>, existing item at:
  // <location>", "invalid domain name: <domain>", or the failure's text.
  const std::string& text() const { return text_; }
  // The same text as a plain error value.
  Error error() const { return Error(text_); }

 private:
  ClientError(ErrorKind kind, std::string message, std::string location, std::string text);

  ErrorKind kind_;
  std::string message_;
  std::string location_;
  std::string text_;
};

// What apiError reads of an answer.
struct ErrorAnswer {
  int status = 0;
  std::optional<std::string> body;  // absent: none was read, or it was over the size limit
  std::string location;             // the "Location" header, "" when absent
};

// The typed error for an error answer. The message is the body's "message"
// (a string as it is, any other value in the default value form), else the
// whole object in that form; a body that is not a JSON object is listed
// byte by byte (with a Warn record "failed to parse error body").
ClientError apiError(const ErrorAnswer& answer);

// "[]byte{0x7b, 0x7d}" for the bytes of body, "[]byte(nil)" for no body.
std::string byte_list(const std::optional<std::string>& body);

}  // namespace orvalen::kestrix
