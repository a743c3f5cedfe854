#include "harness.hpp"

#include <simdjson.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef E2E_CONTROLLER
#error "E2E_CONTROLLER must name the built controller"
#endif
#ifndef E2E_SOURCE_DIR
#error "E2E_SOURCE_DIR must name the source tree"
#endif

namespace orvalen::e2e {
namespace fs = std::filesystem;
using testing::json_list;
using testing::json_quote;
using testing::read_file;
using testing::write_file;

namespace {

// These absolute paths are appended to a node's root_, so "/opt/..." ends up nested under that
// node's folder. The trailing slash lets a domain or file name be added directly.
constexpr std::string_view kSites = "/opt/nginx/etc/nginx/sites-enabled/";
constexpr std::string_view kCerts = "/opt/nginx/usr/lib/ssl/certs/";
constexpr std::string_view kKeys = "/opt/nginx/usr/lib/ssl/private/";
constexpr std::string_view kTemplates = "/opt/kestrix/lib/kestrix/templates/";

// A null element gives an empty list. A non-array element or a non-string item throws
// simdjson_error, which Stored::parse catches.
std::vector<std::string> string_list(simdjson::dom::element e) {
  std::vector<std::string> out;
  if (e.is_null()) return out;
  for (simdjson::dom::element item : e.get_array()) out.emplace_back(std::string_view(item.get_string()));
  return out;
}

// A missing or null key gives "". A value that is present but not a string throws simdjson_error.
std::string text_member(simdjson::dom::object o, std::string_view key) {
  simdjson::dom::element e;
  if (o[key].get(e) != simdjson::SUCCESS || e.is_null()) return "";
  return std::string(std::string_view(e.get_string()));
}

// The wrapper that gives a program the test's hosts file: a mount namespace
// of its own (private propagation, so nothing leaks to the host) in which the
// file is bound over /etc/hosts before the program is started in its place.
std::vector<std::string> hosts_wrapper(const std::string& hosts_file, const std::vector<std::string>& argv) {
  // "e2e-hosts" becomes $0 and hosts_file becomes $1. After the bind mount, shift leaves argv in
  // "$@", so exec replaces the shell with the program. For example, {"cat","/etc/hosts"} runs cat
  // on the bound file.
  std::vector<std::string> out = {"unshare",
                                  "--mount",
                                  "--propagation",
                                  "private",
                                  "sh",
                                  "-c",
                                  "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"",
                                  "e2e-hosts",
                                  hosts_file};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The wrapper needs root for the mount namespace; a run without it can't
// test what the nodes resolve, so it fails instead of skipping.
void require_hosts_wrapper() {
  // The function-local static runs this check once per test process. An empty string means the
  // wrapper works; any other text is thrown again by every later call.
  static const std::string problem = [] {
    if (::geteuid() != 0) {
      return std::string(
          "the end-to-end suite runs each controller under `unshare --mount` with its own /etc/hosts, "
          "which needs root; run it as root (scripts/test in the CI container)");
    }
    testing::TempDir dir;
    const std::string hosts = dir.str() + "/hosts";
    write_file(hosts, "127.0.0.1 wrapper-check.e2e.test\n");
    // The output must equal the written line exactly. A failed run returns text starting with
    // "exit status other than 0", so it falls into the error branch.
    const std::string seen = run_with_hosts(hosts, {"cat", "/etc/hosts"});
    if (seen != "127.0.0.1 wrapper-check.e2e.test\n") {
      return "`unshare --mount` with a bind mount over /etc/hosts does not work here (got \"" + seen +
             "\"); the end-to-end suite needs it to give the controller its own hosts file";
    }
    return std::string();
  }();
  if (!problem.empty()) throw std::runtime_error(problem);
}

}  // namespace

// Builds the JSON by concatenating strings. Options come out in std::map key order. When
// certificate is absent, the certificate field is null, and when early_hints_uris is absent, that
// field is null. csr, last_updated and user_id are always the fixed values written here.
std::string Record::json() const {
  std::string options_json = "{";
  // A size above 1 means at least one pair already follows "{", so a comma is needed. For example,
  // two options give {"a":"x","b":"y"}.
  for (const auto& [k, v] : options)
    options_json += (options_json.size() > 1 ? "," : "") + json_quote(k) + ":" + json_quote(v);
  options_json += "}";
  std::string cert = "null";
  if (certificate) {
    cert = "{\"issuer\":" + json_quote(certificate->issuer) + ",\"public\":" + json_quote(certificate->pub) +
           ",\"private\":" + json_quote(certificate->priv) + ",\"csr\":\"\",\"last_updated\":1700000000}";
  }
  return "{\"domain\":" + json_quote(domain) + ",\"subdomains\":" + json_list(subdomains) +
         ",\"upstreams\":" + json_list(upstreams) + ",\"options\":" + options_json +
         ",\"status\":" + json_quote(status) + ",\"certificate\":" + cert + ",\"servers\":" + json_list(servers) +
         ",\"early_hints_uris\":" +
         (early_hints_uris ? json_list(*early_hints_uris) : "null") + ",\"version\":" + std::to_string(version) +
         ",\"int_state\":" + json_quote(int_state) + ",\"user_id\":\"user-1\"}";
}

// Text that is not JSON throws a runtime_error carrying the text. Type mismatches throw
// simdjson_error and are wrapped the same way. version is required: a missing or non-integer
// version throws. A null early_hints_uris stays nullopt, which keeps null apart from [].
Stored Stored::parse(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc) != simdjson::SUCCESS) throw std::runtime_error("stored record is not JSON: " + json);
  try {
    const simdjson::dom::object o = doc.get_object();
    Stored s;
    s.domain = text_member(o, "domain");
    s.status = text_member(o, "status");
    s.int_state = text_member(o, "int_state");
    s.version = o["version"].get_uint64();
    simdjson::dom::element e;
    // has_certificate is false both when the key is missing and when it is null.
    s.has_certificate = o["certificate"].get(e) == simdjson::SUCCESS && !e.is_null();
    if (o["servers"].get(e) == simdjson::SUCCESS) s.servers = string_list(e);
    if (o["early_hints_uris"].get(e) == simdjson::SUCCESS && !e.is_null()) s.early_hints_uris = string_list(e);
    if (o["options"].get(e) == simdjson::SUCCESS && !e.is_null()) {
      for (auto [k, v] : e.get_object()) s.options[std::string(k)] = std::string(std::string_view(v.get_string()));
    }
    return s;
  } catch (const simdjson::simdjson_error& err) {
    throw std::runtime_error(std::string("stored record does not read as a website (") + err.what() + "): " + json);
  }
}

