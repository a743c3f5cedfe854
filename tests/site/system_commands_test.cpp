// The nginx reload and the password change, run against stand-in programs
// that record their arguments, their standard input and where their
// standard streams lead.

#include "site/system_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "site_test_util.hpp"

using namespace orvalen;
using namespace orvalen::site;
using orvalen::site::testing::exists;
using orvalen::site::testing::LogLines;
using orvalen::testing::read_file;
using orvalen::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Records its arguments (one a line), where its standard streams lead and
// its standard input, then exits with $STANDIN_EXIT.
constexpr const char* kStandIn = R"(#!/bin/sh
printf '%s\n' "$@" > "$STANDIN_DIR/args"
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
printf '%s\n' "$streams" > "$STANDIN_DIR/streams"
if [ "${STANDIN_READ:-1}" = 1 ]; then cat > "$STANDIN_DIR/stdin"; fi
echo "noise on the standard streams"
echo "noise" >&2
exit "${STANDIN_EXIT:-0}"
)";

// Each test gets a temporary directory holding bin/sudo, a shell script that records its
// arguments, the targets of descriptors 0 to 2 and its input into STANDIN_DIR, and exits with
// STANDIN_EXIT; PATH is saved so a test may replace it.
class SystemCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null when PATH is unset; an empty string is kept then, so TearDown restores
    // PATH as empty rather than unset.
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    std::filesystem::create_directories(bin_dir());
    program_ = bin_dir() + "/sudo";
    write_file(program_, kStandIn);
    // Owner read, write and execute only: without the execute bit the script could not be launched
    // as a program.
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    ::setenv("STANDIN_DIR", dir_.str().c_str(), 1);
    ::setenv("STANDIN_EXIT", "0", 1);
    ::unsetenv("STANDIN_READ");
  }
  // Every variable the script reads is cleared, so the next test starts from the script's defaults
  // (read input, exit 0).
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("STANDIN_DIR");
    ::unsetenv("STANDIN_EXIT");
    ::unsetenv("STANDIN_READ");
  }

  std::string bin_dir() const { return dir_.str() + "/bin"; }
  std::string recorded(const char* what) const { return read_file(dir_.str() + "/" + what); }
  // Removes the previous run's records, so loop iterations cannot see each other's files and a
  // missing args file proves nothing ran.
  void forget() const {
    for (const char* f : {"args", "streams", "stdin"}) std::filesystem::remove(dir_.str() + "/" + f);
  }

  orvalen::testing::TempDir dir_;
  std::string program_;
  std::string old_path_;
};

}  // namespace

// The bin directory comes first in PATH, so "sudo" resolves to the script; systemctl itself is
// passed by absolute path, as the recorded arguments show.
TEST_F(SystemCommands, ReloadRunsSudoFromThePathWithNullInputAndDiscardedOutput) {
  ::setenv("PATH", (bin_dir() + ":/usr/bin:/bin").c_str(), 1);
  LogLines log;
  reloadNginxConfiguration();
  EXPECT_THAT(log.lines(), ElementsAre("Nginx configuration reloaded"));
  EXPECT_EQ(recorded("args"), "/usr/bin/systemctl\nreload\nnginx.service\n");
  // The readlink lines are in descriptor order 0, 1, 2; all three being /dev/null keeps the
  // script's noise out of the test output.
  EXPECT_EQ(recorded("streams"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(recorded("stdin"), "");
}

TEST_F(SystemCommands, FailedReloadsAreLoggedWithTheReason) {
  ::setenv("PATH", (bin_dir() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("STANDIN_EXIT", "1", 1);
  {
    LogLines log;
    reloadNginxConfiguration();
    EXPECT_THAT(log.lines(), ElementsAre("Can't reload nginx configuration, exit status 1"));
  }
  // PATH now holds only an empty directory, so the lookup of sudo fails and the log line carries
  // the lookup error instead of an exit status.
  const std::string empty = dir_.str() + "/empty";
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  {
    LogLines log;
    reloadNginxConfiguration();
    EXPECT_THAT(log.lines(),
                ElementsAre("Can't reload nginx configuration, exec: \"sudo\": executable file not found in $PATH"));
  }
}

TEST_F(SystemCommands, PasswordGoesThroughThePipeExactly) {
  // A password with a colon and blanks, and the empty password; the program path is passed
  // explicitly, so PATH plays no part.
  for (const std::string password : {"s3cret: with colon and blank", ""}) {
    SCOPED_TRACE(password);
    forget();
    LogLines log;
    handleSetPassword(password, program_);
    EXPECT_THAT(log.lines(), ElementsAre("Kestrix user's password changed"));
    EXPECT_EQ(recorded("args"), "/usr/sbin/chpasswd\n-c\nSHA512\n");
    // Exactly "kestrix:" plus the password, with no line break appended.
    EXPECT_EQ(recorded("stdin"), "kestrix:" + password);
    // Only the two output streams are checked, since descriptor 0 is the pipe, whose readlink
    // target differs on each run.
    EXPECT_THAT(recorded("streams"), HasSubstr("\n/dev/null\n/dev/null\n"));
  }
}

TEST_F(SystemCommands, PasswordWithALineBreakIsRefusedWithoutRunningAnything) {
  // A CR or LF anywhere, including at the very end, is refused before any process starts.
  for (const std::string password : {"new\nroot:x", "new\rpass", "trailing\n"}) {
    forget();
    LogLines log;
    handleSetPassword(password, program_);
    EXPECT_THAT(log.lines(), ElementsAre("Can't change user password"));
    EXPECT_FALSE(exists(dir_.str() + "/args"));
  }
}

TEST_F(SystemCommands, FailedPasswordChangesAreLoggedWithoutTheReasonOrThePassword) {
  ::setenv("STANDIN_EXIT", "1", 1);
  {
    LogLines log;
    handleSetPassword("pw-one", program_);
    EXPECT_THAT(log.lines(), ElementsAre("Can't change user password"));
  }
  {
    // A tool that ends without reading a large input: the writer meets a
    // closed pipe and must neither hang nor end the process.
    ::setenv("STANDIN_READ", "0", 1);
    LogLines log;
    // 1 << 20 is 1048576 bytes, more than a pipe buffers, so the write cannot complete before the
    // script exits without reading.
    handleSetPassword(std::string(1 << 20, 'p'), program_);
    EXPECT_THAT(log.lines(), ElementsAre("Can't change user password"));
  }
  {
    LogLines log;
    // A program path that does not exist yields the same generic line.
    handleSetPassword("pw-two", dir_.str() + "/missing");
    EXPECT_THAT(log.lines(), ElementsAre("Can't change user password"));
  }
}

// With no descriptor above the standard ones allowed, the pipe fails.
void set_password_without_descriptors(const std::string& program) {
  // Soft and hard limit 3 allow only descriptors 0 to 2, so pipe2 cannot get its two new
  // descriptors; an unprivileged process cannot raise a lowered hard limit, so this runs only
  // inside the EXPECT_EXIT child.
  const rlimit none{3, 3};
  ::setrlimit(RLIMIT_NOFILE, &none);
  handleSetPassword("pw", program);
}

TEST_F(SystemCommands, PipeThatCannotBeMadeEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the child instead of forking the current
  // process as is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(set_password_without_descriptors(program_), ::testing::ExitedWithCode(1),
              HasSubstr("pipe2: too many open files"));
  // Checked in the parent: the child ended before launching anything, so no args file was written.
  EXPECT_FALSE(exists(dir_.str() + "/args"));
}
