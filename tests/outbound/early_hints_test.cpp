/*
 * Exercises GetWebsiteLinksList against local HTTP peers acting as a website's upstreams. The
 * tests check which Link header elements and page link tags end up in Website::EarlyHintsURIs,
 * which log lines appear, and which request headers each upstream receives. Each test builds a
 * Website through the fixture's site helper, which turns the early_hints option on. It then starts
 * Upstream servers whose handlers record every request into Seen, calls GetWebsiteLinksList with
 * the fixture's EarlyHintsOptions, and compares results. LogCapture collects the messages, and
 * contacting and updated build the exact lines expected.
 */
#include "outbound/early_hints.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/gofmt.hpp"
#include "http_peer.hpp"
#include "log_capture.hpp"
#include "silent_listener.hpp"

using namespace orvalen;
using namespace orvalen::testing;
using namespace std::chrono_literals;

namespace {

using Links = std::vector<std::string>;

// A domain that resolves nowhere: every connection must go to the upstream.
const std::string kDomain = "www.example.invalid";

// The headers of the requests an upstream received.
struct Seen {
  // Handlers may run on a server thread other than the test's, so each member takes this lock
  // before touching requests.
  std::mutex mutex;
  std::vector<httplib::Headers> requests;
  void add(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    requests.push_back(req.headers);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  std::string header(std::size_t request, const std::string& name) {
    std::lock_guard lock(mutex);
    const auto it = requests.at(request).find(name);
    return it == requests.at(request).end() ? "<none>" : it->second;
  }
};

// An upstream that answers "/" with the given status, Link header fields and page.
struct Upstream {
  HttpPeer peer;
  Seen seen;
  Upstream(int status, std::vector<std::string> link_fields, std::string page,
           HttpPeer::Kind kind = HttpPeer::Kind::Plain, const TestCerts* certs = nullptr,
           std::string host = "127.0.0.1")
      : peer(kind, certs, std::move(host)) {
    // Captures status, link_fields and page by copy and this for seen; each Link field becomes its
    // own header line, so two fields give two Link headers.
    peer.server().Get("/", [=, this](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.status = status;
      for (const auto& f : link_fields) res.headers.emplace("Link", f);
      res.set_content(page, "text/html");
    });
    // Started only after the route is registered, so the first request already finds the handler.
    peer.start();
  }
};

// Binds to ::1 on port 0 (any free port). It returns false if either socket creation or the bind
// fails, and the IPv6 cases below run only when it returns true.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class EarlyHints : public ::testing::Test {
 protected:
  // Options is replaced as a whole, so a test that adds upstreams_use_https must do so after
  // calling this.
  static Website site(std::vector<std::string> upstreams, std::string domain = kDomain) {
    Website w;
    w.Name = std::move(domain);
    w.Upstreams = std::move(upstreams);
    w.Options = std::map<std::string, std::string>{{"early_hints", "1"}};
    return w;
  }
  static std::string contacting(const std::string& upstream, const std::string& domain = kDomain) {
    return "Contacting upstream " + domain + ": " + upstream + std::string(gofmt::kEllipsis);
  }
  static std::string updated(std::size_t n) {
    return "Early Hints URLs updated for " + kDomain + ": " + std::to_string(n) + " item(s) total";
  }

