/*
 * Builds errors with fixed texts for identities, wraps errors in context and searches the chain of
 * causes for an identity.
 */
#include "base/error.hpp"

namespace orvalen {

Error::Error(std::string text, ErrorId id) : text_(std::move(text)), id_(id) {}

Error Error::of(ErrorId id) {
  switch (id) {
    case ErrorId::RedisNil:
      return Error("redis: nil", id);
    case ErrorId::TransactionFailed:
      return Error("redis: transaction failed", id);
    case ErrorId::None:
      break;
  }
  return Error();
}

Error Error::wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.text_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(ErrorId id) const {
  // wrap leaves the outer error's id at None, so an identity is found only by walking each cause
  // in turn.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == id) return true;
  }
  return false;
}

}  // namespace orvalen