// --- Store ---

Store::Store(const testing::RedisServer& server) : host_(server.host()), port_(server.port()) {
  connect();
}

Store::~Store() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

// Any old context is freed first, so a reconnect never leaks. The 5-second timeout bounds the
// connect, and redisSetTimeout applies it to each later command's reads and writes.
void Store::connect() {
  if (ctx_ != nullptr) redisFree(ctx_);
  const timeval timeout{5, 0};
  ctx_ = redisConnectWithTimeout(host_.c_str(), port_, timeout);
  if (ctx_ != nullptr && ctx_->err == 0) redisSetTimeout(ctx_, timeout);
}

// The pointers point into args, which stays alive for the call. Passing explicit lengths keeps
// arguments with binary or empty content intact. A null reply leaves ctx_->err set in hiredis, so
// the second attempt reconnects first. The caller owns the reply and must hold mutex_.
redisReply* Store::run(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx_ == nullptr || ctx_->err != 0) connect();
    if (ctx_ == nullptr || ctx_->err != 0) continue;
    auto* reply =
        static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (reply != nullptr) return reply;
  }
  throw std::runtime_error("store command " + args.front() +
                           " failed: " + (ctx_ != nullptr ? std::string(ctx_->errstr) : "no connection"));
}

// Status and string replies fall into the default case, so SET gives "OK". Integer replies come
// back in decimal, so LPUSH gives the new list length.
std::optional<std::string> Store::get(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<redisReply, void (*)(void*)> r(run(args), freeReplyObject);
  switch (r->type) {
    case REDIS_REPLY_NIL: return std::nullopt;
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_ERROR:
      throw std::runtime_error("store command " + args.front() + ": " + std::string(r->str, r->len));
    case REDIS_REPLY_ARRAY: throw std::runtime_error("store command " + args.front() + " gave a list");
    default: return std::string(r->str, r->len);
  }
}

