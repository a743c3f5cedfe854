// Site and certificate files: contents byte for byte, modes, readiness,
// deletion, and the fatal paths (run in child processes).

#include "site/site_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "site/site_template.hpp"
#include "site_test_util.hpp"
#include "test_pem.hpp"

using namespace orvalen;
using namespace orvalen::site;
using orvalen::site::testing::exists;
using orvalen::site::testing::LogLines;
using orvalen::site::testing::mode_of;
using orvalen::site::testing::NodeRoot;
using orvalen::testing::kOtherCertificatePem;
using orvalen::testing::kOtherPrivateKeyPem;
using orvalen::testing::kTestCertificatePem;
using orvalen::testing::kTestPrivateKeyPem;
using orvalen::testing::read_file;
using orvalen::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr const char* kSimpleTemplate =
    "{{define \"other\"}}unused{{end}}"
    "{{define \"website\"}}server_name {{.Name}};\n{{range .Upstreams}}# {{.}}\n{{end}}{{end}}";

Website record(const std::string& name = "example.com") {
  Website w;
  w.Name = name;
  w.Upstreams = std::vector<std::string>{"10.0.0.1:8080"};
  return w;
}

Website with_certificate(std::string issuer, std::string pub, std::string key) {
  Website w = record();
  w.Certificate = Certificate{std::move(issuer), std::move(pub), std::move(key), "CSR", 5};
  return w;
}

class SiteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    node.set_template(kSimpleTemplate);
    old_umask = ::umask(027);
  }
  void TearDown() override { ::umask(old_umask); }

  NodeRoot node;
  mode_t old_umask = 0;
};

}  // namespace

TEST_F(SiteFiles, WritesTheSiteAndCertificateFilesByteForByte) {
  const std::string pub = kTestCertificatePem;  // ends with a line feed
  const std::string pub_bare = pub.substr(0, pub.size() - 1);
  const std::string iss = kOtherCertificatePem;
  const std::string iss_bare = iss.substr(0, iss.size() - 1);
  struct Case {
    std::string issuer, pub, trusted, served;
  };
  const Case cases[] = {
      {"", pub, pub, pub},                          // no chain: the certificate alone, nothing added
      {iss_bare, pub, iss_bare, pub + "\n" + iss_bare},  // a line feed between, so an empty line here
      {iss, pub_bare, iss, pub_bare + "\n" + iss},
  };
  const Paths& p = node.paths();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    LogLines log;
    writeWebsiteConfigFile(with_certificate(c.issuer, c.pub, kTestPrivateKeyPem), p);
    EXPECT_EQ(read_file(p.site_file("example.com")), "server_name example.com;\n# 10.0.0.1:8080\n");
    EXPECT_EQ(read_file(p.trusted_chain_file("example.com")), c.trusted);
    EXPECT_EQ(read_file(p.certificate_file("example.com")), c.served);
    EXPECT_EQ(read_file(p.key_file("example.com")), kTestPrivateKeyPem);
    EXPECT_THAT(log.lines(), ElementsAre("Configuration file for example.com was created"));
  }
  // Created 0666 and 0600, less the umask (027 here).
  EXPECT_EQ(mode_of(p.site_file("example.com")), 0640u);
  EXPECT_EQ(mode_of(p.trusted_chain_file("example.com")), 0640u);
  EXPECT_EQ(mode_of(p.certificate_file("example.com")), 0640u);
  EXPECT_EQ(mode_of(p.key_file("example.com")), 0600u);
}

TEST_F(SiteFiles, ShorterContentLeavesNothingOfTheOldFile) {
  const Paths& p = node.paths();
  for (const auto& f : {p.site_file("example.com"), p.trusted_chain_file("example.com"),
                        p.certificate_file("example.com"), p.key_file("example.com")}) {
    write_file(f, std::string(5000, 'x'));
  }
  writeWebsiteConfigFile(with_certificate("", kTestCertificatePem, kTestPrivateKeyPem), p);
  EXPECT_EQ(read_file(p.site_file("example.com")), "server_name example.com;\n# 10.0.0.1:8080\n");
  EXPECT_EQ(read_file(p.trusted_chain_file("example.com")), kTestCertificatePem);
  EXPECT_EQ(read_file(p.certificate_file("example.com")), kTestCertificatePem);
  EXPECT_EQ(read_file(p.key_file("example.com")), kTestPrivateKeyPem);
}

