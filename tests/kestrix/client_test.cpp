/*
 * Drives a `kestrix::Client` against `FakeKestrix`, which answers each method and path with a
 * canned `Answer` and records every request it receives. The tests cover the base URL (how it is
 * normalised, validated, and how a bad one ends the process with status 2), the encoded form and
 * headers, how answers map to error kinds and texts, redirects, body limits, and transport
 * behaviour: timeouts, the TLS handshake, cookies, shared use across threads, and a local socket.
 * Log output is checked through `LogLines`, which captures the single log sink. Mutual-TLS
 * certificates are built once per suite.
 */
#include "kestrix/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "fake_kestrix.hpp"
#include "fixtures.hpp"

using namespace orvalen;
using namespace orvalen::kestrix;
using namespace orvalen::testing;
using namespace std::chrono_literals;
using Answer = FakeKestrix::Answer;

namespace {

// A distinctive value, so the Logs test can search every log line for it.
constexpr const char* kKey = "kx-secret-key-0123456789";

// Collects the log lines written while it lives.
class LogLines {
 public:
  // Replaces the single process-wide sink, so only one `LogLines` should be alive at a time. The
  // lock is there because client calls may log from other threads.
  LogLines() {
    log::set_sink([this](std::string_view s) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(s);
    });
  }
  // Clears the sink, so no later log call reaches this destroyed object.
  ~LogLines() { log::set_sink({}); }

  // Returns a copy taken under the lock, so callers can iterate while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain text.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  // Mutable, so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Defaults to the test key and a ten-second timeout; tests pass their own options where the
// timeout matters.
std::unique_ptr<Client> client_for(const std::string& url, const std::string& key = kKey,
                                   std::vector<ClientOption> options = {WithTimeout(10s)}) {
  return NewClient(url, key, options);
}

// One IPv4 and one bracketed IPv6 address, both with ports. In the form they join with a comma and
// are percent-encoded (see the AddWebsite test).
const std::vector<std::string> kAddresses = {"10.0.0.1:8080", "[::1]:443"};

}  // namespace

// Each case names the base path the client must end up with. The fake answers only at that path,
// so a wrong base also shows up as a failed request.
TEST(BaseURL, VersionStepAndTrailingSlashes) {
  struct Case {
    std::string path;
    std::string want_base_path;
    bool already_versioned;
  };
  // Traces: "/api/" loses its trailing slash and gains "/v1.0". "/api/v1.0/" already ends in the
  // version, so it is kept and logged once. "/V1.0" counts as unversioned because the match is
  // case-sensitive. "//a/./b/../c" is cleaned to "/a/c".
  const Case cases[] = {
      {"", "/v1.0", false},
      {"/", "/v1.0", false},
      {"/api", "/api/v1.0", false},
      {"/api/", "/api/v1.0", false},
      {"/api/v1.0/", "/api/v1.0", true},
      {"/api/v1.0", "/api/v1.0", true},
      {"/V1.0", "/V1.0/v1.0", false},
      {"//a/./b/../c", "/a/c/v1.0", false},
  };
  FakeKestrix service;
  for (const Case& c : cases) {
    service.answer("GET", c.want_base_path + "/website/example.com/nodes", Answer{200, R"(["n1"])"});
    // Created per case, so each case sees only its own log lines.
    LogLines logs;
    const auto client = client_for(service.url() + c.path);
    EXPECT_EQ(client->base_url(), service.url() + c.want_base_path) << c.path;
    const auto nodes = client->GetWebsiteNodes("example.com");
    EXPECT_FALSE(nodes.error) << c.path << ": " << nodes.error->text();
    EXPECT_EQ(nodes.nodes, std::vector<std::string>{"n1"}) << c.path;
    const auto info = logs.with("Using existing API version in base URL");
    if (c.already_versioned) {
      ASSERT_EQ(info.size(), 1u) << c.path;
      EXPECT_NE(info[0].find("INFO Using existing API version in base URL base_url=" + service.url() + c.path),
                std::string::npos)
          << info[0];
    } else {
      EXPECT_TRUE(info.empty()) << c.path;
    }
  }
}

