/*
 * Builds the client's typed errors and turns an error answer into one. apiError gets a message
 * from the answer body through message_of, falls back to byte_list with a Warn record when the
 * body is not a JSON object, maps the status to a kind through kind_of, and passes both to
 * ClientError::api, which composes the display text. Only an ErrItemExists error keeps the
 * answer's location; every other kind gets "".
 */
#include "kestrix/errors.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "kestrix/json_read.hpp"

namespace orvalen::kestrix {

ClientError::ClientError(ErrorKind kind, std::string message, std::string location, std::string text)
    : kind_(kind), message_(std::move(message)), location_(std::move(location)), text_(std::move(text)) {}

ClientError ClientError::request(std::string text) {
  // The text serves as both message and display text, so one copy is taken before the original is
  // moved.
  std::string copy = text;
  return ClientError(ErrorKind::Request, std::move(text), "", std::move(copy));
}

ClientError ClientError::api(ErrorKind kind, std::string message, std::string location) {
  // The display text is fixed once here; text() and error() only return it. Example: kind
  // ErrNotFound with message "gone" gives "api error: gone".
  std::string text = kind == ErrorKind::ErrItemExists
                         ? fmt::format("error message: {}, existing item at: {}", message, location)
                         : fmt::format("api error: {}", message);
  return ClientError(kind, std::move(message), std::move(location), std::move(text));
}

ClientError ClientError::invalid_domain(std::string domain) {
  std::string text = "invalid domain name: " + domain;
  return ClientError(ErrorKind::ErrInvalidDomain, std::move(domain), "", std::move(text));
}

// Bytes go through unsigned char so bytes at or above 0x80 print as 0x80 to 0xff rather than as
// negatives; an empty body gives "[]byte{}".
std::string byte_list(const std::optional<std::string>& body) {
  if (!body) return "[]byte(nil)";
  std::string out = "[]byte{";
  for (std::size_t i = 0; i < body->size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("0x{:x}", static_cast<unsigned char>((*body)[i]));
  }
  out.push_back('}');
  return out;
}

namespace {

// The message of an error body, or the decoder's error when the body is not
// a JSON object (null counts as an empty one).
Result<std::string> message_of(const std::optional<std::string>& body) {
  // An absent body fails like empty input, so apiError lists it as "[]byte(nil)".
  if (!body) return fail("unexpected end of JSON input");
  simdjson::dom::parser parser;
  auto root = json_read::parse(parser, *body);
  if (!root) return fail(root.error());
  if (root->is_null()) return std::string("map[]");
  simdjson::dom::object obj;
  if (root->get_object().get(obj) != simdjson::SUCCESS) {
    return fail(json_read::type_error(*root, "the error body", "map[string]interface {}"));
  }
  // Of repeated keys the last one counts.
  std::optional<json_read::element> message;
  // Keys are compared exactly here, not without regard to letter case.
  for (auto field : obj) {
    if (field.key == "message") message = field.value;
  }
  // Without a "message" member the whole object is the message: {"code":1} gives "map[code:1]".
  if (!message) return json_read::default_form(*root);
  return json_read::default_form(*message);
}

// Any status not listed, including other 4xx and 5xx, gives the generic APIError kind.
ErrorKind kind_of(int status) {
  switch (status) {
    case 303: return ErrorKind::ErrItemExists;
    case 400: return ErrorKind::ErrInvalidInput;
    case 403: return ErrorKind::ErrForbidden;
    case 404: return ErrorKind::ErrNotFound;
    case 409: return ErrorKind::ErrConflict;
    default: return ErrorKind::APIError;
  }
}

}  // namespace

ClientError apiError(const ErrorAnswer& answer) {
  std::string message;
  if (auto decoded = message_of(answer.body)) {
    message = std::move(*decoded);
  } else {
    log::record(log::Level::Warn, "failed to parse error body", {{"error", decoded.error().text()}});
    message = byte_list(answer.body);
  }
  const ErrorKind kind = kind_of(answer.status);
  return ClientError::api(kind, std::move(message), kind == ErrorKind::ErrItemExists ? answer.location : "");
}

}  // namespace orvalen::kestrix
