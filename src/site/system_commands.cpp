#include "site/system_commands.hpp"

#include <thread>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace orvalen::site {

void reloadNginxConfiguration() {
  const auto done =
      process::run({.program = "sudo", .args = {"/usr/bin/systemctl", "reload", "nginx.service"}, .search_path = true});
  if (!done) {
    log::printf("Can't reload nginx configuration, {}", done.error().text());
    return;
  }
  log::line("Nginx configuration reloaded");
}

void handleSetPassword(const std::string& message) {
  handleSetPassword(message, kSudo);
}

void handleSetPassword(const std::string& message, const std::string& sudo) {
  // A line break would end the account tool's record and start another.
  if (message.find_first_of("\r\n") != std::string::npos) {
    log::line("Can't change user password");
    return;
  }
  auto pipe = process::make_pipe();
  if (!pipe) {
    log::line(pipe.error().text());
    exit_now(1);
  }
  std::thread writer([fd = std::move(pipe->write), record = "kestrix:" + message] {
    // A failed write needs no report: the tool then fails and says so.
    (void)process::write_all(fd.get(), record);
  });
  auto started =
      process::start({.program = sudo, .args = {"/usr/sbin/chpasswd", "-c", "SHA512"}, .stdin_fd = pipe->read.get()});
  // Our copy of the reading end goes now, so that the writer meets a closed
  // pipe rather than waiting for ever when the tool is gone.
  pipe->read.reset();
  const auto done = started ? process::wait(*started) : Result<void>(fail(started.error()));
  writer.join();
  log::line(done ? "Kestrix user's password changed" : "Can't change user password");
}

}  // namespace orvalen::site
