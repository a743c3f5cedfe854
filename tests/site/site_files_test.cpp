// Site and certificate files: contents byte for byte, modes, readiness,
// deletion, and the fatal paths (run in child processes).

#include "site/site_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "site/site_template.hpp"
#include "site_test_util.hpp"

using namespace orvalen;
using namespace orvalen::site;
using orvalen::site::testing::exists;
using orvalen::site::testing::LogLines;
using orvalen::site::testing::mode_of;
using orvalen::site::testing::NodeRoot;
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
  struct Case {
    const char* issuer;
    const char* pub;
    const char* trusted;
    const char* served;
  };
  const Case cases[] = {
      {"", "PUB\n", "PUB\n", "PUB\n"},        // no chain: the certificate alone, nothing added
      {"ISS", "PUB\n", "ISS", "PUB\n\nISS"},  // a line feed between, so an empty line here
      {"ISS\n", "PUB", "ISS\n", "PUB\nISS\n"},
  };
  const Paths& p = node.paths();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    LogLines log;
    writeWebsiteConfigFile(with_certificate(c.issuer, c.pub, "KEY\n"), p);
    EXPECT_EQ(read_file(p.site_file("example.com")), "server_name example.com;\n# 10.0.0.1:8080\n");
    EXPECT_EQ(read_file(p.trusted_chain_file("example.com")), c.trusted);
    EXPECT_EQ(read_file(p.certificate_file("example.com")), c.served);
    EXPECT_EQ(read_file(p.key_file("example.com")), "KEY\n");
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
  writeWebsiteConfigFile(with_certificate("I", "P", "K"), p);
  EXPECT_EQ(read_file(p.site_file("example.com")), "server_name example.com;\n# 10.0.0.1:8080\n");
  EXPECT_EQ(read_file(p.trusted_chain_file("example.com")), "I");
  EXPECT_EQ(read_file(p.certificate_file("example.com")), "P\nI");
  EXPECT_EQ(read_file(p.key_file("example.com")), "K");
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
  writeWebsiteConfigFile(with_certificate("I", "P", "K"), p);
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
  EXPECT_EXIT(writeWebsiteConfigFile(with_certificate("I", "P", "K"), p), ::testing::ExitedWithCode(2),
              HasSubstr("open " + p.key_file("example.com") + ": no such file or directory"));
  std::filesystem::remove_all(node.root() + std::string(kSitesDir));
  EXPECT_EXIT(writeWebsiteConfigFile(record(), p), ::testing::ExitedWithCode(2),
              HasSubstr("open " + p.site_file("example.com") + ": no such file or directory"));
}