TEST_F(SiteFiles, WithoutCertificateOnlyTheSiteFileIsWrittenAndOldCertificateFilesStay) {
  const Paths& p = node.paths();
  write_file(p.trusted_chain_file("example.com"), "old chain");
  write_file(p.certificate_file("example.com"), "old pem");
  write_file(p.key_file("example.com"), "old key");
  writeWebsiteConfigFile(record(), p);
  EXPECT_TRUE(exists(p.site_file("example.com")));
  EXPECT_EQ(read_file(p.trusted_chain_file("example.com")), "old chain");
  EXPECT_EQ(read_file(p.certificate_file("example.com")), "old pem");
  EXPECT_EQ(read_file(p.key_file("example.com")), "old key");
}

TEST_F(SiteFiles, RecordsThatAreNotReadyTouchNothing) {
  const auto named = [](std::string name) {
    Website w = record(std::move(name));
    w.Certificate = Certificate{"I", "P", "K", "", 0};
    return w;
  };
  const auto changed = [&](auto change) {
    Website w = named("example.com");
    change(w);
    return w;
  };
  using L = std::vector<std::string>;
  const Website cases[] = {
      named(""),
      named("../x"),
      named(".."),
      named("."),
      named("a/b"),
      named(std::string("a\0b", 3)),
      named("exa mple.com"),
      named("example.com;"),
      named("example.com{"),
      named(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
            std::string(44, 'd') + ".example"),  // 244 characters: "<domain>.trusted.pem" is too long a file name
      changed([](Website& w) { w.Upstreams.reset(); }),
      changed([](Website& w) { w.Upstreams = L{}; }),
      changed([](Website& w) { w.Upstreams = L{""}; }),
      changed([](Website& w) {
        w.Upstreams = L{"10.0.0.1:80", "10.0.0.2;\n}\nserver { listen 80"};
      }),
      changed([](Website& w) { w.Upstreams = L{"10.0.0.1:99999"}; }),
      changed([](Website& w) {
        w.KXnodes = L{"192.0.2.1", "192.0.2.2 backup"};
      }),
      changed([](Website& w) {
        w.Subdomains = L{"www", "a;b"};
      }),
      changed([](Website& w) { w.Subdomains = L{"a.b"}; }),
      changed([](Website& w) { w.Subdomains = L{"-x"}; }),
  };
  const Paths& p = node.paths();
  write_file(p.site_file("example.com"), "old site");
  for (const Website& w : cases) {
    SCOPED_TRACE(w.Name);
    LogLines log;
    writeWebsiteConfigFile(w, p);
    EXPECT_THAT(log.lines(), ElementsAre("Website " + w.Name + " is not ready to be configured in Nginx"));
  }
  EXPECT_EQ(read_file(p.site_file("example.com")), "old site");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(node.root())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // the template and the old site file
}

// nginx refuses its whole configuration for one site it can't load, so such
// a record must not replace the site's files.
TEST_F(SiteFiles, RecordsNginxCouldNotLoadKeepTheOldFiles) {
  using L = std::vector<std::string>;
  const std::string cert = kTestCertificatePem;
  const std::string key = kTestPrivateKeyPem;
  struct Case {
    Website w;
    std::string reason;  // the start of the reason given
  };
  const auto upstreams = [](L list, L nodes = {}) {
    Website w = record();
    w.Upstreams = std::move(list);
    if (!nodes.empty()) w.KXnodes = std::move(nodes);
    return w;
  };
  const Case cases[] = {
      {with_certificate("", "P", key), "the certificate's public part holds no PEM certificate"},
      {with_certificate("", key, key), "the certificate's public part holds no PEM certificate"},
      {with_certificate("I", cert, key), "the certificate's issuer part holds no PEM certificate"},
      {with_certificate("", cert, "K"), "the certificate's private part holds no usable PEM private key"},
      {with_certificate("", cert, ""), "the certificate's private part holds no usable PEM private key"},
      {with_certificate("", cert, kOtherPrivateKeyPem),
       "the certificate's private key does not belong to its certificate"},
      {upstreams({"10.0.0.1", "no-such-host.invalid:8080"}),
       "host no-such-host.invalid of no-such-host.invalid:8080 does not resolve: "},
      {upstreams({"10.0.0.1"}, {"192.0.2.1", "no-such-node.invalid"}),
       "host no-such-node.invalid of no-such-node.invalid does not resolve: "},
  };
  const Paths& p = node.paths();
  for (const auto& f : {p.site_file("example.com"), p.certificate_file("example.com"), p.key_file("example.com")}) {
    write_file(f, "old");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    LogLines log;
    writeWebsiteConfigFile(c.w, p);
    const L lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Website example.com can't be loaded by Nginx: " + c.reason));
    EXPECT_EQ(lines[1], "Website example.com is not ready to be configured in Nginx");
  }
  for (const auto& f : {p.site_file("example.com"), p.certificate_file("example.com"), p.key_file("example.com")}) {
    EXPECT_EQ(read_file(f), "old") << f;
  }

  // Names that resolve are fine, and upstreams aren't looked up when the
  // traffic goes to the Kestrix nodes.
  for (const Website& w : {upstreams({"localhost:8080", "10.0.0.1"}), upstreams({"no-such-host.invalid"}, {"192.0.2.1"})}) {
    LogLines log;
    writeWebsiteConfigFile(w, p);
    EXPECT_THAT(log.lines(), ElementsAre("Configuration file for example.com was created"));
  }

  // Good verdicts are remembered by the whole certificate: the same
  // certificate with another key is checked afresh.
  for (int round = 0; round < 2; ++round) {
    LogLines log;
    writeWebsiteConfigFile(with_certificate("", cert, key), p);
    writeWebsiteConfigFile(with_certificate("", cert, kOtherPrivateKeyPem), p);
    EXPECT_THAT(log.lines(), ElementsAre("Configuration file for example.com was created",
                                         ::testing::StartsWith("Website example.com can't be loaded by Nginx: "),
                                         "Website example.com is not ready to be configured in Nginx"));
  }
  EXPECT_EQ(read_file(p.key_file("example.com")), key);
}