TEST(BaseURL, Validation) {
  // An empty expected text means the URL is accepted. "localhost:8080" parses with "localhost" as
  // its scheme. "https:api.kestrix.test" has a valid scheme but no "//", and so no host. An
  // upper-case scheme is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Orvalen API base URL is not set"},
      {"api.kestrix.test", "Invalid base URL: missing scheme (http://, https:// or unix://)"},
      {"/v1.0", "Invalid base URL: missing scheme (http://, https:// or unix://)"},
      {"ftp://api.kestrix.test", "Invalid base URL: scheme must be http, https, or unix"},
      {"localhost:8080", "Invalid base URL: scheme must be http, https, or unix"},
      {"http://", "Invalid base URL: missing host"},
      {"https:api.kestrix.test", "Invalid base URL: missing host"},
      {"unix://", "Invalid base URL: missing socket path"},
      {"http://[::1", R"(Invalid base URL format: parse "http://[::1": missing ']' in host)"},
      {"http://h:port/", R"(Invalid base URL format: parse "http://h:port/": invalid port ":port" after host)"},
      {"http://h/%zz", R"(Invalid base URL format: parse "http://h/%zz": invalid URL escape "%zz")"},
      {":8080", R"(Invalid base URL format: parse ":8080": missing protocol scheme)"},
      {"http://h/\n", R"(Invalid base URL format: parse "http://h/\n": net/url: invalid control character in URL)"},
      {"HTTPS://API.kestrix.test/", ""},
      {"http://127.0.0.1:8080/api", ""},
      {"unix:///run/kestrix.sock", ""},
  };
  for (const auto& [url, want] : cases) {
    const Result<void> st = validateBaseURL(url);
    // A false `Result` carries the error whose text is compared.
    EXPECT_EQ(st ? "" : st.error().text(), want) << url;
  }
}

TEST(BaseURL, InvalidOneEndsTheProcessWithStatus2) {
  // The threadsafe style re-runs the test in a fresh child process, so the death check doesn't
  // fork a process that has other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each pattern is matched against the child's stderr and must be the whole output: the message
  // and one newline.
  const std::pair<std::string, std::string> cases[] = {
      {"", "^Orvalen API base URL is not set\n$"},
      {"api.kestrix.test", R"(^Invalid base URL: missing scheme \(http://, https:// or unix://\)
$)"},
      {"ftp://api.kestrix.test", "^Invalid base URL: scheme must be http, https, or unix\n$"},
      {"http://", "^Invalid base URL: missing host\n$"},
  };
  for (const auto& [url, want] : cases) {
    // An empty option list is enough, because the base URL is checked before any option matters.
    EXPECT_EXIT(NewClient(url, kKey, {}), ::testing::ExitedWithCode(2), want) << url;
  }
}

TEST(AddWebsite, FormBodyAndHeadersAsTheServiceReceivesThem) {
  FakeKestrix service;
  // The answer's load-balancer settings are deliberately different from the fallback, to show that
  // they are replaced.
  service.answer("POST", "/v1.0/website",
                 Answer{201, R"({"domain":"example.com","ip":["10.0.0.1"],"status":"active",)"
                             R"("settings":{"rules":{"humans":"allow"},"loadbalancer":{"force_https":false,)"
                             R"("certs_issuer":"custom"}}})"});
  const auto client = client_for(service.url());

  // The user id holds a space and an '&'; both must survive form encoding.
  const auto added = client->AddWebsite("example.com", "user 1&2", kAddresses);
  ASSERT_FALSE(added.error) << added.error->text();
  EXPECT_EQ(added.status, 201);
  ASSERT_TRUE(added.website);
  EXPECT_EQ(added.website->Domain, "example.com");
  EXPECT_EQ(added.website->Status, "active");
  ASSERT_TRUE(added.website->Settings);
  EXPECT_EQ(added.website->Settings->Rules, (std::map<std::string, std::string>{{"humans", "allow"}}));
  // Whatever the answer says about the load balancer gives way to the
  // local settings (here: no store, so the fallback).
  EXPECT_EQ(added.website->Settings->Loadbalancer, lbapi::FallbackSettings());

  // An empty user id and no addresses: the body keeps an empty ip field and drops user_id.
  const auto without_user = client->AddWebsite("example.com", "", {});
  ASSERT_FALSE(without_user.error);

  const auto got = service.received();
  ASSERT_EQ(got.size(), 2u);
  // The addresses are joined by ',' and then encoded: ':' is %3A, ',' is %2C, '[' and ']' are %5B
  // and %5D, a space is '+', and '&' is %26.
  const std::string want_body = "domain=example.com&ip=10.0.0.1%3A8080%2C%5B%3A%3A1%5D%3A443&user_id=user+1%262";
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1.0/website");
  EXPECT_EQ(got[0].body, want_body);
  // The body is sent with an exact length, not chunked.
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(want_body.size()));
  EXPECT_FALSE(got[0].has("Transfer-Encoding"));
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].header("Accept"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_NE(got[0].header("User-Agent").find("generated REST client"), std::string::npos);
  EXPECT_EQ(got[1].body, "domain=example.com&ip=");
}

TEST(AddWebsite, NoAuthorizationWithoutAKey) {
  FakeKestrix service;
  service.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, "[]"});
  // An empty or whitespace-only key sends no Authorization header; all three requests still go
  // out.
  for (const std::string key : {"", "   ", "\t\n"}) {
    const auto client = client_for(service.url(), key);
    EXPECT_FALSE(client->GetWebsiteNodes("example.com").error);
  }
  for (const auto& r : service.received()) EXPECT_FALSE(r.has("Authorization"));
  EXPECT_EQ(service.received().size(), 3u);
}

