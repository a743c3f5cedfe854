#pragma once
// Errors as values. An Error has a text, an optional identity that callers
// compare against, and an optional wrapped cause whose identity stays
// reachable through every wrapping.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvalen {

// Identities that callers test for. None is an ordinary error.
enum class ErrorId {
  None,
  RedisNil,           // "redis: nil": the key does not exist
  TransactionFailed,  // "redis: transaction failed": a watched key changed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorId id = ErrorId::None);

  // The identity error with its fixed text.
  static Error of(ErrorId id);

  // Wraps cause as "<context>: <cause text>", keeping the cause reachable.
  // context is the part before ": %w", e.g. "failed to load website".
  static Error wrap(std::string_view context, const Error& cause);

  const std::string& text() const { return text_; }
  ErrorId id() const { return id_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the identity.
  bool is(ErrorId id) const;

  bool operator==(const Error& other) const { return text_ == other.text_ && id_ == other.id_; }

 private:
  std::string text_;
  ErrorId id_ = ErrorId::None;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result<void>: an operation that returns nothing but may fail.

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace orvalen
