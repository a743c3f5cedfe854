// kestrix-stand-in: the test suite's Kestrix service as a program, for a
// local run of the controller without the real service.
//
//   KESTRIX_STAND_IN_API_KEY=secret kestrix-stand-in [--url-file FILE] [--nodes A,B]
//
// Listens on a free loopback port, writes its base URL (for KESTRIX_URL) to
// FILE and standard output, logs one line per request and runs until it
// receives SIGINT or SIGTERM. The API key comes from the environment so that
// it shows in no process list; without one, requests are not checked.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kestrix_service.hpp"

namespace {

int usage() {
  std::cerr << "usage: KESTRIX_STAND_IN_API_KEY=KEY kestrix-stand-in [--url-file FILE] [--nodes A,B,...]\n";
  return 2;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(text.substr(start, comma - start));
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  orvalen::testing::KestrixService::Options options;
  std::string url_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--url-file") {
      url_file = argv[++i];
    } else if (arg == "--nodes") {
      options.nodes = split(argv[++i]);
    } else {
      return usage();
    }
  }
  if (const char* key = std::getenv("KESTRIX_STAND_IN_API_KEY")) options.api_key = key;
  options.on_request = [](const orvalen::testing::KestrixService::Request& r) {
    std::printf("kestrix-stand-in: %s %s -> %d\n", r.method.c_str(), r.path.c_str(), r.status);
    std::fflush(stdout);
  };

  // The serving threads must not take the signals that end the program.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  orvalen::testing::KestrixService service(options);
  if (!url_file.empty()) {
    std::ofstream out(url_file, std::ios::trunc);
    out << service.url() << "\n";
    if (!out.flush()) {
      std::cerr << "kestrix-stand-in: can't write " << url_file << "\n";
      return 1;
    }
  }
  std::printf("kestrix-stand-in: serving %s (nodes:", service.url().c_str());
  for (const std::string& node : options.nodes) std::printf(" %s", node.c_str());
  std::printf(")\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
