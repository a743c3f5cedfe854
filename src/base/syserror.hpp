#pragma once
// System call failures as error texts in the node tools' usual form:
// "open /path: no such file or directory".

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvalen {

// The C library's text for errno value err, with its first letter in lower
// case ("permission denied").
std::string errno_text(int err);

// "<op> <path>: <errno text>", e.g. "open /x: permission denied"; without a
// path "<op>: <errno text>".
Error os_error(std::string_view op, std::string_view path, int err);

}  // namespace orvalen
