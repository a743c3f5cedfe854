/*
 * Finds this node's public IPv4 and IPv6 addresses by asking one configured DNS resolver, over UDP
 * through c-ares, for a name that it answers with the asker's own address, and enters them in two
 * Redis sets. The resolver comes from the settings through parse_resolver, with timeout and
 * attempts from the options of /etc/resolv.conf. Each look-up opens its own channel, sends the
 * query up to attempts times, and polls the channel's sockets until on_answer has written the
 * result into a Query on the caller's stack. SelfRegisterClusterMember runs IPv4 and then IPv6
 * through register_member, and IsClusterMember checks both sets.
 */
#include "store/cluster.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/gofmt.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "store/application.hpp"

namespace orvalen {

namespace {

// The address family of a look-up with its texts.
struct Family {
  // AF_INET or AF_INET6; it selects the parser in read_addresses and is copied into Query so that
  // on_answer can pass it on.
  int af;
  // The DNS record type asked for: ns_t_a for IPv4, ns_t_aaaa for IPv6.
  int record_type;
  // Prefix wrapped around resolver and configuration errors; empty_answer is returned alone when
  // the resolver answered without an address.
  const char* lookup_failed;
  const char* empty_answer;
};

constexpr Family kIPv4{AF_INET, ns_t_a, "failed to lookup public IPv4", "no public IPv4 address found"};
constexpr Family kIPv6{AF_INET6, ns_t_aaaa, "failed to lookup public IPv6", "no public IPv6 address found"};

std::string server_text(const ResolverConfig& config) {
  if (config.address.find(':') != std::string::npos) return fmt::format("[{}]:{}", config.address, config.port);
  return fmt::format("{}:{}", config.address, config.port);
}

// The one translator of c-ares statuses into errors.
Error ares_error(int status, const ResolverConfig& config) {
  // The text carries the queried name and the server, as "lookup <name> on [::1]:53: <c-ares
  // message>".
  return Error(fmt::format("lookup {} on {}: {}", config.name, server_text(config), ares_strerror(status)));
}

// Lets a unique_ptr own the channel, so every early return in open_channel and lookup destroys it.
struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

Result<void> init_library() {
  // Initialised once per process under the function-local static guard; a failed status is kept,
  // so every later call fails the same way without trying again.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) return fail(fmt::format("c-ares: {}", ares_strerror(status)));
  return {};
}

// A channel that sends every query over UDP to the configured resolver only,
// one try per query; attempts are counted by the caller.
Result<Channel> open_channel(const ResolverConfig& config) {
  if (auto ok = init_library(); !ok) return fail(ok.error());
  ares_options options{};
  // A truncated answer is taken as it is rather than asked again over TCP.
  options.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH;
  // config.timeout is in milliseconds, which matches ARES_OPT_TIMEOUTMS below; the default 5000
  // waits five seconds for each try.
  options.timeout = static_cast<int>(config.timeout.count());
  // One try per query, so the loop in lookup alone decides how many attempts are made.
  options.tries = 1;
  ares_channel raw = nullptr;
  const int status = ares_init_options(&raw, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) return fail(ares_error(status, config));
  // From here the channel is owned, so the address failures below still destroy it.
  Channel channel(raw);

  ares_addr_port_node server{};
  server.next = nullptr;
  server.udp_port = config.port;
  server.tcp_port = config.port;
  // A ResolverConfig passed straight to GetOutboundIP is never run through parse_resolver, so an
  // address that is not an IP literal fails here; the one port serves both UDP and TCP.
  if (::inet_pton(AF_INET, config.address.c_str(), &server.addr.addr4) == 1) {
    server.family = AF_INET;
  } else if (::inet_pton(AF_INET6, config.address.c_str(), &server.addr.addr6) == 1) {
    server.family = AF_INET6;
  } else {
    return fail("invalid resolver address " + gofmt::quote(config.address));
  }
  // Replaces the channel's server list with this single server, so the nameservers of
  // /etc/resolv.conf are not asked.
  if (const int set = ares_set_servers_ports(channel.get(), &server); set != ARES_SUCCESS) {
    return fail(ares_error(set, config));
  }
  return channel;
}

// The outcome of one attempt, filled in by on_answer; done is the flag that wait_for_answer loops
// on.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;  // in the order of the answer
};

// The addresses of an answer, in its order, as canonical text.
int read_addresses(const unsigned char* abuf, int alen, int af, std::vector<std::string>& out) {
  // count goes in as the capacity of records and comes back as the number parsed, so an answer
  // with more than 16 records keeps only its first 16.
  constexpr int kMost = 16;  // only the first is used
  char text[INET6_ADDRSTRLEN];
  int count = kMost;
  if (af == AF_INET) {
    ares_addrttl records[kMost];
    const int status = ares_parse_a_reply(abuf, alen, nullptr, records, &count);
    if (status != ARES_SUCCESS) return status;
    for (int i = 0; i < count; ++i) {
      // An address that inet_ntop cannot render is skipped rather than failing the answer.
      if (::inet_ntop(AF_INET, &records[i].ipaddr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
  } else {
    ares_addr6ttl records[kMost];
    const int status = ares_parse_aaaa_reply(abuf, alen, nullptr, records, &count);
    if (status != ARES_SUCCESS) return status;
    for (int i = 0; i < count; ++i) {
      if (::inet_ntop(AF_INET6, &records[i].ip6addr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
  }
  return ARES_SUCCESS;
}

struct Query {
  int af;
  Answer answer;
};

// Runs on the calling thread from inside the c-ares calls made by lookup and wait_for_answer, so
// Query needs no lock; when parsing fails, the parser's status replaces ARES_SUCCESS.
void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto& query = *static_cast<Query*>(arg);
  query.answer.done = true;
  query.answer.status = status;
  if (status == ARES_SUCCESS) query.answer.status = read_addresses(abuf, alen, query.af, query.answer.addresses);
}

// Drives the channel until the query's callback has run.
void wait_for_answer(ares_channel channel, const Answer& answer) {
  // Ends only through on_answer; with one try per query, c-ares completes an unanswered query with
  // ARES_ETIMEOUT once config.timeout has passed.
  while (!answer.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i), writable = ARES_GETSOCK_WRITABLE(bits, i);
      // ares_getsock packs the active sockets from index 0, so the first slot with neither bit set
      // ends the list.
      if (!readable && !writable) break;
      fds.push_back(pollfd{sockets[i], static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0});
    }
    timeval limit{};
    const timeval* wait = ares_timeout(channel, nullptr, &limit);
    // Microseconds are rounded up so poll does not wake just before the c-ares deadline: 1 s and
    // 500 µs gives 1001 ms. With no deadline pending, poll waits 1000 ms.
    const int ms = wait == nullptr ? 1000 : static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int ready = ::poll(fds.data(), fds.size(), ms);
    if (ready < 0 && errno == EINTR) continue;
    // A poll time-out, or a poll error other than EINTR, lets c-ares expire overdue queries; this
    // is how a lost UDP reply becomes ARES_ETIMEOUT.
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const pollfd& fd : fds) {
      // POLLERR and POLLHUP count as readable, so c-ares reads the socket and meets the failure
      // itself.
      const bool in = (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0, out = (fd.revents & POLLOUT) != 0;
      if (in || out) ares_process_fd(channel, in ? fd.fd : ARES_SOCKET_BAD, out ? fd.fd : ARES_SOCKET_BAD);
    }
  }
}

// Statuses after which another attempt may fare better: the resolver did not
// answer, could not be reached, or failed on its side.
bool worth_another_attempt(int status) {
  return status == ARES_ETIMEOUT || status == ARES_ECONNREFUSED || status == ARES_ESERVFAIL ||
         status == ARES_EREFUSED || status == ARES_EBADRESP;
}

// Every attempt waits config.timeout for its answer. UDP opens no connection
// that could take time, so there is no connect time-out to set.
Result<std::string> lookup(const ResolverConfig& config, const Family& family) {
  auto channel = open_channel(config);
  if (!channel) return fail(Error::wrap(family.lookup_failed, channel.error()));
  // query lives in this frame and its address goes to c-ares; it outlives the request because
  // wait_for_answer returns only after on_answer has run.
  Query query{family.af, {}};
  // At least one attempt even when attempts is 0 or negative. With attempts 2, a first
  // ARES_ETIMEOUT sends the query once more, while a first success or ARES_ENODATA ends the loop.
  for (int attempt = 0; attempt < std::max(config.attempts, 1); ++attempt) {
    // Reset before each attempt so that done from the previous attempt cannot end the next wait at
    // once.
    query.answer = Answer{};
    ares_query(channel->get(), config.name.c_str(), ns_c_in, family.record_type, on_answer, &query);
    wait_for_answer(channel->get(), query.answer);
    if (!worth_another_attempt(query.answer.status)) break;
  }
  const Answer& answer = query.answer;
  // A name without records of this type (an empty answer) is no failure of
  // the look-up: the resolver answered, without an address.
  if (answer.status == ARES_ENODATA || (answer.status == ARES_SUCCESS && answer.addresses.empty())) {
    return fail(family.empty_answer);
  }
  if (answer.status != ARES_SUCCESS) return fail(Error::wrap(family.lookup_failed, ares_error(answer.status, config)));
  // Only the first address of the answer is used; the check above guarantees there is one.
  return answer.addresses.front();
}

// The settings' resolver for one family, with the host's per-query limits.
Result<ResolverConfig> configured_resolver(const char* variable, const std::string& value) {
  // The settings text must parse, name always comes from CLUSTER_MYIP_NAME, and the host's
  // resolv.conf options then override the timeout and attempts defaults.
  auto config = parse_resolver(value);
  if (!config) {
    return fail(Error::wrap(fmt::format("invalid {} value {}", variable, gofmt::quote(value)), config.error()));
  }
  config->name = settings().cluster_myip_name;
  // A missing or unreadable file gives empty text, which leaves the defaults of 5000 ms and 2
  // attempts.
  std::ifstream in("/etc/resolv.conf");
  std::stringstream text;
  text << in.rdbuf();
  apply_resolv_conf_options(text.str(), *config);
  return config;
}

constexpr const char* kIPv4Members = "settings:cluster:ipv4";
constexpr const char* kIPv6Members = "settings:cluster:ipv6";

using AddressLookup = std::function<Result<std::string>()>;

// Any IPv4 failure ends registration before IPv6 is asked. The count that SADD returns is not
// checked, so a member already in the set also counts as success.
Result<void> register_member(redis::Client& client, const AddressLookup& ipv4, const AddressLookup& ipv6) {
  const auto v4 = ipv4();
  if (!v4) return fail(Error::wrap("failed to get the instance IPv4 address", v4.error()));
  if (auto added = client.sadd(kIPv4Members, *v4); !added) {
    return fail(Error::wrap("failed to register the instance IPv4 address in the cluster", added.error()));
  }
  log::printf("Instance IPv4 address registered in the cluster: {}", *v4);

  // A node without IPv6 still serves; it just has no IPv6 entry.
  const auto v6 = ipv6();
  if (!v6) {
    log::printf("Skipping instance IPv6 address registration in the cluster: {}", v6.error().text());
    return {};
  }
  if (auto added = client.sadd(kIPv6Members, *v6); !added) {
    return fail(Error::wrap("failed to register the instance IPv6 address in the cluster", added.error()));
  }
  log::printf("Instance IPv6 address registered in the cluster: {}", *v6);
  return {};
}

}  // namespace

Result<void> Application::SelfRegisterClusterMember() const {
  return register_member(
      client(), [] { return GetOutboundIP(); }, [] { return GetOutboundIPv6(); });
}

Result<void> Application::SelfRegisterClusterMember(const ResolverConfig& ipv4, const ResolverConfig& ipv6) const {
  // The lambdas capture the configs by reference; register_member calls both before this function
  // returns.
  return register_member(
      client(), [&] { return GetOutboundIP(ipv4); }, [&] { return GetOutboundIPv6(ipv6); });
}

Result<bool> Application::IsClusterMember(std::string_view address) const {
  // Set membership compares exact strings, so "::1" and "0:0:0:0:0:0:0:1" differ; the stored
  // members are the canonical inet_ntop texts.
  const auto in_ipv4 = client().sismember(kIPv4Members, address);
  if (!in_ipv4) return fail(Error::wrap("failed to check IPv4 membership", in_ipv4.error()));
  const auto in_ipv6 = client().sismember(kIPv6Members, address);
  if (!in_ipv6) return fail(Error::wrap("failed to check IPv6 membership", in_ipv6.error()));
  return *in_ipv4 || *in_ipv6;
}

Result<ResolverConfig> parse_resolver(std::string_view text) {
  ResolverConfig config;
  std::string_view address = text, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing \"]\" in address " + gofmt::quote(text));
    address = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return fail("unexpected text after \"]\" in address " + gofmt::quote(text));
      port = rest.substr(1);
      if (port.empty()) return fail("missing port in address " + gofmt::quote(text));
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos && text.rfind(':') == colon) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return fail("missing port in address " + gofmt::quote(text));
  }
  // in6_addr is large enough for either family; the parsed bytes are only checked, not kept.
  in6_addr any{};
  if (::inet_pton(AF_INET, std::string(address).c_str(), &any) != 1 &&
      ::inet_pton(AF_INET6, std::string(address).c_str(), &any) != 1) {
    return fail("not an IP address: " + gofmt::quote(address));
  }
  config.address = address;
  if (!port.empty()) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be digits within 1 to 65535: "0", "65536" and "53x" all fail.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return fail("invalid port " + gofmt::quote(port));
    }
    config.port = value;
  }
  return config;
}

