/*
 * Starts child processes with posix_spawn and turns how they end into Result values. start
 * collects file actions (standard input from a given descriptor or the null device, optional
 * discarding of output, closing every descriptor above standard error) and signal attributes in a
 * SpawnSetup that frees them on every return. wait reaps the child and maps its status to an error
 * text, and run chains the two. write_all writes a whole buffer with SIGPIPE held back, so a
 * reader that went away becomes an error.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/syserror.hpp"

// Passed to the child, so it inherits our environment unchanged.
extern char** environ;

namespace orvalen::process {
namespace {

// Frees the spawn attributes and file actions on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Lowers only the first letter of strsignal's text, e.g. "Killed" becomes "killed", giving
// "signal: killed".
std::string signal_name(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

// Closes only a descriptor that is held and then marks it empty, so a second reset or the
// destructor after release() closes nothing.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so no child started meanwhile by another thread
  // inherits an end. A child still gets an end through stdin_fd, because dup2 clears the flag on
  // the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("pipe2", "", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<pid_t> start(const Command& command) {
  SpawnSetup s;
  if (command.stdin_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&s.actions, command.stdin_fd, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Descriptor 1 is opened first and then copied onto 2, so both go to the null device. When this
  // is false the child shares our output and error.
  if (command.discard_output) {
    ::posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&s.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Descriptors of other parts of the process (sockets, files) that lack
  // close-on-exec must not reach the child.
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);

  // The mask is emptied and every signal is reset to its default action, so signals we block or
  // ignore do not carry over into the child.
  sigset_t signals;
  ::sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(&s.attr, &signals);
  ::sigfillset(&signals);
  ::posix_spawnattr_setsigdefault(&s.attr, &signals);
  ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the program text as given. The c_str pointers stay valid because command outlives
  // the spawn call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = command.search_path
                     ? ::posix_spawnp(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), environ)
                     : ::posix_spawn(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc == 0) return pid;
  // ENOENT also comes from a missing path. The PATH text is used only for a bare name such as
  // "nginx"; "./x" gives "exec ./x: no such file or directory".
  if (command.search_path && rc == ENOENT && command.program.find('/') == std::string::npos) {
    return fail("exec: \"" + command.program + "\": executable file not found in $PATH");
  }
  return fail(os_error("exec", command.program, rc));
}

Result<void> wait(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait; any other failure, such as ECHILD, is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error("wait", "", errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail("signal: " + signal_name(WTERMSIG(status)));
  // The child neither exited nor was killed by a signal, so the raw status number is reported.
  return fail("exit status " + std::to_string(status));
}

Result<void> run(const Command& command) {
  const auto pid = start(command);
  if (!pid) return fail(pid.error());
  return wait(*pid);
}

Result<void> write_all(int fd, std::string_view data, std::string_view name) {
  // Block SIGPIPE for this thread while writing, and take back a pending
  // one raised by our own write, so a closed reader is an error value.
  sigset_t pipe_only, old;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  // Holds the first errno that is not EINTR. Short writes advance the view: 3 bytes written of 10
  // leave 7 for the next write.
  int err = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The failed write raised a SIGPIPE that stays pending while blocked. A zero-timeout
  // sigtimedwait takes it so it is not delivered when the old mask returns.
  if (err == EPIPE) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Reported only after the old mask is back in place.
  if (err != 0) return fail(os_error("write", name, err));
  return {};
}

}  // namespace orvalen::process