  LogCapture log;
  // The info_url reappears inside the User-Agent the upstream receives, as the header checks below
  // show.
  EarlyHintsOptions options{.info_url = "https://info.example/early-hints"};
};

TEST(LinkHeader, EveryElementCountsWithItsParametersCut) {
  // Every comma-separated element yields one entry, even an empty one or one after a trailing
  // comma. Text from ';' on is dropped and the outer angle brackets are removed; the spaced case
  // shows spaces inside the brackets survive.
  const std::pair<std::string, Links> cases[] = {
      {"</a.css>; rel=preload; as=style, </b.js>; rel=preload", {"/a.css", "/b.js"}},
      {"<https://cdn.example/x.css>;rel=canonical", {"https://cdn.example/x.css"}},
      {" << /spaced >> ;rel=x", {" /spaced "}},
      {"/bare, ,<>,", {"/bare", "", "", ""}},
      {"", {""}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(link_header_elements(value), want) << value;
}

// The header lists /b.js before /a.css, and /a.css also comes from the page.
TEST_F(EarlyHints, HeaderAndPageLinksMergeSortedFromTheUpstreamAddress) {
  Upstream up(200, {"</b.js>; rel=preload, </a.css>; rel=preload; as=style"},
              R"(<html><head><link rel="stylesheet" href="/a.css"></head></html>)");
  Website w = site({up.peer.address()});
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());

  // /a.css appears once though found twice, and the list is sorted regardless of the header's
  // order.
  EXPECT_EQ(w.EarlyHintsURIs, (Links{"/a.css", "/b.js"}));
  EXPECT_EQ(log.messages(), (Links{contacting(up.peer.address()), updated(2)}));
  ASSERT_EQ(up.seen.count(), 1u);
  // The Host is the website's domain, not the upstream address the connection went to.
  EXPECT_EQ(up.seen.header(0, "Host"), kDomain);
  EXPECT_EQ(up.seen.header(0, "User-Agent"),
            "Mozilla/5.0 (compatible; Kestrix/1.0; +https://info.example/early-hints)");
  EXPECT_EQ(up.seen.header(0, "Accept"), "text/html");
  EXPECT_EQ(up.seen.header(0, "Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(up.seen.header(0, "Accept-Language"), "en-US");
  EXPECT_EQ(up.seen.header(0, "Cookie"), "<none>");
}

// The expected list shows how links are picked. Attribute names match in any case but rel values
// only exactly and as one word, so /capital.css, /two-words.css and /upper-rel are left out. With
// repeated rel and href, the last counts, giving /last. &amp; is decoded. Links in script,
// noscript or comments are ignored. Header elements count whatever their rel, including the empty
// one between the commas.
TEST_F(EarlyHints, OnlyQualifyingLinkTagsOutsideTextElementsCount) {
  Upstream up(200, {"<https://cdn.example/font.woff2>; rel=canonical", "</b.js>,,</z>"},
              "<!DOCTYPE html><html><head>\n"
              "<link rel=Stylesheet href=/capital.css>\n"
              "<link rel=\"preload stylesheet\" href=/two-words.css>\n"
              "<link rel=canonical href=/canonical>\n"
              "<link rel=icon href=/icon.png>\n"
              "<link rel=preload>\n"
              "<link rel=preload href=\"\">\n"
              "<link rel=prefetch href=\"/q?a=1&amp;b=2\">\n"
              "<LINK REL=PRERENDER href=/upper-rel><LINK rel=prerender HREF=/next>\n"
              "<link rel=icon rel=preload href=/first href=/last />\n"
              "<script>document.write('<link rel=preload href=/in-script.js>')</script>\n"
              "<noscript><link rel=stylesheet href=/in-noscript.css></noscript>\n"
              "<!-- <link rel=preload href=/in-comment> -->\n"
              "</head><body><link rel=stylesheet href=/b.js></body></html>");
  // /b.js is met in both the header and the body, yet is kept once.
  Website w = site({up.peer.address()});
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());
  EXPECT_EQ(w.EarlyHintsURIs,
            (Links{"", "/b.js", "/last", "/next", "/q?a=1&b=2", "/z", "https://cdn.example/font.woff2"}));
}

// An entry without a port takes the port of the domain when the domain names one. This holds for a
// bare IPv6 address and a bracketed one alike.
TEST_F(EarlyHints, EntriesWithAndWithoutPortReachTheirAddress) {
  Upstream v4(200, {"</v4>"}, "");
  struct Case {
    std::string entry, domain, want;
  };
  const std::string v4port = std::to_string(v4.peer.port());
  // A domain with a port gives the URL's port, which entries without one use.
  std::vector<Case> cases = {
      {"127.0.0.1:" + v4port, kDomain, "/v4"},
      {"localhost:" + v4port, kDomain, "/v4"},
      {"127.0.0.1", kDomain + ":" + v4port, "/v4"},
  };
  // Declared outside the if so the IPv6 server lives until the loop below has used it.
  std::unique_ptr<Upstream> v6;
  if (has_ipv6_loopback()) {
    v6 = std::make_unique<Upstream>(200, Links{"</v6>"}, "", HttpPeer::Kind::Plain, nullptr, "::1");
    const std::string v6port = std::to_string(v6->peer.port());
    cases.push_back({"[::1]:" + v6port, kDomain, "/v6"});
    cases.push_back({"::1", kDomain + ":" + v6port, "/v6"});
    cases.push_back({"[::1]", kDomain + ":" + v6port, "/v6"});
  } else {
    std::printf("no IPv6 loopback on this machine: the IPv6 entries are not tried\n");
  }
  for (const auto& c : cases) {
    Website w = site({c.entry}, c.domain);
    const auto r = GetWebsiteLinksList(w, options);
    ASSERT_TRUE(r.has_value()) << c.entry << ": " << r.error().text();
    EXPECT_EQ(w.EarlyHintsURIs, Links{c.want}) << c.entry;
  }
  EXPECT_EQ(v4.seen.header(2, "Host"), kDomain + ":" + v4port);
}

// Upstreams are tried in list order until one answers: a refused port, then a 500 answer, each log
// a failure. The good upstream then ends the search, so the fourth is never contacted.
TEST_F(EarlyHints, FailingUpstreamsAreLoggedAndTheNextOneTried) {
  // free_port() gives a port with nothing listening, so the connection is refused.
  const std::string refused = "127.0.0.1:" + std::to_string(free_port());
  Upstream broken(500, {"</never>"}, "<link rel=preload href=/never>");
  Upstream good(200, {"</good>"}, "");
  Upstream unused(200, {"</unused>"}, "");
  Website w = site({refused, broken.peer.address(), good.peer.address(), unused.peer.address()});
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());

  EXPECT_EQ(w.EarlyHintsURIs, Links{"/good"});
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], contacting(refused));
  EXPECT_TRUE(lines[1].starts_with("Failed to contact upstream " + kDomain + ": ")) << lines[1];
  // Matches the transport error's text whether it says "connect" or "Connect".
  EXPECT_NE(lines[1].find("onnect"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], contacting(broken.peer.address()));
  EXPECT_EQ(lines[3], "Failed to contact upstream " + kDomain + ": 500 Internal Server Error");
  EXPECT_EQ(lines[4], contacting(good.peer.address()));
  EXPECT_EQ(lines[5], updated(1));
  EXPECT_EQ(unused.seen.count(), 0u);
}