TEST(AddWebsite, DecodesOnlyJsonAnswers) {
  FakeKestrix service;
  const auto client = client_for(service.url());

  // A non-JSON content type means the body is not decoded. The call succeeds with an empty website
  // and no error.
  service.answer("POST", "/v1.0/website", Answer{200, R"({"domain":"example.com"})", "text/html"});
  const auto html = client->AddWebsite("example.com", "", kAddresses);
  ASSERT_FALSE(html.error);
  ASSERT_TRUE(html.website);
  EXPECT_EQ(*html.website, lbapi::Website{}) << "an empty record without settings";

  // A JSON answer of the wrong shape fails as a request error. The status is reported as -1 even
  // though the service answered 200.
  service.answer("POST", "/v1.0/website", Answer{200, R"({"domain":["not","text"]})"});
  const auto bad = client->AddWebsite("example.com", "", kAddresses);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.status, -1);
  EXPECT_EQ(bad.error->kind(), ErrorKind::Request);
  EXPECT_FALSE(bad.website);
}

TEST(Errors, EveryKindAndText) {
  struct Case {
    Answer answer;
    ErrorKind kind;
    std::string message;
    std::string text;
  };
  // The status picks the kind: 400, 403, 404, 409 and 303 each have their own kind, and anything
  // else is APIError. The message is the "message" field, and with duplicate keys the later one
  // wins. Without that field, the whole object is printed in map[...] notation, with 1000000 shown
  // as 1e+06 and null as map[]. A body that isn't a JSON object, or isn't JSON, is printed as a
  // byte list. The 303 case has no Location header, so its location is empty.
  const Case cases[] = {
      {{400, R"({"message":"bad input"})"}, ErrorKind::ErrInvalidInput, "bad input", "api error: bad input"},
      {{403, R"({"message":"no"})"}, ErrorKind::ErrForbidden, "no", "api error: no"},
      {{404, R"({"message":"x"})"}, ErrorKind::ErrNotFound, "x", "api error: x"},
      {{409, R"({"message":"taken","message":"later wins"})"},
       ErrorKind::ErrConflict,
       "later wins",
       "api error: later wins"},
      {{500, R"({"error":"x"})"}, ErrorKind::APIError, "map[error:x]", "api error: map[error:x]"},
      {{502, R"({"message":42.5})"}, ErrorKind::APIError, "42.5", "api error: 42.5"},
      {{502, R"({"message":{"z":[1,true,null,"s"],"a":1000000,"m":{}}})"},
       ErrorKind::APIError,
       "map[a:1e+06 m:map[] z:[1 true <nil> s]]",
       "api error: map[a:1e+06 m:map[] z:[1 true <nil> s]]"},
      {{503, "null"}, ErrorKind::APIError, "map[]", "api error: map[]"},
      {{418, "oops", "text/plain"},
       ErrorKind::APIError,
       "[]byte{0x6f, 0x6f, 0x70, 0x73}",
       "api error: []byte{0x6f, 0x6f, 0x70, 0x73}"},
      {{400, "[\"a\"]"},
       ErrorKind::ErrInvalidInput,
       "[]byte{0x5b, 0x22, 0x61, 0x22, 0x5d}",
       "api error: []byte{0x5b, 0x22, 0x61, 0x22, 0x5d}"},
      {{500, "", "text/plain"}, ErrorKind::APIError, "[]byte{}", "api error: []byte{}"},
      {{303, R"({"message":"exists"})"},
       ErrorKind::ErrItemExists,
       "exists",
       "error message: exists, existing item at: "},
  };
  FakeKestrix service;
  const auto client = client_for(service.url());
  for (const Case& c : cases) {
    service.answer("POST", "/v1.0/website", c.answer);
    LogLines logs;
    const auto r = client->AddWebsite("example.com", "", kAddresses);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.status, c.answer.status) << c.text;
    EXPECT_EQ(r.error->kind(), c.kind) << c.text;
    EXPECT_TRUE(r.error->is_api_error()) << c.text;
    EXPECT_EQ(r.error->message(), c.message);
    EXPECT_EQ(r.error->text(), c.text);
    EXPECT_EQ(r.error->location(), "");
    EXPECT_FALSE(r.website);
    const bool byte_list = c.message.starts_with("[]byte");
    // Only the byte-list cases log a parse warning.
    EXPECT_EQ(logs.with("WARN failed to parse error body error=").size(), byte_list ? 1u : 0u) << c.text;
    const auto info = logs.with("INFO API response received");
    // Each answer is logged once, with the URL, status and duration, whatever its kind.
    ASSERT_EQ(info.size(), 1u) << c.text;
    EXPECT_NE(info[0].find("url=" + service.url() + "/v1.0/website status_code=" + std::to_string(c.answer.status) +
                           " duration="),
              std::string::npos)
        << info[0];
  }
}

