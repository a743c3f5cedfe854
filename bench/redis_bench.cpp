// Round trips per second of the Redis client on loopback: one GET, one Load
// (GET and decoding) and one Save (WATCH, GET, MULTI/SET/LPUSH/EXEC), on one
// thread and on several sharing the pool; and one run of the minute's apply
// job over 20,000 settled websites, the walk every node does every minute.
// The server is REDIS_HOST (bench/redis.sh starts one).

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/handlers.hpp"
#include "store/application.hpp"
#include "store/localdb.hpp"
#include "store/website_store.hpp"

namespace {

using namespace orvalen;

const std::shared_ptr<redis::Client>& shared_client() {
  static const std::shared_ptr<redis::Client>& c = []() -> const std::shared_ptr<redis::Client>& {
    Result<std::shared_ptr<redis::Client>> made = initLocalDB(settings());
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().text().c_str());
      std::exit(2);
    }
    return *new std::shared_ptr<redis::Client>(*made);  // used until the process ends
  }();
  return c;
}

redis::Client& client() {
  return *shared_client();
}

Website sample() {
  Website w;
  w.Name = "bench.example";
  w.Subdomains = std::vector<std::string>{"www", "shop"};
  w.Upstreams = std::vector<std::string>{"192.0.2.10:443", "192.0.2.11:443"};
  w.Options = std::map<std::string, std::string>{{"early_hints", "1"}, {"webhook", "https://hook.example/x"}};
  w.Status = "online";
  w.IntState = "online";
  w.KXnodes = std::vector<std::string>{"198.51.100.1", "198.51.100.2"};
  w.EarlyHintsURIs = std::vector<std::string>{"/app.css", "/app.js"};
  w.Certificate = Certificate{std::string(1500, 'I'), std::string(1800, 'P'), std::string(1700, 'K'), "", 0};
  return w;
}

void BM_Get(benchmark::State& state) {
  if (state.thread_index() == 0) (void)client().set("bench:key", "value");
  for (auto _ : state) {
    Result<std::string> v = client().get("bench:key");
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Load(benchmark::State& state) {
  if (state.thread_index() == 0) (void)client().set(website_key("bench.example"), sample().MarshalJSON());
  for (auto _ : state) {
    Result<Website> w = Load("bench.example", client());
    if (!w) state.SkipWithError(w.error().text().c_str());
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Save(benchmark::State& state) {
  // One record per thread (saves of one key from many threads would measure
  // conflicts), version 0: always written, never stale.
  Website w = sample();
  w.Name = "bench-" + std::to_string(state.thread_index()) + ".example";
  for (auto _ : state) {
    Result<void> r = Save(w, client());
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) (void)client().del(std::string(kWebsiteQueue));
}

// The apply job over websites that are all online: a SCAN walk, one GET and
// one decoding per website, and a step that touches nothing.
void BM_ApplyJob(benchmark::State& state) {
  const auto websites = static_cast<int>(state.range(0));
  log::set_sink([](std::string_view) {});
  Website w = sample();
  for (int i = 0; i < websites; ++i) {
    w.Name = "walk-" + std::to_string(i) + ".example";
    (void)client().set(website_key(w.Name), w.MarshalJSON());
  }
  const Application app(shared_client());
  for (auto _ : state) core::applyWebsitesConfigCronJob(app);
  state.SetItemsProcessed(state.iterations() * websites);
  for (int i = 0; i < websites; ++i) (void)client().del(website_key("walk-" + std::to_string(i) + ".example"));
}

}  // namespace

BENCHMARK(BM_ApplyJob)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Get)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Load)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Save)->UseRealTime()->Threads(1)->Threads(8);

BENCHMARK_MAIN();