// A successful answer with no links still decides. The old list becomes an empty list, not an
// absent one, and later upstreams are not tried.
TEST_F(EarlyHints, AnAnswerWithoutLinksEmptiesTheListAndDecides) {
  Upstream empty(200, {}, "<html><body>Hello</body></html>");
  Upstream unused(200, {"</unused>"}, "");
  Website w = site({empty.peer.address(), unused.peer.address()});
  w.EarlyHintsURIs = Links{"/old"};
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());
  ASSERT_TRUE(w.EarlyHintsURIs.has_value()) << "an empty list, not an absent one";
  EXPECT_TRUE(w.EarlyHintsURIs->empty());
  EXPECT_EQ(log.messages(), (Links{contacting(empty.peer.address()), updated(0)}));
  EXPECT_EQ(unused.seen.count(), 0u);
  // The empty list is serialized as an empty JSON array, unlike an absent list.
  EXPECT_NE(w.MarshalJSON().find(R"("early_hints_uris":[])"), std::string::npos);
}

// Both an empty upstream list and a list in which every upstream fails give the same error. In
// both cases EarlyHintsURIs keeps its earlier value.
TEST_F(EarlyHints, WithoutAnUpstreamAnsweringTheListStays) {
  Upstream not_found(404, {"</x>"}, "");
  for (const Links& upstreams : {Links{}, Links{not_found.peer.address(), "origin.example:99999"}}) {
    // Cleared each round so the messages compared belong to this round only.
    log.clear();
    Website w = site(upstreams);
    w.EarlyHintsURIs = Links{"/old"};
    const auto r = GetWebsiteLinksList(w, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "upstreams are not available");
    EXPECT_EQ(w.EarlyHintsURIs, Links{"/old"});
    if (upstreams.empty()) {
      EXPECT_TRUE(log.messages().empty());
    } else {
      EXPECT_EQ(
          log.messages(),
          (Links{contacting(upstreams[0]), "Failed to contact upstream " + kDomain + ": 404 Not Found",
                 contacting(upstreams[1]),
                 "Failed to contact upstream " + kDomain + ": invalid upstream address \"origin.example:99999\""}));
    }
  }
}