TEST(Errors, InvalidDomainSendsNothing) {
  FakeKestrix service;
  const auto client = client_for(service.url());
  // The domain is checked before anything is sent, and the status 400 is set locally.
  const auto added = client->AddWebsite("bad_domain!.com", "", kAddresses);
  ASSERT_TRUE(added.error);
  EXPECT_EQ(added.status, 400);
  EXPECT_EQ(added.error->kind(), ErrorKind::ErrInvalidDomain);
  EXPECT_EQ(added.error->message(), "bad_domain!.com");
  EXPECT_EQ(added.error->text(), "invalid domain name: bad_domain!.com");
  // An IP literal is not accepted as a domain name, and neither is "a..b" with its empty label.
  const auto deleted = client->DeleteWebsite("1.2.3.4");
  EXPECT_EQ(deleted.status, 400);
  EXPECT_EQ(deleted.error->text(), "invalid domain name: 1.2.3.4");
  EXPECT_EQ(client->GetWebsiteNodes("a..b").error->kind(), ErrorKind::ErrInvalidDomain);
  EXPECT_TRUE(service.received().empty());
}

TEST(Redirects, SeeOtherIsFollowedWithGetAndTemporaryKeepsThePost) {
  FakeKestrix service;
  // A 303 that has a Location is followed, unlike the 303 in the error table, which has none.
  service.answer("POST", "/v1.0/website", Answer{303, "", "text/plain", {{"Location", "/v1.0/website/example.com"}}});
  service.answer("GET", "/v1.0/website/example.com", Answer{200, R"({"domain":"example.com"})"});
  const auto client = client_for(service.url());
  const auto seen = client->AddWebsite("example.com", "", kAddresses);
  ASSERT_FALSE(seen.error) << seen.error->text();
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.website->Domain, "example.com");

  service.answer("POST", "/v1.0/website", Answer{307, "", "text/plain", {{"Location", "/v1.0/website2"}}});
  service.answer("POST", "/v1.0/website2", Answer{201, "{}"});
  EXPECT_EQ(client->AddWebsite("example.com", "", kAddresses).status, 201);

  // Requests in order: the first POST, the GET it turned into, then the POST to the 307 target.
  const auto got = service.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].body, "");
  EXPECT_FALSE(got[1].has("Content-Type"));
  // The key stays on a redirect to the same host.
  EXPECT_EQ(got[1].header("Authorization"), std::string("Bearer ") + kKey) << "same host";
  EXPECT_EQ(got[3].method, "POST");
  EXPECT_EQ(got[3].path, "/v1.0/website2");
  // The 307 resend carries the same form body.
  EXPECT_EQ(got[3].body, got[2].body);
}

