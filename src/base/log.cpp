/*
 * Formats log lines as a time stamp followed by a level word, a message and key=value pairs. Each
 * whole line is written under one mutex, either to an installed sink or to standard error.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/gofmt.hpp"
#include "base/utf8.hpp"

namespace orvalen::log {
namespace {

std::mutex& write_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: usable until _Exit
  return *m;
}

std::function<void(std::string_view)>& sink() {
  // Held on the heap and never destroyed, like the mutex, so logging still works while the process
  // exits.
  static auto* s = new std::function<void(std::string_view)>;
  return *s;
}

void emit(std::string text) {
  text.push_back('\n');
  std::lock_guard lock(write_mutex());
  // An installed sink takes the line instead of standard error; the benchmarks install an empty
  // one to silence output.
  if (sink()) {
    sink()(text);
    return;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // A write cut short by a signal is retried, and a short write continues from where it
      // stopped.
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing better to do
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

constexpr std::string_view level_word(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Spaces, '=' and quotes would make a key=value pair ambiguous, so such values are quoted,
      // as is an empty value.
      if (b == ' ' || b == '=' || b == '"' || !gofmt::is_print(b)) return true;
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s.substr(i));
    if (!d.valid || !gofmt::is_print(d.rune)) return true;
    i += d.size;
  }
  return false;
}

}  // namespace

Attr::Attr(std::string_view k, std::chrono::nanoseconds v) : key(k), value(gofmt::duration(v)), text(false) {}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string text_value(std::string_view s) { return needs_quoting(s) ? gofmt::quote(s) : std::string(s); }

void line(std::string_view message) {
  std::string text = timestamp();
  text.push_back(' ');
  text.append(message);
  emit(std::move(text));
}

std::string format_record(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string text(level_word(level));
  text.push_back(' ');
  text.append(message);
  for (const Attr& a : attrs) {
    text.push_back(' ');
    text.append(text_value(a.key));
    text.push_back('=');
    // Attributes that are not text, such as durations, are written unquoted.
    text.append(a.text ? text_value(a.value) : a.value);
  }
  return text;
}

void record(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  // Records below Info are dropped.
  if (level < Level::Info) return;
  line(format_record(level, message, attrs));
}

void set_sink(std::function<void(std::string_view)> s) {
  // Takes the write mutex so a line being written never sees the sink change midway.
  std::lock_guard lock(write_mutex());
  sink() = std::move(s);
}

}  // namespace orvalen::log