// The space makes the page URL unparsable. The call then fails before any upstream is contacted or
// any line is logged, and EarlyHintsURIs stays absent.
TEST_F(EarlyHints, AnUnparsablePageURLContactsNobody) {
  Upstream up(200, {"</x>"}, "");
  Website w = site({up.peer.address()}, "bad domain");
  const auto r = GetWebsiteLinksList(w, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("parse \"http://bad domain/\": ")) << r.error().text();
  EXPECT_EQ(up.seen.count(), 0u);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(w.EarlyHintsURIs.has_value());
}

// Only the exact value "1" makes the request use TLS. With "true", "11" or "", a plain request
// meets the TLS peer and fails, so the handler runs just once.
TEST_F(EarlyHints, HttpsOnlyWhenTheOptionIsExactlyOne) {
  TempDir dir;
  const TestCerts certs = make_test_certs(dir.str());  // for "localhost": not the domain, and not verified
  Upstream tls(200, {"</secure>"}, "", HttpPeer::Kind::Tls, &certs);
  for (const std::string value : {"1", "true", "11", ""}) {
    Website w = site({tls.peer.address()});
    (*w.Options)["upstreams_use_https"] = value;
    const auto r = GetWebsiteLinksList(w, options);
    EXPECT_EQ(r.has_value(), value == "1") << value;
    if (value == "1") {
      EXPECT_EQ(w.EarlyHintsURIs, Links{"/secure"});
    }
  }
  EXPECT_EQ(tls.seen.count(), 1u);
  EXPECT_EQ(tls.seen.header(0, "Host"), kDomain);
}

// The redirect names another host, yet the next request still reaches this peer. It carries the
// redirect's host in Host and the same request headers as before.
TEST_F(EarlyHints, RedirectsStayOnTheUpstreamWhateverTheirHost) {
  HttpPeer peer;
  Seen seen;
  peer.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    res.set_redirect("http://elsewhere.invalid:" + std::to_string(peer.port()) + "/landing", 302);
  });
  peer.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req);
    res.set_header("Link", "</landed>");
  });
  peer.start();

  // The entry has no port, so the port in the domain makes the connection reach peer.
  Website w = site({"127.0.0.1"}, kDomain + ":" + std::to_string(peer.port()));
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());
  EXPECT_EQ(w.EarlyHintsURIs, Links{"/landed"});
  ASSERT_EQ(seen.count(), 2u);
  EXPECT_EQ(seen.header(1, "Host"), "elsewhere.invalid:" + std::to_string(peer.port()));
  EXPECT_EQ(seen.header(1, "User-Agent"), seen.header(0, "User-Agent"));
  EXPECT_EQ(seen.header(1, "Accept"), "text/html");

  // Nine redirects are followed, a tenth is a transport failure.
  HttpPeer looping;
  looping.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 301); });
  looping.server().Get("/loop",
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 307); });
  looping.start();
  Website loop = site({looping.address()});
  log.clear();
  // With only one upstream, the redirect failure makes the whole call fail; the second log line
  // names the redirect.
  EXPECT_FALSE(GetWebsiteLinksList(loop, options).has_value());
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("redirect"), std::string::npos) << lines[1];
}

