#pragma once
// The process-wide logger. Every record becomes exactly one line on standard
// error, written with one system call under one lock, so lines from different
// threads never interleave.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvalen::log {

enum class Level { Debug, Info, Warn, Error };

// One key=value attribute of a structured record. Texts are quoted when they
// need it; numbers and durations are written as they are.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, const char* v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)), text(false) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)), text(false) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)), text(false) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), text(false) {}
  Attr(std::string_view k, std::chrono::nanoseconds v);

  std::string key;
  std::string value;
  bool text;
};

// Writes "<date> <time> <message>".
void line(std::string_view message);

// line() with a message formatted by fmt.
template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes "<date> <time> <LEVEL> <message> key=value..." when level is at or
// above the threshold (Info).
void record(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});

// The structured record's text without date and time, e.g.
// `INFO API response received url=http://x status_code=200`.
std::string format_record(Level level, std::string_view message, std::initializer_list<Attr> attrs);

// A text value as a structured record writes it: quoted when empty or when it
// holds a blank, "=", a double quote or a non-printable character.
std::string text_value(std::string_view s);

// Sends every line (with its line end) to sink instead of standard error;
// an empty function restores standard error. For tests.
void set_sink(std::function<void(std::string_view)> sink);

// The current local date and time as "2006/01/02 15:04:05".
std::string timestamp();

}  // namespace orvalen::log