TEST(Redirects, NineAreFollowedTheTenthFails) {
  for (const int redirects : {9, 10}) {
    FakeKestrix service;
    std::string path = "/v1.0/website/example.com/nodes";
    // Builds a chain of `redirects` hops ending at a 200. With 9 hops the client makes 10 requests
    // and succeeds; with 10, it stops after the tenth answer is a redirect, so the 200 is never
    // requested.
    for (int i = 1; i <= redirects; ++i) {
      const std::string next = "/hop/" + std::to_string(i);
      service.answer("GET", path, Answer{302, "", "text/plain", {{"Location", next}}});
      path = next;
    }
    service.answer("GET", path, Answer{200, R"(["n"])"});
    const auto nodes = client_for(service.url())->GetWebsiteNodes("example.com");
    if (redirects == 9) {
      EXPECT_FALSE(nodes.error) << nodes.error->text();
      EXPECT_EQ(nodes.nodes, std::vector<std::string>{"n"});
    } else {
      ASSERT_TRUE(nodes.error);
      EXPECT_EQ(nodes.error->kind(), ErrorKind::Request);
      EXPECT_NE(nodes.error->text().find("stopped after 10 redirects"), std::string::npos) << nodes.error->text();
      EXPECT_EQ(service.received().size(), 10u);
    }
  }
}

TEST(Redirects, AuthorizationStaysWithTheServiceHost) {
  FakeKestrix other;
  other.answer("GET", "/elsewhere", Answer{200, "[]"});
  FakeKestrix service;
  // Same address, other host name: the key must not follow.
  const std::string elsewhere = "http://localhost:" + std::to_string(other.peer().port()) + "/elsewhere";
  service.answer("GET", "/v1.0/website/example.com/nodes", Answer{302, "", "text/plain", {{"Location", elsewhere}}});
  EXPECT_FALSE(client_for(service.url())->GetWebsiteNodes("example.com").error);
  // The redirect is followed, but without the Authorization header.
  ASSERT_EQ(other.received().size(), 1u);
  EXPECT_FALSE(other.received()[0].has("Authorization"));
}

TEST(Limits, BodiesOneByteOverTheLimit) {
  FakeKestrix service;
  const auto client = client_for(service.url());
  // A JSON list of exactly 1,048,576 bytes decodes; one byte more fails.
  const auto list_of = [](std::size_t size) { return "[\"" + std::string(size - 4, 'a') + "\"]"; };
  service.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, list_of(1048576)});
  const auto at_limit = client->GetWebsiteNodes("example.com");
  ASSERT_FALSE(at_limit.error) << at_limit.error->text();
  EXPECT_EQ(at_limit.nodes.size(), 1u);

  service.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, list_of(1048577)});
  LogLines logs;
  const auto over = client->GetWebsiteNodes("example.com");
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->kind(), ErrorKind::Request);
  EXPECT_TRUE(over.nodes.empty());
  // An over-limit body fails before the answer is logged as received.
  EXPECT_TRUE(logs.with("API response received").empty());

  // A JSON object one string of 1,048,576 bytes long, plus its wrapper, is over the limit: request
  // error, status -1.
  service.answer("POST", "/v1.0/website", Answer{200, R"({"domain":")" + std::string(1048576, 'a') + "\"}"});
  EXPECT_EQ(client->AddWebsite("example.com", "", kAddresses).status, -1);

  // An error answer over the limit keeps its kind, without a body.
  service.answer("DELETE", "/v1.0/website/example.com", Answer{404, std::string(102401, 'x'), "text/plain"});
  const auto deleted = client->DeleteWebsite("example.com");
  ASSERT_TRUE(deleted.error);
  EXPECT_EQ(deleted.status, 404);
  EXPECT_EQ(deleted.error->kind(), ErrorKind::ErrNotFound);
  EXPECT_EQ(deleted.error->text(), "api error: []byte(nil)");
}

