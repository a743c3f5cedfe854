#include "site/nginx_checks.hpp"

#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "base/hostnames.hpp"
#include "base/openssl.hpp"

namespace orvalen::site {
namespace {

// The first certificate of a PEM text, or none. The error queue is cleared:
// a failed read leaves entries that would show up in unrelated TLS errors of
// this thread.
ossl::X509Ptr first_certificate(const std::string& pem) {
  const ossl::Bio bio = ossl::memory_bio(pem);
  // The reader nginx uses for a served certificate.
  ossl::X509Ptr cert(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

// Certificates already found loadable, by the SHA-256 of their three texts.
// Reading a private key costs OpenSSL about a millisecond, which a
// maintenance reload over tens of thousands of websites would pay for each
// of them every time; a certificate changes far less often than its site
// file is written. Only good verdicts are kept, and at most kMaxKnown.
class KnownGood {
 public:
  using Digest = std::array<unsigned char, 32>;

  static Digest digest(const Certificate& c) {
    Digest out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (const std::string* part : {&c.Public, &c.Issuer, &c.Private}) {
      // Lengths first, so that moving bytes between the parts changes it.
      const std::uint64_t size = part->size();
      EVP_DigestUpdate(ctx, &size, sizeof size);
      EVP_DigestUpdate(ctx, part->data(), part->size());
    }
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
  }

  bool contains(const Digest& d) {
    std::lock_guard lock(mutex_);
    return known_.contains(d);
  }

  void add(const Digest& d) {
    std::lock_guard lock(mutex_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.insert(d);
  }

 private:
  static constexpr std::size_t kMaxKnown = 200'000;
  std::mutex mutex_;
  std::set<Digest> known_;
};

KnownGood& known_good() {
  static KnownGood* known = new KnownGood;  // used until the process ends with _Exit
  return *known;
}

Result<void> read_certificate(const Certificate& c) {
  const auto cert = first_certificate(c.Public);
  if (!cert) return fail("the certificate's public part holds no PEM certificate");
  if (!c.Issuer.empty() && !first_certificate(c.Issuer)) {
    return fail("the certificate's issuer part holds no PEM certificate");
  }
  const ossl::Bio bio = ossl::memory_bio(c.Private);
  ossl::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, ossl::no_passphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return fail("the certificate's private part holds no usable PEM private key");
  const bool pair = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!pair) return fail("the certificate's private key does not belong to its certificate");
  return {};
}

}  // namespace

Result<void> check_certificate(const Certificate& c) {
  const KnownGood::Digest d = KnownGood::digest(c);
  if (known_good().contains(d)) return {};
  Result<void> read = read_certificate(c);
  if (read) known_good().add(d);
  return read;
}

Result<void> check_server_names(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const auto parsed = parse_host_entry(entry);
    if (!parsed || is_ip_address(parsed->host)) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(parsed->host.c_str(), nullptr, &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    if (rc != 0) return fail("host " + parsed->host + " of " + entry + " does not resolve: " + gai_strerror(rc));
  }
  return {};
}

Result<void> check_loadable(const Website& w) {
  if (w.Certificate) {
    if (auto ok = check_certificate(*w.Certificate); !ok) return ok;
  }
  const TextList& servers = w.KXnodes && !w.KXnodes->empty() ? w.KXnodes : w.Upstreams;
  return servers ? check_server_names(*servers) : Result<void>{};
}

}  // namespace orvalen::site
