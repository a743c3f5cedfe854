// The template shipped in deploy/website.conf, rendered for a table of
// records and checked by nginx itself (nginx -t with a minimal main
// configuration that includes the rendered files).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "site/site_files.hpp"
#include "site_test_util.hpp"

using namespace orvalen;
using namespace orvalen::site;
using orvalen::site::testing::NodeRoot;
using orvalen::testing::read_file;
using orvalen::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

using L = std::vector<std::string>;
using M = std::map<std::string, std::string>;

struct Case {
  Website site;
  std::vector<std::string> has;      // lines or pieces the rendered file must hold
  std::vector<std::string> has_not;  // and must not
};

class ShippedTemplate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new orvalen::testing::TempDir;
    certs_ = new orvalen::testing::TestCerts(orvalen::testing::make_test_certs(certs_dir_->str(), {"example.com"}));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete certs_dir_;
  }

  void SetUp() override {
    deploy_ = std::string(ORVALEN_SOURCE_DIR) + "/deploy/";
    node_.set_template(read_file(deploy_ + "website.conf"));
    ASSERT_TRUE(std::filesystem::exists(kNginx)) << "nginx-light is required (scripts/install-deps)";
  }

  Certificate certificate(bool with_issuer) const {
    return Certificate{with_issuer ? read_file(certs_->ca_cert) : "", read_file(certs_->server_cert),
                       read_file(certs_->server_key), "", 0};
  }

  // nginx -t over every file in the sites folder, with the node's http
  // settings from deploy/; "" when accepted, else what nginx said.
  std::string nginx_test() const {
    const std::string dir = work_.str();
    const std::string conf = dir + "/nginx.conf";
    write_file(conf, "pid " + dir + "/nginx.pid;\nerror_log " + dir +
                         "/error.log;\nevents {}\nhttp {\n"
                         "    access_log off;\n    include " +
                         deploy_ +
                         "nginx-http.conf;\n"
                         "    client_body_temp_path " +
                         dir + "/body;\n    proxy_temp_path " + dir +
                         "/proxy;\n"
                         "    fastcgi_temp_path " +
                         dir + "/fastcgi;\n    uwsgi_temp_path " + dir +
                         "/uwsgi;\n"
                         "    scgi_temp_path " +
                         dir +
                         "/scgi;\n"
                         "    include " +
                         node_.root() + std::string(kSitesDir) + "*;\n}\n");
    const std::string out = dir + "/nginx-t.out";
    const int rc = orvalen::testing::run_shell(std::string(kNginx) + " -t -q -p " + dir + " -c " + conf + " -e " + dir +
                                               "/error.log >" + out + " 2>&1");
    return rc == 0 ? "" : "exit " + std::to_string(rc) + ": " + read_file(out);
  }

  std::string write(const Website& w) const {
    writeWebsiteConfigFile(w, node_.paths());
    return read_file(node_.paths().site_file(w.Name));
  }

  static orvalen::testing::TempDir* certs_dir_;
  static orvalen::testing::TestCerts* certs_;
  std::string deploy_;
  NodeRoot node_;
  orvalen::testing::TempDir work_;
};

orvalen::testing::TempDir* ShippedTemplate::certs_dir_ = nullptr;
orvalen::testing::TestCerts* ShippedTemplate::certs_ = nullptr;

Website website(const std::string& name, L upstreams) {
  Website w;
  w.Name = name;
  w.Upstreams = std::move(upstreams);
  return w;
}

}  // namespace