TEST(DeleteWebsite, OnlyNoContentIsSuccess) {
  FakeKestrix service;
  const auto client = client_for(service.url());
  // Only 204 counts as success for a delete.
  service.answer("DELETE", "/v1.0/website/example.com", Answer{204});
  const auto gone = client->DeleteWebsite("example.com");
  EXPECT_FALSE(gone.error);
  EXPECT_EQ(gone.status, 204);

  // A 200 with a message is an APIError carrying that message, not a success.
  service.answer("DELETE", "/v1.0/website/example.com", Answer{200, R"({"message":"deleted"})"});
  const auto ok = client->DeleteWebsite("example.com");
  ASSERT_TRUE(ok.error);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.error->kind(), ErrorKind::APIError);
  EXPECT_EQ(ok.error->text(), "api error: deleted");
}

TEST(GetWebsiteNodes, AnswerForms) {
  struct Case {
    Answer answer;
    std::vector<std::string> nodes;
    bool fails;
  };
  // JSON null and 204 give an empty list. A JSON list served as text/plain is ignored without an
  // error. A problem+json type with a charset still counts as JSON. An object, a number entry, or
  // a truncated list each fail as a request error with no nodes.
  const Case cases[] = {
      {{200, R"(["192.0.2.1","2001:db8::1"])"}, {"192.0.2.1", "2001:db8::1"}, false},
      {{200, "[]"}, {}, false},
      {{200, "null"}, {}, false},
      {{200, R"(["192.0.2.1"])", "text/plain"}, {}, false},
      {{200, R"(["a"])", "application/problem+json; charset=utf-8"}, {"a"}, false},
      {{204}, {}, false},
      {{200, R"({"nodes":[]})"}, {}, true},
      {{200, "[1]"}, {}, true},
      {{200, "[\"a\""}, {}, true},
  };
  FakeKestrix service;
  const auto client = client_for(service.url());
  for (const Case& c : cases) {
    service.answer("GET", "/v1.0/website/example.com/nodes", c.answer);
    const auto r = client->GetWebsiteNodes("example.com");
    EXPECT_EQ(r.error.has_value(), c.fails) << c.answer.body;
    if (r.error) {
      EXPECT_EQ(r.error->kind(), ErrorKind::Request);
    }
    EXPECT_EQ(r.nodes, c.nodes) << c.answer.body;
  }
}

TEST(Transport, FailuresWithoutAnAnswer) {
  // A port with nothing listening, so the connection is refused: status -1, and not an API error.
  const int port = free_port();
  const auto refused = client_for("http://127.0.0.1:" + std::to_string(port))->AddWebsite("example.com", "", {});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(refused.error->kind(), ErrorKind::Request);
  EXPECT_FALSE(refused.error->is_api_error());

  FakeKestrix slow;
  Answer late{200, "[]"};
  // The 1.5 s delay is well over the 300 ms client timeout.
  late.delay = 1500ms;
  slow.answer("GET", "/v1.0/website/slow.example/nodes", late);
  const auto timed_out = client_for(slow.url(), kKey, {WithTimeout(300ms)})->GetWebsiteNodes("slow.example");
  ASSERT_TRUE(timed_out.error);
  EXPECT_EQ(timed_out.error->kind(), ErrorKind::Request);
}

