/*
 * Makes a self-signed certificate authority and signs server certificates with it, using OpenSSL.
 * Both kinds start from the same steps: a new P-256 key, then a certificate with serial, dates and
 * subject, then issuer, extensions and last the signature, which covers all the rest. The
 * authority is kept as two PEM strings rather than OpenSSL objects, and is parsed again for every
 * certificate it issues. OpenSSL failures are turned into errors that carry the library's own
 * reason.
 */
#include "lab_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

#include "common/files.h"

namespace kivlab {

namespace {

using kiv::Error;

// The free function is part of the type, so the smart pointers need no stored deleter. F must
// return void, which is why BioPtr uses BIO_free_all and not BIO_free, which returns an int.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the earliest error in OpenSSL's per-thread queue, then empties the queue so that
// leftovers do not turn up in the message of a later, unrelated failure. With nothing queued the
// text stays "unknown error".
Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(fmt::format("lab ca: {}: {}", what, buf));
}

PkeyPtr NewKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string BioText(BIO* bio) {
  // data points into the BIO's own buffer and is not terminated by a NUL, so the text is copied by
  // length while the BIO is still alive.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

kiv::Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so the PEM text can be loaded
  // again without a prompt.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return SslError("write key");
  return BioText(bio.get());
}

kiv::Result<std::string> CertPemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return SslError("write certificate");
  return BioText(bio.get());
}

Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates the values refer to: "hash" is computed from the
  // subject's public key, and "keyid" is read from the issuer. The key must therefore be set on
  // cert before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return SslError(fmt::format("extension {}", value));
  // X509_add_ext stores a copy, so ext is freed here whether or not adding worked. The -1 appends
  // it after the extensions already present.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? Error() : SslError("add extension");
}

// A certificate with a random serial, valid from an hour ago (clock skew
// between lab processes) for the given days.
kiv::Result<X509Ptr> NewCert(const std::string& cn, EVP_PKEY* key, int days) {
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xff becomes 0x7f) keeps the serial below 2^127, so it is encoded in at
  // most 16 bytes with no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("kiv-lab"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

// Only parses the text and looks nothing up, so "localhost" is not an IP. The buffer has the 16
// bytes an IPv6 address needs.
bool IsIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

kiv::Result<LabCa> LabCa::Create(const std::string& common_name) {
  PkeyPtr key = NewKey();
  if (!key) return SslError("generate CA key");
  auto cert = NewCert(common_name, key.get(), 30);
  if (!cert) return cert.error();
  X509* c = cert->get();
  // Issuer and subject are the same name, and the certificate is signed with its own key below,
  // which makes it a root. The pathlen of 0 lets it sign server certificates but no further
  // authorities.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Error e = AddExt(c, c, nid, value)) return e;
  }
  if (X509_sign(c, key.get(), EVP_sha256()) <= 0) return SslError("sign CA certificate");
  LabCa ca;
  auto cert_pem = CertPemOf(c);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = KeyPem(key.get());
  if (!key_pem) return key_pem.error();
  ca.cert_pem_ = std::move(*cert_pem);
  ca.key_pem_ = std::move(*key_pem);
  return ca;
}

kiv::Result<CertAndKey> LabCa::IssueServerCert(const std::vector<std::string>& names) const {
  if (names.empty()) return Error::New("lab ca: a server certificate needs at least one name");
  BioPtr ca_cert_bio(BIO_new_mem_buf(cert_pem_.data(), static_cast<int>(cert_pem_.size())));
  X509Ptr ca_cert(PEM_read_bio_X509(ca_cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr ca_key_bio(BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size())));
  PkeyPtr ca_key(PEM_read_bio_PrivateKey(ca_key_bio.get(), nullptr, nullptr, nullptr));
  if (!ca_cert || !ca_key) return SslError("load CA");

  PkeyPtr key = NewKey();
  if (!key) return SslError("generate server key");
  // One day shorter than the authority's 30, so a certificate issued right after Create runs out
  // before its issuer does. The first name also becomes the CN.
  auto cert = NewCert(names.front(), key.get(), 29);
  if (!cert) return cert.error();
  X509* c = cert->get();
  X509_set_issuer_name(c, X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIp(n) ? "IP:" : "DNS:") + n;
  }
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_subject_key_identifier, std::string("hash")},
                            std::pair{NID_authority_key_identifier, std::string("keyid:always")},
                            std::pair{NID_subject_alt_name, san}}) {
    // The issuer passed here is the authority, not c, since the authority key identifier is copied
    // from its subject key identifier. Create adds that one, and "keyid:always" fails without it.
    if (Error e = AddExt(c, ca_cert.get(), nid, value)) return e;
  }
  if (X509_sign(c, ca_key.get(), EVP_sha256()) <= 0) return SslError("sign server certificate");
  auto leaf = CertPemOf(c);
  if (!leaf) return leaf.error();
  auto key_pem = KeyPem(key.get());
  if (!key_pem) return key_pem.error();
  // The leaf has to come first, as TLS servers take the first certificate in the file as their
  // own.
  return CertAndKey{*leaf + cert_pem_, std::move(*key_pem)};
}

kiv::Error LabCa::WriteCertFile(const std::string& path) const {
  const kiv::WriteFileOptions options{.mode = 0644, .exact_mode = true};
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(cert_pem_.data()), cert_pem_.size());
  kiv::Error e = kiv::WriteFileAtomic(path, bytes, options);
  if (e) return Error::FromCode(e.code(), fmt::format("write {}", path));
  return {};
}

}  // namespace kivlab
