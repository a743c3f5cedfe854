#pragma once
// The one way the process ends on a fatal condition, from any thread.

#include <string_view>

namespace orvalen {

// Writes text and a line end to standard error as it is (no time stamp),
// then ends the process at once with status. No destructors run, so other
// threads cannot race static teardown.
[[noreturn]] void fatal_exit(int status, std::string_view text);

// Ends the process at once with status after a log line has been written.
[[noreturn]] void exit_now(int status);

}  // namespace orvalen