TEST_F(SiteFiles, HostEntriesAndLabelsThatAreReady) {
  Website w = record();
  w.Upstreams = std::vector<std::string>{"10.0.0.1", "[2001:db8::1]:8443", "2001:db8::2", "origin.example:8080"};
  w.KXnodes = std::vector<std::string>{"192.0.2.1", "node-1.kestrix.example"};
  w.Subdomains = std::vector<std::string>{"www", "", "*", "123", "my_shop"};
  EXPECT_TRUE(ready_for_nginx(w));
  w.Name = "example.com.";
  EXPECT_TRUE(ready_for_nginx(w));
}

TEST_F(SiteFiles, TemplateSeesEveryFieldByName) {
  node.set_template(
      "{{define \"website\"}}{{.Name}}|{{.Subdomains}}|{{.Upstreams}}|{{.Options}}|{{.Status}}|"
      "{{with .Certificate}}{{.Issuer}},{{.Public}},{{.Private}},{{.CSR}},{{.LastUpdated}}{{else}}none{{end}}|"
      "{{.KXnodes}}|{{.EarlyHintsURIs}}|{{.Version}}|{{.IntState}}|{{.UserId}}|{{.IPv4}}|{{.IPv6}}{{end}}");
  Website w = record();
  w.Subdomains = std::vector<std::string>{"www"};
  w.Options = std::map<std::string, std::string>{{"force_https", "1"}};
  w.Status = "online";
  w.KXnodes = std::vector<std::string>{"192.0.2.1"};
  w.EarlyHintsURIs = std::vector<std::string>{"/a.css"};
  w.Version = 18446744073709551615ULL;
  w.IntState = "ready";
  w.UserId = "u1";
  std::ostringstream out;
  RenderTemplate(w, out, node.paths());
  EXPECT_EQ(out.str(),
            "example.com|[www]|[10.0.0.1:8080]|map[force_https:1]|online|none|[192.0.2.1]|[/a.css]|"
            "18446744073709551615|ready|u1||");
  w.Certificate = Certificate{"I", "P", "K", "C", -3};
  w.Options.reset();
  w.Subdomains.reset();
  out.str("");
  RenderTemplate(w, out, node.paths());
  EXPECT_THAT(out.str(), HasSubstr("example.com|[]|[10.0.0.1:8080]|map[]|online|I,P,K,C,-3|"));
}

TEST_F(SiteFiles, SiteFunctions) {
  node.set_template(
      "{{define \"website\"}}{{range .Upstreams}}{{hostPort . \"80\"}} {{end}}{{hostPort \"h\" 443}}|"
      "{{range .EarlyHintsURIs}}{{nginxSafe .}} {{end}}|"
      "{{certificateFile .Name}} {{trustedChainFile .Name}} {{privateKeyFile .Name}}{{end}}");
  Website w = record();
  w.Upstreams = std::vector<std::string>{"10.0.0.1", "10.0.0.1:8080", "2001:db8::1", "[::1]:8443", "origin.example"};
  w.EarlyHintsURIs = std::vector<std::string>{"/a.css?v=1;x", "/a\"b", "/a\\b", "/$uri", "/a\nb", "/\xC3\xA9"};
  const auto out = render_website(w, node.paths());
  ASSERT_TRUE(out) << out.error().text();
  const std::string& r = node.root();
  EXPECT_EQ(*out,
            "10.0.0.1:80 10.0.0.1:8080 [2001:db8::1]:80 [::1]:8443 origin.example:80 h:443|"
            "true false false false false true |" +
                r + "/opt/nginx/usr/lib/ssl/certs/example.com.pem " + r +
                "/opt/nginx/usr/lib/ssl/certs/example.com.trusted.pem " + r +
                "/opt/nginx/usr/lib/ssl/private/example.com.key");
  node.set_template("{{define \"website\"}}{{hostPort \"a b\" 80}}{{end}}");
  const auto bad = render_website(w, node.paths());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("error calling hostPort: not a host entry: a b"));
}

