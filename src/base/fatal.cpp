/*
 * Writes a final message straight to standard error and ends the process without running
 * destructors.
 */
#include "base/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvalen {

[[noreturn]] void fatal_exit(int status, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // On a failed or zero-length write the rest of the message is dropped, but the exit still
    // happens.
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  exit_now(status);
}

[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace orvalen
