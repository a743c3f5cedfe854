#include "base/syserror.hpp"

#include <string.h>

#include <cctype>

namespace orvalen {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error os_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text.push_back(' ');
    text.append(path);
  }
  return Error(text + ": " + errno_text(err));
}

}  // namespace orvalen