TEST_F(SiteFiles, DeleteRemovesOnlyTheSiteFile) {
  const Paths& p = node.paths();
  writeWebsiteConfigFile(with_certificate("", kTestCertificatePem, kTestPrivateKeyPem), p);
  LogLines log;
  ASSERT_TRUE(deleteWebsiteConfiguration("example.com", p));
  EXPECT_FALSE(exists(p.site_file("example.com")));
  EXPECT_TRUE(exists(p.certificate_file("example.com")));
  EXPECT_TRUE(exists(p.trusted_chain_file("example.com")));
  EXPECT_TRUE(exists(p.key_file("example.com")));
  EXPECT_THAT(log.lines(), ElementsAre("Configuration file for example.com was deleted"));
}

TEST_F(SiteFiles, DeleteOfAMissingFileOrUnusableNameIsNotFound) {
  const Paths& p = node.paths();
  // A file where "../x" would lead from the sites folder must survive.
  const std::string outside = node.root() + "/opt/nginx/etc/nginx/x";
  write_file(outside, "keep");
  LogLines log;
  for (const std::string domain : {"example.com", "../x", "..", "", "a/b"}) {
    const auto r = deleteWebsiteConfiguration(domain, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "configuration file for " + domain + " is not found");
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(read_file(outside), "keep");
}

TEST_F(SiteFiles, DeleteReturnsTheSystemErrorWhenRemovalFails) {
  const std::string site = node.paths().site_file("example.com");
  std::filesystem::create_directories(site + "/inside");  // a folder that is not empty can't be removed
  const auto r = deleteWebsiteConfiguration("example.com", node.paths());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "remove " + site + ": directory not empty");
}

using SiteFilesDeathTest = SiteFiles;

TEST_F(SiteFilesDeathTest, FailedRenderingEndsTheProcessAndKeepsTheOldSiteFile) {
  const Paths& p = node.paths();
  write_file(p.site_file("example.com"), "previous site");
  struct Case {
    const char* template_text;
    const char* error;
  };
  const Case cases[] = {
      {"{{define \"website\"}}ok {{.Nope}}{{end}}",
       "template: website.conf:1:26: executing \"website\" at <.Nope>: can't evaluate field Nope in type Website"},
      {"{{define \"site\"}}{{end}}", "template: no template \"website\" associated with template \"website.conf\""},
      {"{{define \"website\"}}{{nope}}{{end}}", "function \"nope\" not defined"},
      {"{{define \"website\"}}{{.Certificate.Public}}{{end}}", "nil pointer evaluating *Certificate.Public"},
  };
  for (const Case& c : cases) {
    node.set_template(c.template_text);
    EXPECT_EXIT(writeWebsiteConfigFile(record(), p), ::testing::ExitedWithCode(2), HasSubstr(c.error));
    EXPECT_EQ(read_file(p.site_file("example.com")), "previous site");
  }
  std::filesystem::remove(p.template_file());
  EXPECT_EXIT(writeWebsiteConfigFile(record(), p), ::testing::ExitedWithCode(2),
              HasSubstr("open " + p.template_file() + ": no such file or directory"));
  EXPECT_EXIT(
      {
        std::ostringstream out;
        RenderTemplate(record(), out, p);
      },
      ::testing::ExitedWithCode(2), HasSubstr("no such file or directory"));
}

TEST_F(SiteFilesDeathTest, FileThatCannotBeCreatedEndsTheProcess) {
  const Paths& p = node.paths();
  std::filesystem::remove_all(node.root() + std::string(kKeysDir));
  EXPECT_EXIT(writeWebsiteConfigFile(with_certificate("", kTestCertificatePem, kTestPrivateKeyPem), p),
              ::testing::ExitedWithCode(2),
              HasSubstr("open " + p.key_file("example.com") + ": no such file or directory"));
  std::filesystem::remove_all(node.root() + std::string(kSitesDir));
  EXPECT_EXIT(writeWebsiteConfigFile(record(), p), ::testing::ExitedWithCode(2),
              HasSubstr("open " + p.site_file("example.com") + ": no such file or directory"));
}