void apply_resolv_conf_options(std::string_view resolv_conf, ResolverConfig& config) {
  std::istringstream lines{std::string(resolv_conf)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    // Only lines whose first word is "options" are read; a later such line overrides an earlier
    // one for the same key.
    if (!(words >> word) || word != "options") continue;
    while (words >> word) {
      // Like the host's resolver, a number below one counts as one.
      const auto number = [&](std::string_view prefix) {
        long value = 0;
        const char* begin = word.data() + prefix.size();
        std::from_chars(begin, word.data() + word.size(), value);
        // A missing or unparsable number leaves 0, so "timeout:" and "timeout:abc" count as 1;
        // values above 2^24 are capped.
        return static_cast<int>(std::clamp(value, 1L, 1L << 24));
      };
      // resolv.conf gives seconds, so "timeout:3" becomes 3000 ms per attempt.
      if (word.starts_with("timeout:")) config.timeout = std::chrono::seconds(number("timeout:"));
      if (word.starts_with("attempts:")) config.attempts = number("attempts:");
    }
  }
}

Result<std::string> GetOutboundIP(const ResolverConfig& config) {
  return lookup(config, kIPv4);
}

Result<std::string> GetOutboundIPv6(const ResolverConfig& config) {
  return lookup(config, kIPv6);
}

Result<std::string> GetOutboundIP() {
  // A bad setting fails before any network use, as "failed to lookup public IPv4: invalid
  // CLUSTER_RESOLVER_IPV4 value ...".
  const auto config = configured_resolver("CLUSTER_RESOLVER_IPV4", settings().cluster_resolver_ipv4);
  if (!config) return fail(Error::wrap(kIPv4.lookup_failed, config.error()));
  return GetOutboundIP(*config);
}

Result<std::string> GetOutboundIPv6() {
  const auto config = configured_resolver("CLUSTER_RESOLVER_IPV6", settings().cluster_resolver_ipv6);
  if (!config) return fail(Error::wrap(kIPv6.lookup_failed, config.error()));
  return GetOutboundIPv6(*config);
}

}  // namespace orvalen