// Any non-array, non-error reply, such as nil, gives an empty list. Elements that are neither
// integers nor text, such as nested arrays, become "".
std::vector<std::string> Store::list(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<redisReply, void (*)(void*)> r(run(args), freeReplyObject);
  if (r->type == REDIS_REPLY_ERROR)
    throw std::runtime_error("store command " + args.front() + ": " + std::string(r->str, r->len));
  std::vector<std::string> out;
  if (r->type != REDIS_REPLY_ARRAY) return out;
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    out.push_back(e->type == REDIS_REPLY_INTEGER ? std::to_string(e->integer)
                  : e->str != nullptr            ? std::string(e->str, e->len)
                                                 : std::string());
  }
  return out;
}

void Store::put(const Record& r) {
  put_raw(r.domain, r.json());
}

// Writes the key without queueing the domain. This lets a test store any text, including text that
// is not JSON.
void Store::put_raw(const std::string& domain, const std::string& text) {
  get({"SET", "ic:domain:" + domain, text});
}

// The lock is held across all four commands, so no other command from this Store can come between
// MULTI and EXEC. run is called directly because get would try to lock the non-recursive mutex
// again. Commands inside the transaction reply QUEUED, and errors are checked on each reply.
void Store::save(const Record& r) {
  std::lock_guard lock(mutex_);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"MULTI"}, {"SET", "ic:domain:" + r.domain, r.json()}, {"LPUSH", "website_queue", r.domain}, {"EXEC"}}) {
    std::unique_ptr<redisReply, void (*)(void*)> reply(run(args), freeReplyObject);
    if (reply->type == REDIS_REPLY_ERROR)
      throw std::runtime_error("save failed: " + std::string(reply->str, reply->len));
  }
}

// Pushes the domain onto website_queue without rewriting the record.
void Store::queue(const std::string& domain) {
  get({"LPUSH", "website_queue", domain});
}

// A missing key gives nullopt. A stored value that is not a record throws from Stored::parse.
std::optional<Stored> Store::stored(const std::string& domain) {
  const std::optional<std::string> text = get({"GET", "ic:domain:" + domain});
  if (!text) return std::nullopt;
  return Stored::parse(*text);
}

// --- Peers ---