TEST(Transport, HandshakeHasALimitOfItsOwn) {
  // Accepts TCP connections and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to port 0 so the kernel picks a free port, which `getsockname` then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // A 30 s general limit and a 300 ms handshake limit. The 20 s bound below shows that the short
  // limit ends the call.
  const auto client = client_for(url, kKey, {WithConnectLimits(30s, 300ms)});
  const auto start = std::chrono::steady_clock::now();
  const auto r = client->GetWebsiteNodes("example.com");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->text().find("TLS handshake timeout"), std::string::npos) << r.error->text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ::close(listener);
}

TEST(Transport, CookiesComeBack) {
  FakeKestrix service;
  service.answer("GET", "/v1.0/website/example.com/nodes",
                 Answer{200, "[]", "application/json", {{"Set-Cookie", "session=abc; Path=/"}}});
  const auto client = client_for(service.url());
  EXPECT_FALSE(client->GetWebsiteNodes("example.com").error);
  EXPECT_FALSE(client->GetWebsiteNodes("example.com").error);
  const auto got = service.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].has("Cookie"));
  // The second request sends back only name=value from the first answer's Set-Cookie.
  EXPECT_EQ(got[1].header("Cookie"), "session=abc");
}

TEST(Transport, OneClientForManyThreads) {
  FakeKestrix service;
  service.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, R"(["n1"])"});
  service.answer("DELETE", "/v1.0/website/example.com", Answer{204});
  const auto client = client_for(service.url());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 4 threads × 10 rounds × 2 calls = 80 calls, and each one must succeed on the one client.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!client->GetWebsiteNodes("example.com").error) ++good;
        if (!client->DeleteWebsite("example.com").error) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST(Transport, LocalSocket) {
  // A one-answer-per-connection HTTP server on a local socket.
  TempDir dir;
  const std::string path = dir.str() + "/kestrix.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string request;
  std::thread server([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    // A GET has no body, so reading up to the blank line after the headers gets the whole request.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Content-Length 7 covers the six-byte JSON list plus its newline.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n[\"n1\"]\n";
    (void)!::write(conn, answer.data(), answer.size());
    ::close(conn);
  });

  const auto client = client_for("unix://" + path);
  // The base URL keeps the socket path and appends "/v1.0", but the request line holds only the
  // HTTP path.
  EXPECT_EQ(client->base_url(), "unix://" + path + "/v1.0");
  const auto nodes = client->GetWebsiteNodes("example.com");
  // Joined before `request` is read, so the server thread's writes are finished.
  server.join();
  ::close(listener);
  ASSERT_FALSE(nodes.error) << nodes.error->text();
  EXPECT_EQ(nodes.nodes, std::vector<std::string>{"n1"});
  EXPECT_TRUE(request.starts_with("GET /v1.0/website/example.com/nodes HTTP/1.1\r\n")) << request;
}

TEST(Logs, TheKeyNeverAppears) {
  LogLines logs;
  FakeKestrix service;
  // The key comes back inside an error message, which must still not reach the logs.
  service.answer("POST", "/v1.0/website", Answer{500, std::string("{\"message\":\"") + kKey + "\"}"});
  service.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, "[]"});
  service.answer("DELETE", "/v1.0/website/example.com", Answer{418, "not json"});
  // An already-versioned base URL adds its own INFO line to the log.
  const auto client = client_for(service.url() + "/v1.0/");
  (void)client->AddWebsite("example.com", "", kAddresses);
  (void)client->GetWebsiteNodes("example.com");
  (void)client->DeleteWebsite("example.com");
  (void)client_for("http://127.0.0.1:" + std::to_string(free_port()))->GetWebsiteNodes("example.com");
  (void)NewClient(service.url(), kKey, {WithMutualTLS("", "/x/cert.pem", "/x/key.pem")});
  const auto lines = logs.lines();
  // Several calls, a refused connection, and a mutual-TLS set-up with no CA together give at least
  // five lines.
  EXPECT_GE(lines.size(), 5u);
  for (const std::string& l : lines) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
  // An empty CA path leaves mutual TLS off, and this is logged with the three paths, the empty one
  // quoted.
  const auto not_configured = logs.with("INFO Mutual TLS is not configured");
  ASSERT_EQ(not_configured.size(), 1u);
  EXPECT_NE(not_configured[0].find(R"(caCertPath="" certPath=/x/cert.pem keyPath=/x/key.pem)"), std::string::npos)
      << not_configured[0];
}

