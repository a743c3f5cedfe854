/*
 * Checks the shared test servers: an HttpPeer serving plain HTTP, an HttpPeer requiring mutual TLS
 * with certificates from make_test_certs, and a KestrixService that keeps websites registered
 * through its HTTP API. Each test starts its servers and then drives them with real httplib
 * clients. It checks response bodies and statuses, and also the requests the service recorded.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "http_peer.hpp"
#include "kestrix_service.hpp"

using namespace orvalen::testing;

// The peers every other suite builds on: a plain and a mutual-TLS server
// answer a real client, and the mutual-TLS one refuses a client without a
// certificate.
TEST(Fixtures, HttpPeersServePlainAndMutualTls) {
  TempDir dir;
  // The certificate paths point under dir, which is declared first so that it is destroyed after
  // the peers and clients that read those files.
  const TestCerts certs = make_test_certs(dir.str());
  HttpPeer plain;
  plain.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  plain.start();
  HttpPeer mtls(HttpPeer::Kind::MutualTls, &certs);
  mtls.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  mtls.start();

  httplib::Client c(plain.url());
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");

  httplib::SSLClient without(mtls.host(), mtls.port());
  without.set_ca_cert_path(certs.ca_cert.c_str());
  // Trusting the CA is not enough: with no client certificate the handshake fails, so Get returns
  // an empty result.
  EXPECT_FALSE(without.Get("/"));

  httplib::SSLClient with(mtls.host(), mtls.port(), certs.client_cert, certs.client_key);
  with.set_ca_cert_path(certs.ca_cert.c_str());
  auto r2 = with.Get("/");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "ok");
}

// The Kestrix stand-in behaves like the service: it knows what it registered.
TEST(Fixtures, KestrixServiceKeepsItsWebsites) {
  KestrixService kx({.api_key = "k", .nodes = {"192.0.2.1"}});
  httplib::Client c(kx.url());
  const httplib::Headers auth = {{"Authorization", "Bearer k"}};

  auto r = c.Post("/v1.0/website", auth, "domain=a.test&ip=127.0.0.1%3A80%2C[::1]&user_id=u",
                  "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body,
            R"({"domain":"a.test","subdomain":[],"user_id":"u","ip":["127.0.0.1:80","[::1]"],"tag":[],)"
            R"("status":"active","settings":{"rulesets":{},"rules":{}}})");
  // Posting the same domain again gets 303 with no Location header. The later DELETE pair (204,
  // then 404) shows that only one website was kept.
  r = c.Post("/v1.0/website", auth, "domain=a.test&ip=", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_FALSE(r->has_header("Location"));

  r = c.Get("/v1.0/website/a.test/nodes", auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"(["192.0.2.1"])");
  r = c.Get("/v1.0/website/b.test/nodes", auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  EXPECT_EQ(c.Delete("/v1.0/website/a.test", auth)->status, 204);
  // The second delete of the same domain gets 404, yet both requests are recorded, which is why
  // count reports 2.
  EXPECT_EQ(c.Delete("/v1.0/website/a.test", auth)->status, 404);
  // A wrong key gets 401, but the request is still recorded, so back() carries its Authorization
  // header.
  EXPECT_EQ(c.Get("/v1.0/website/a.test/nodes", {{"Authorization", "Bearer wrong"}})->status, 401);
  EXPECT_TRUE(kx.registered().empty());
  EXPECT_EQ(kx.count("DELETE", "/v1.0/website/a.test"), 2u);
  EXPECT_EQ(kx.requests().back().authorization, "Bearer wrong");
}
