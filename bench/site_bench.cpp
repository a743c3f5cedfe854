// Cost of writing one website's files from the shipped template, as a
// maintenance reload does for every stored website: rendering, the checks
// that keep records nginx could not load out, and the file writes. The
// checks remember certificates found good, so these figures are those of a
// certificate already seen; the first check of one reads its key, which
// costs OpenSSL 3 roughly 0.4 to 1 ms more.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "site/nginx_checks.hpp"
#include "site/paths.hpp"
#include "site/site_files.hpp"

namespace {

namespace fs = std::filesystem;
using orvalen::Website;
using orvalen::site::Paths;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A scratch node root with the shipped template and a certificate pair made
// by openssl (key type as given: "rsa:2048" or "ec").
struct Node {
  std::string root;
  orvalen::Certificate certificate;

  explicit Node(const std::string& key_type) {
    root = (fs::temp_directory_path() / ("site_bench_" + std::to_string(::getpid()))).string();
    for (auto d : {orvalen::site::kSitesDir, orvalen::site::kCertsDir, orvalen::site::kKeysDir}) {
      fs::create_directories(root + std::string(d));
    }
    fs::create_directories(fs::path(root + std::string(orvalen::site::kTemplateFile)).parent_path());
    fs::copy_file(std::string(ORVALEN_SOURCE_DIR) + "/deploy/website.conf",
                  root + std::string(orvalen::site::kTemplateFile), fs::copy_options::overwrite_existing);
    const std::string opts = key_type == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1" : "-newkey " + key_type;
    const std::string cmd = "openssl req -x509 " + opts + " -nodes -days 2 -subj /CN=bench.example -keyout " + root +
                            "/k.pem -out " + root + "/c.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    certificate = {slurp(root + "/c.pem"), slurp(root + "/c.pem"), slurp(root + "/k.pem"), "", 0};
  }
  ~Node() { fs::remove_all(root); }

  Website record(bool with_certificate) const {
    Website w;
    w.Name = "bench.example";
    w.Subdomains = std::vector<std::string>{"www"};
    w.Upstreams = std::vector<std::string>{"10.0.0.1:8080", "10.0.0.2:8080"};
    w.KXnodes = std::vector<std::string>{"192.0.2.10", "192.0.2.11"};
    w.Options = std::map<std::string, std::string>{{"early_hints", "1"}};
    w.EarlyHintsURIs = std::vector<std::string>{"/a.css", "/b.js", "/c.woff2"};
    if (with_certificate) w.Certificate = certificate;
    return w;
  }
};

void quiet() {
  orvalen::log::set_sink([](std::string_view) {});
}

void BM_WriteWebsite(benchmark::State& state, const std::string& key_type, bool with_certificate) {
  quiet();
  const Node node(key_type);
  const Paths paths(node.root);
  const Website w = node.record(with_certificate);
  for (auto _ : state) orvalen::site::writeWebsiteConfigFile(w, paths);
}

void BM_CheckCertificate(benchmark::State& state, const std::string& key_type) {
  const Node node(key_type);
  for (auto _ : state) benchmark::DoNotOptimize(orvalen::site::check_certificate(node.certificate));
}

BENCHMARK_CAPTURE(BM_WriteWebsite, without_certificate, std::string("ec"), false);
BENCHMARK_CAPTURE(BM_WriteWebsite, ec_certificate, std::string("ec"), true);
BENCHMARK_CAPTURE(BM_WriteWebsite, rsa2048_certificate, std::string("rsa:2048"), true);
BENCHMARK_CAPTURE(BM_CheckCertificate, ec, std::string("ec"));
BENCHMARK_CAPTURE(BM_CheckCertificate, rsa2048, std::string("rsa:2048"));

}  // namespace

BENCHMARK_MAIN();