TEST_F(ShippedTemplate, EveryKindOfRecordRendersASiteNginxAccepts) {
  std::vector<Case> cases;
  {
    Website w = website("plain.example", {"127.0.0.1:8080", "[::1]:8081", "::1", "localhost"});
    w.Subdomains = L{"www", "", "*"};
    w.Options = M{{"force_https", "1"}, {"upstreams_use_https", "0"}};  // no certificate: nothing to redirect to
    cases.push_back({w,
                     {"    server 127.0.0.1:8080;\n    server [::1]:8081;\n    server [::1]:80;\n"
                      "    server localhost:80;\n}",
                      "server_name plain.example www.plain.example *.plain.example;", "proxy_pass http://site_",
                      "    listen 80;\n    listen [::]:80;\n    server_name"},
                     {"listen 443", "ssl_certificate", "return 301", "proxy_ssl", "add_header"}});
  }
  {
    Website w = website("tls.example", {"127.0.0.1"});
    w.Certificate = certificate(true);
    w.Options = M{{"force_https", "1"}, {"upstreams_use_https", "1"}, {"early_hints", "1"}};
    w.EarlyHintsURIs =
        L{"", "/a.css", "/b.js?v=2;x", "/x\"y", "/$uri", "/c\\d", "/e\nf", "https://cdn.example/f.woff2"};
    const std::string certs = node_.root() + std::string(kCertsDir);
    cases.push_back({w,
                     {"    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n",
                      "ssl_certificate \"" + certs + "tls.example.pem\";",
                      "ssl_certificate_key \"" + node_.root() + std::string(kKeysDir) + "tls.example.key\";",
                      "ssl_trusted_certificate \"" + certs + "tls.example.trusted.pem\";",
                      "if ($scheme = http) {\n        return 301 https://$host$request_uri;\n    }",
                      "server 127.0.0.1:443;", "proxy_pass https://site_", "proxy_ssl_server_name on;",
                      "        add_header Link \"</a.css>; rel=preload\" always;\n"
                      "        add_header Link \"</b.js?v=2;x>; rel=preload\" always;\n"
                      "        add_header Link \"<https://cdn.example/f.woff2>; rel=preload\" always;\n    }"},
                     {"x\"y", "$uri>", "c\\d", "e\nf", "<>"}});
  }
  {
    Website w = website("kx.example", {"127.0.0.1:8080"});
    w.Certificate = certificate(false);
    w.KXnodes = L{"192.0.2.10", "192.0.2.11:8443", "2001:db8::5"};
    w.Options = M{{"force_https", "0"}, {"early_hints", "0"}};
    w.EarlyHintsURIs = L{"/a.css"};
    cases.push_back({w,
                     {"    server 192.0.2.10:443;\n    server 192.0.2.11:8443;\n    server [2001:db8::5]:443;\n}",
                      "proxy_pass https://site_", "proxy_ssl_name $host;", "listen 443 ssl http2;"},
                     {"127.0.0.1", "return 301", "add_header"}});
  }
  {
    Website w = website("bare.example", {"127.0.0.1:8080"});
    w.KXnodes = L{};  // an empty node list: the upstreams take the traffic
    w.Options = M{{"early_hints", "true"}, {"upstreams_use_https", "yes"}};  // switches are "1" only
    w.EarlyHintsURIs = L{"/a.css"};
    cases.push_back({w,
                     {"server 127.0.0.1:8080;", "proxy_pass http://site_", "server_name bare.example;"},
                     {"add_header", "proxy_ssl"}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.site.Name);
    const std::string rendered = write(c.site);
    for (const std::string& piece : c.has) EXPECT_THAT(rendered, HasSubstr(piece));
    for (const std::string& piece : c.has_not) EXPECT_THAT(rendered, Not(HasSubstr(piece)));
    EXPECT_EQ(nginx_test(), "") << rendered;
    std::filesystem::remove(node_.paths().site_file(c.site.Name));
  }
}

TEST_F(ShippedTemplate, SitesOfManyWebsitesLoadTogether) {
  // Domains that differ only in case get upstream groups of their own,
  // which nginx would otherwise report as duplicates; the longest domain
  // gives the longest group name.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(43, 'd') + ".example";
  ASSERT_EQ(longest.size(), 243u);  // the longest domain that gets files
  for (const std::string& name :
       {std::string("one.example"), std::string("Case.example"), std::string("case.example"), longest}) {
    Website w = website(name, {"127.0.0.1:8080"});
    w.Certificate = certificate(true);
    w.Subdomains = L{"www"};
    w.Options = M{{"force_https", "1"}};
    EXPECT_THAT(write(w), HasSubstr("server_name " + name + " www." + name + ";"));
  }
  EXPECT_EQ(nginx_test(), "");
}

TEST(DeploySudoers, SnippetParses) {
  const std::string visudo = orvalen::testing::find_program("visudo");
  ASSERT_FALSE(visudo.empty()) << "visudo (package sudo) is required (scripts/install-deps)";
  const std::string file = std::string(ORVALEN_SOURCE_DIR) + "/deploy/sudoers";
  const std::string text = read_file(file);
  EXPECT_THAT(text, HasSubstr("= /usr/bin/systemctl reload nginx.service\n"));
  EXPECT_THAT(text, HasSubstr("= /usr/sbin/chpasswd -c SHA512\n"));
  EXPECT_EQ(orvalen::testing::run_shell(visudo + " -c -q -f " + file), 0);
}