Peers::Peers(Options options)
    : redis([&] {
        // Members are built in declaration order: dir, redis, dns, kestrix, then store. This is
        // why store(redis) finds the server already running.
        testing::RedisServer::Options o;
        o.persistent = options.persistent_redis;
        return o;
      }()),
      dns({.records = {{kMyIPName, "127.0.0.1"}, {kMyIPName, "::1"}}}),
      kestrix({.api_key = kApiKey}),
      store(redis) {
  // Writing the base hosts file here means it exists before any node binds it.
  hosts_file_ = dir.str() + "/hosts";
  add_hosts({});
  // Stores kApiKey in the settings hash in Redis.
  store.get({"HSET", "settings", "api-key", kApiKey});

  // One self-signed certificate for every website of the test (an EC key:
  // quick to make); it stands as its own issuer.
  const std::string cert = dir.str() + "/website.crt";
  const std::string key = dir.str() + "/website.key";
  // The wildcard CN and subjectAltName cover every *.e2e.test website, and -days 2 is enough for
  // one test run.
  if (testing::run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                         " -subj '/CN=*.e2e.test' -addext 'subjectAltName=DNS:*.e2e.test' -keyout '" +
                         key + "' -out '" + cert + "' 2>/dev/null") != 0) {
    throw std::runtime_error("openssl failed to make the websites' certificate");
  }
  // The certificate is self-signed, so the same certificate text serves as both issuer and public
  // part.
  certificate_ = {read_file(cert), read_file(cert), read_file(key)};

  // A customer's home page that asks for early links in both ways.
  upstream_.server().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    // Records the Host header and copies extra_links_ under the lock, so add_page_link can run at
    // the same time from test code.
    std::string extra;
    {
      std::lock_guard lock(mutex_);
      upstream_hosts_.push_back(req.get_header_value("Host"));
      extra = extra_links_;
    }
    // The Link header carries two preloads (a.css and b.js). The body adds a stylesheet link, a
    // font preload, an icon link and any extra links.
    res.set_header("Link", "</a.css>; rel=preload; as=style, </b.js>; rel=preload; as=script");
    res.set_content(
        "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/a.css\">"
        "<link rel=\"preload\" href=\"/c.woff2\" as=\"font\"><link rel=\"icon\" href=\"/i.png\">" +
            extra + "</head><body>hello</body></html>",
        "text/html");
  });
  // Started only after the route is registered, so no request arrives before the handler exists.
  upstream_.start();

  receiver_.server().Post("/hook/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // A missing X-Retry or User-Agent header is recorded as "". The record field starts as a
    // default-constructed Stored.
    WebhookCall call{req.path, req.get_header_value("X-Retry"), req.get_header_value("User-Agent"), {}};
    try {
      call.record = Stored::parse(req.body);
    } catch (const std::exception&) {
      // A body that does not parse is kept in the domain field, so the test still sees the call
      // instead of losing it.
      call.record.domain = "unreadable body: " + req.body;
    }
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // Always answers 200, whether or not the body parsed.
    res.status = 200;
  });
  receiver_.start();
}

// Names accumulate across calls, and duplicates are kept. Each call rewrites the whole file as the
// two base lines plus every name so far. For example, adding {"a.e2e.test"} and then
// {"b.e2e.test"} leaves both lines in the file.
void Peers::add_hosts(const std::vector<std::string>& names) {
  std::string text = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  std::lock_guard lock(mutex_);
  hosts_.insert(hosts_.end(), names.begin(), names.end());
  for (const std::string& name : hosts_) text += "127.0.0.1 " + name + "\n";
  // Rewritten in place: running nodes have this very file bound over theirs.
  write_file(hosts_file_, text);
}

std::string Peers::webhook(const std::string& domain) const {
  return receiver_.url() + "/hook/" + domain;
}

// Returns a copy taken under the lock, so the caller can use it while handlers keep appending.
std::vector<WebhookCall> Peers::webhook_calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Matches the path exactly. Moving out is fine because each element belongs to the copy returned
// by webhook_calls().
std::vector<WebhookCall> Peers::webhook_calls(const std::string& domain) {
  std::vector<WebhookCall> out;
  for (WebhookCall& c : webhook_calls())
    if (c.path == "/hook/" + domain) out.push_back(std::move(c));
  return out;
}

// Affects only responses served after this call. Earlier page loads kept their own snapshot.
void Peers::add_page_link(const std::string& href) {
  std::lock_guard lock(mutex_);
  extra_links_ += "<link rel=\"preload\" href=\"" + href + "\" as=\"image\">";
}

std::vector<std::string> Peers::upstream_hosts() {
  std::lock_guard lock(mutex_);
  return upstream_hosts_;
}

// status, int_state and version keep Record's defaults ("new", "new", 0).
Record Peers::website(const std::string& domain) {
  Record r;
  r.domain = domain;
  r.upstreams = {upstream()};
  r.options = {{"webhook", webhook(domain)}};
  r.certificate = certificate_;
  return r;
}

// The NUMSUB reply alternates channel name and count, so four channels give 8 elements with the
// counts at odd indices. For example, with n=2 the reply
// [website_updated_events,"2",...,maintainance_reload,"3"] passes. A shorter reply fails because
// of the size check.
bool Peers::wait_subscribed(int n, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        const std::vector<std::string> counts =
            store.list({"PUBSUB", "NUMSUB", "website_updated_events", "website_deleted_events", "settings_set_password",
                        "maintainance_reload"});
        for (std::size_t i = 1; i < counts.size(); i += 2)
          if (std::stoi(counts[i]) < n) return false;
        return counts.size() == 8;
      },
      limit);
}

