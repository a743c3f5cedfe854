#pragma once
// A node's folders under a temporary root, and the log lines of a test.

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fixtures.hpp"
#include "site/paths.hpp"

namespace orvalen::site::testing {

// The sites, certificate, key and template folders under a fresh root.
class NodeRoot {
 public:
  NodeRoot() : paths_(dir_.str()) {
    for (const auto d : {kSitesDir, kCertsDir, kKeysDir})
      std::filesystem::create_directories(dir_.str() + std::string(d));
    std::filesystem::create_directories(std::filesystem::path(paths_.template_file()).parent_path());
  }
  const Paths& paths() const { return paths_; }
  std::string root() const { return dir_.str(); }
  void set_template(const std::string& text) const { orvalen::testing::write_file(paths_.template_file(), text); }

 private:
  orvalen::testing::TempDir dir_;
  Paths paths_;
};

// Collects log lines without their date and time while alive.
class LogLines {
 public:
  LogLines() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // "2006/01/02 15:04:05 " comes first; the line end last.
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  ~LogLines() { log::set_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace orvalen::site::testing
