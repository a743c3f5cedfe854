#pragma once
// Child processes started with posix_spawn: a program with its arguments,
// standard input from the null device or a descriptor of ours, output
// discarded or inherited, and its end turned into an error value.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvalen::process {

// Owns one file descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe whose ends are closed on exec (a child gets only what it is
// given). Error: "pipe2: <reason>".
Result<Pipe> make_pipe();

struct Command {
  std::string program;            // a path, or a name looked up on PATH when search_path is set
  std::vector<std::string> args;  // the arguments after the program's name
  bool search_path = false;
  int stdin_fd = -1;           // the child's standard input; -1: the null device
  bool discard_output = true;  // standard output and error to the null device; false: ours
};

// Starts the command with our environment and working directory, no other
// descriptor of ours, an empty signal mask and default signal actions.
// Returns the child's id, or the failure to start: `exec: "name":
// executable file not found in $PATH` for a name not on PATH, else
// "exec <program>: <reason>".
Result<pid_t> start(const Command& command);

// Waits for the child to end. Success for exit status 0; otherwise the
// error "exit status <n>" or "signal: <name>" (e.g. "signal: killed").
Result<void> wait(pid_t pid);

// start() and then wait().
Result<void> run(const Command& command);

// Writes all of data to fd. Errors: "write <name>: <reason>" ("write:
// <reason>" without a name); a reader that went away gives "broken pipe"
// instead of the signal that would end the process.
Result<void> write_all(int fd, std::string_view data, std::string_view name = "");

}  // namespace orvalen::process