// --- Node ---

Node::Node(Peers& peers, std::string name) : peers_(peers), name_(std::move(name)) {
  // Each node's folder is named after the node. Creating a second Node with the same name makes
  // copy_file throw when the template exists, because the target is already there.
  dir_ = peers_.dir.str() + "/" + name_;
  root_ = dir_ + "/root";
  // Creates the site, certificate, key and template folders under the node's root.
  for (const std::string_view d : {kSites, kCerts, kKeys, kTemplates}) fs::create_directories(root_ + std::string(d));
  // The shipped template, as an installation puts it in place. Without it
  // the node ends at its first site file, with the error on standard error.
  const std::string shipped = std::string(E2E_SOURCE_DIR) + "/deploy/website.conf";
  if (fs::exists(shipped)) fs::copy_file(shipped, root_ + std::string(kTemplates) + "website.conf");

  // sudo as the controller finds it on PATH: records what it was asked to
  // run and succeeds, standing in for the nginx reload.
  fs::create_directories(dir_ + "/bin");
  // The script appends all its arguments as one line to sudo.log. printf succeeds, so every sudo
  // call succeeds.
  write_file(dir_ + "/bin/sudo", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir_ + "/sudo.log'\n");
  // owner_all includes the execute bit the controller needs in order to run it from PATH.
  fs::permissions(dir_ + "/bin/sudo", fs::perms::owner_all);
}

// When start was never called, kill does nothing.
Node::~Node() {
  kill();
}

