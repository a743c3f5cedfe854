#pragma once
// The two system commands the controller runs through sudo: the nginx
// reload and the change of the "kestrix" account's password.

#include <string>

namespace orvalen::site {

inline constexpr const char* kSudo = "/usr/bin/sudo";

// Runs "sudo /usr/bin/systemctl reload nginx.service" (sudo found on PATH,
// input from the null device, output discarded) and logs "Nginx
// configuration reloaded" or "Can't reload nginx configuration, %v" with the
// exit status or the failure to start. Never fails otherwise.
void reloadNginxConfiguration();

// Sets the password of the account "kestrix" to message through
// "<sudo> /usr/sbin/chpasswd -c SHA512", fed "kestrix:" and the message
// (no line end) through a pipe by a thread of its own. Logs "Kestrix user's
// password changed" or "Can't change user password"; a message holding a
// line break is refused without running anything. The password appears in
// no log line and on no command line. A pipe that can't be made ends the
// process with status 1 after logging its error. sudo is kSudo in
// production; tests name a stand-in.
void handleSetPassword(const std::string& message);
void handleSetPassword(const std::string& message, const std::string& sudo);

}  // namespace orvalen::site