class MutualTls : public ::testing::Test {
 protected:
  // Two unrelated certificate sets are built once per suite, in separate folders, so either set
  // can play a stranger to the other. They are deleted in reverse order, with the temporary folder
  // last, since the certificate files live in it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::filesystem::create_directories(dir_->path() / "a");
    std::filesystem::create_directories(dir_->path() / "b");
    certs_ = new TestCerts(make_test_certs((dir_->path() / "a").string()));
    other_ = new TestCerts(make_test_certs((dir_->path() / "b").string()));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete certs_;
    delete dir_;
  }
  static TempDir* dir_;
  static TestCerts* certs_;
  static TestCerts* other_;
};
TempDir* MutualTls::dir_ = nullptr;
TestCerts* MutualTls::certs_ = nullptr;
TestCerts* MutualTls::other_ = nullptr;

TEST_F(MutualTls, AcceptedWithTheRightCertificateOnly) {
  FakeKestrix service(HttpPeer::Kind::MutualTls, certs_);
  service.answer("GET", "/v1.0/website/example.com/nodes", Answer{200, R"(["n1"])"});
  // `ca` picks which CA file the client trusts; `client` picks which certificate and key the
  // client presents.
  const auto with = [&](const TestCerts& ca, const TestCerts& client) {
    return NewClient(service.url(), kKey,
                     {WithTimeout(10s), WithMutualTLS(ca.ca_cert, client.client_cert, client.client_key)})
        ->GetWebsiteNodes("example.com");
  };
  const auto good = with(*certs_, *certs_);
  ASSERT_FALSE(good.error) << good.error->text();
  EXPECT_EQ(good.nodes, std::vector<std::string>{"n1"});

  // A client certificate the service does not know.
  const auto stranger = with(*certs_, *other_);
  ASSERT_TRUE(stranger.error);
  EXPECT_EQ(stranger.error->kind(), ErrorKind::Request);
  // A CA file that does not vouch for the service's certificate.
  EXPECT_TRUE(with(*other_, *certs_).error);
  // No client certificate at all.
  EXPECT_TRUE(NewClient(service.url(), kKey, {WithTimeout(10s)})->GetWebsiteNodes("example.com").error);
  // Only the good client gets through to the handler; every other attempt fails before any request
  // reaches it.
  EXPECT_EQ(service.received().size(), 1u);
}

TEST_F(MutualTls, FilesThatDoNotLoadEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string missing = dir_->str() + "/missing.pem";
  // The files are loaded when the client is built, so port 1 is never contacted. A failed load
  // exits with status 2, after an ERROR line and then the open error.
  EXPECT_EXIT(NewClient("https://127.0.0.1:1", kKey, {WithMutualTLS(missing, certs_->client_cert, certs_->client_key)}),
              ::testing::ExitedWithCode(2),
              "ERROR Failed to read CA certificate path=.*/missing.pem\nopen .*/missing.pem: no such file or "
              "directory\n$");
  EXPECT_EXIT(
      NewClient("https://127.0.0.1:1", kKey, {WithMutualTLS(certs_->ca_cert, certs_->client_cert, missing)}),
      ::testing::ExitedWithCode(2),
      "ERROR Failed to load client certificate cert=.*/client.crt key=.*/missing.pem\nopen .*/missing.pem: no such "
      "file or directory\n$");
  // A key from the other set doesn't match the client certificate, and the process still ends with
  // status 2.
  EXPECT_EXIT(
      NewClient("https://127.0.0.1:1", kKey, {WithMutualTLS(certs_->ca_cert, certs_->client_cert, other_->client_key)}),
      ::testing::ExitedWithCode(2), "tls: private key does not match public key\n$");
}