void Node::start(const std::map<std::string, std::string>& extra_env) {
  // Throws before any process starts when the wrapper is unusable.
  require_hosts_wrapper();
  testing::Process::Options o;
  o.env = {
      {"REDIS_HOST", peers_.redis.address()},
      {"CLUSTER_RESOLVER_IPV4", peers_.dns.ipv4_server()},
      {"CLUSTER_RESOLVER_IPV6", peers_.dns.ipv6_server()},
      {"CLUSTER_MYIP_NAME", kMyIPName},
      {"KESTRIX_URL", peers_.kestrix.url()},
      {"CONTROLLER_ROOT", root_},
      {"PATH", dir_ + "/bin:" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")},
  };
  // extra_env is applied after the defaults, so it can override any of them, including PATH.
  for (const auto& [name, value] : extra_env) o.env[name] = value;
  // Clears TLS, auth, database and proxy variables inherited from the runner's environment. The
  // node then talks plainly to the loopback peers.
  o.unset_env = {"REDIS_SSL",        "REDIS_DATABASE",  "REDIS_USER", "REDIS_PASSWORD", "KESTRIX_URL_CA",
                 "KESTRIX_URL_CERT", "KESTRIX_URL_KEY", "http_proxy", "https_proxy",    "HTTP_PROXY",
                 "HTTPS_PROXY",      "ALL_PROXY",       "all_proxy"};
  o.stderr_path = dir_ + "/stderr";
  o.stdout_path = dir_ + "/stdout";
  // stdout and stderr go to files in the node's folder; log() and messages() read the stderr file.
  process_ = std::make_unique<testing::Process>(hosts_wrapper(peers_.hosts_file(), {E2E_CONTROLLER}), o);
}

// Waits after SIGKILL so the process has ended before kill returns. process_ is kept, so running()
// reports false afterwards.
void Node::kill() {
  if (process_) {
    process_->signal(SIGKILL);
    process_->wait();
  }
}

bool Node::running() {
  return process_ && process_->running();
}

// For example, "x.e2e.test" maps to <root>/opt/nginx/etc/nginx/sites-enabled/x.e2e.test.
std::string Node::site_file(const std::string& domain) const {
  return root_ + std::string(kSites) + domain;
}
std::string Node::certificate_file(const std::string& domain) const {
  return root_ + std::string(kCerts) + domain + ".pem";
}
std::string Node::chain_file(const std::string& domain) const {
  return root_ + std::string(kCerts) + domain + ".trusted.pem";
}
std::string Node::key_file(const std::string& domain) const {
  return root_ + std::string(kKeys) + domain + ".key";
}

std::string Node::log() const {
  return read_file(dir_ + "/stderr");
}

std::vector<std::string> Node::messages() const {
  return testing::log_messages(log());
}

// Counts only messages that match exactly.
std::size_t Node::count(const std::string& message) const {
  std::size_t n = 0;
  for (const std::string& m : messages()) n += m == message;
  return n;
}

bool Node::wait_for(const std::string& message, std::chrono::milliseconds limit) {
  return wait_until(
      [&](const std::vector<std::string>& ms) { return std::find(ms.begin(), ms.end(), message) != ms.end(); }, limit);
}

// alive is read before the log. If the process has just exited, done still sees everything it
// wrote, and only after that does the method give up. Reversing these two steps could miss a final
// message. The loop polls every 20ms.
bool Node::wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  for (;;) {
    const bool alive = running();
    if (done(messages())) return true;
    if (!alive || Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> Node::sudo_calls() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(dir_ + "/sudo.log"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// Writes a minimal nginx.conf whose pid file, error log and temp folders all sit under this node's
// nginx folder. It includes the shipped http settings when present, plus every site file through a
// glob. -t -q only tests the configuration and never serves. A missing nginx returns a non-empty
// message, so the check counts as failed.
std::string Node::nginx_test() const {
  const std::string nginx = testing::find_program("nginx");
  if (nginx.empty()) return "nginx is not installed (package nginx-light, scripts/install-deps)";
  const std::string dir = dir_ + "/nginx";
  fs::create_directories(dir);
  std::string http_settings;
  const std::string shipped = std::string(E2E_SOURCE_DIR) + "/deploy/nginx-http.conf";
  if (fs::exists(shipped)) http_settings = "    include " + shipped + ";\n";
  write_file(dir + "/nginx.conf", "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\nevents {}\nhttp {\n" +
                                      "    access_log off;\n" + http_settings + "    client_body_temp_path " + dir +
                                      "/body;\n    proxy_temp_path " + dir + "/proxy;\n    fastcgi_temp_path " + dir +
                                      "/fastcgi;\n    uwsgi_temp_path " + dir + "/uwsgi;\n    scgi_temp_path " + dir +
                                      "/scgi;\n    include " + root_ + std::string(kSites) + "*;\n}\n");
  const std::string out = dir + "/nginx-t.out";
  const int rc = testing::run_shell(nginx + " -t -q -p " + dir + " -c " + dir + "/nginx.conf -e " + dir +
                                    "/error.log >" + out + " 2>&1");
  return rc == 0 ? "" : "exit " + std::to_string(rc) + ": " + read_file(out);
}

// --- helpers ---

bool in_order(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  // Checks that want is a subsequence of have: each match is searched for after the previous one.
  // So have [a,b,a] with want [a,a] is true, with want [b,b] is false, and an empty want is true.
  auto it = have.begin();
  for (const std::string& w : want) {
    it = std::find(it, have.end(), w);
    if (it == have.end()) return false;
    ++it;
  }
  return true;
}

// done is checked at least once, even when limit is zero, and then every 20ms until the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// stdout and stderr share one file, so the returned text includes error output. A status other
// than 0 within 10 seconds adds a prefix that callers can recognize.
std::string run_with_hosts(const std::string& hosts_file, const std::vector<std::string>& argv) {
  testing::TempDir dir;
  testing::Process::Options o;
  o.stdout_path = dir.str() + "/out";
  o.stderr_path = dir.str() + "/out";
  testing::Process p(hosts_wrapper(hosts_file, argv), o);
  if (p.wait_for(10s) != 0) return "exit status other than 0: " + read_file(dir.str() + "/out");
  return read_file(dir.str() + "/out");
}

}  // namespace orvalen::e2e
