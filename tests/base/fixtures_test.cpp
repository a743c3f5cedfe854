#include <curl/curl.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "http_peer.hpp"

using namespace orvalen::testing;

// The peers every other suite builds on: a plain and a mutual-TLS server
// answer a real client, and the mutual-TLS one refuses a client without a
// certificate.
TEST(Fixtures, HttpPeersServePlainAndMutualTls) {
  TempDir dir;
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
  EXPECT_FALSE(without.Get("/"));

  httplib::SSLClient with(mtls.host(), mtls.port(), certs.client_cert, certs.client_key);
  with.set_ca_cert_path(certs.ca_cert.c_str());
  auto r2 = with.Get("/");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "ok");
}