// The first upstream never completes its exchange within exchange_limit, which is cut to 300ms
// here. That failure is logged as a timeout, and the good upstream is tried next.
TEST_F(EarlyHints, AStalledUpstreamIsCutOffAtTheExchangeLimit) {
  SilentListener silent;
  Upstream good(200, {"</good>"}, "");
  options.exchange_limit = 300ms;
  Website w = site({silent.address(), good.peer.address()});
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());
  EXPECT_EQ(w.EarlyHintsURIs, Links{"/good"});
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("Failed to contact upstream " + kDomain + ": ")) << lines[1];
  EXPECT_NE(lines[1].find("timed out"), std::string::npos) << lines[1];
}

TEST_F(EarlyHints, ACompressedPageIsDecodedBeforeItIsRead) {
  HttpPeer peer;
  const std::string page = "<link rel=preload href=/zipped.js>";
  // The page is gzipped by hand and labelled with Content-Encoding. The links can only be found if
  // the client decodes the body, which it asked for with "Accept-Encoding: gzip, deflate".
  peer.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    httplib::detail::gzip_compressor gzip;
    std::string zipped;
    gzip.compress(page.data(), page.size(), true, [&](const char* d, std::size_t n) {
      zipped.append(d, n);
      return true;
    });
    res.set_header("Content-Encoding", "gzip");
    // A type that the test server leaves uncompressed itself.
    res.set_content(zipped, "application/octet-stream");
  });
  peer.start();
  Website w = site({peer.address()});
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());
  EXPECT_EQ(w.EarlyHintsURIs, Links{"/zipped.js"});
}

// Each page tag such as "<link rel=preload href=/l0>" is 27 bytes long.
TEST_F(EarlyHints, PageBytesAndLinksAreCapped) {
  std::string page;
  for (int i = 0; i < 10; ++i) page += "<link rel=preload href=/l" + std::to_string(i) + ">";
  Upstream up(200, {"</h1>, </h1>, </h2>"}, page);
  Website w = site({up.peer.address()});

  // The header gives /h1, /h1, /h2, which are two distinct links. The page then adds /l0 and /l1
  // before the cap of 4 stops it.
  options.max_links = 4;  // distinct, in the order met
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());
  EXPECT_EQ(w.EarlyHintsURIs, (Links{"/h1", "/h2", "/l0", "/l1"}));

  options.max_links = kEarlyHintsMaxLinks;
  // The tag for /l3 starts at byte 3 × 27 = 81, so a cap of 81 bytes keeps /l0 to /l2 whole and
  // nothing of /l3.
  options.max_page_bytes = page.find("<link rel=preload href=/l3>");
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value()) << "a page cut at the cap still counts";
  EXPECT_EQ(w.EarlyHintsURIs, (Links{"/h1", "/h2", "/l0", "/l1", "/l2"}));
}

// The body announces 10000 bytes but the connection drops after the first write. The call still
// succeeds with the complete tag read before the drop, while the unfinished tag for /cut is lost.
TEST_F(EarlyHints, APageThatBreaksOffKeepsTheLinksReadSoFar) {
  HttpPeer peer;
  peer.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(10000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drops the connection mid-body
                               const std::string part = "<link rel=preload href=/early><link rel=preload href=/cut";
                               sink.write(part.data(), part.size());
                               return true;
                             });
  });
  peer.start();
  Website w = site({peer.address()});
  ASSERT_TRUE(GetWebsiteLinksList(w, options).has_value());
  EXPECT_EQ(w.EarlyHintsURIs, Links{"/early"});
}

}  // namespace
