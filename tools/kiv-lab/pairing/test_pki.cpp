/*
 * Makes a certificate authority and one server certificate in memory with OpenSSL. MakeTestPki
 * creates both keys, then the self-signed CA certificate, then the server certificate that the CA
 * key signs; each step runs only if the ones before it worked, so a missing server certificate at
 * the end stands for any failure. The resulting TestPki owns all four objects and can export the
 * CA certificate as PEM.
 */
#include "pairing/test_pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace kivlab {

namespace {

std::unique_ptr<EVP_PKEY, PkeyDeleter> NewKey() {
  return std::unique_ptr<EVP_PKEY, PkeyDeleter>(EVP_EC_gen("P-256"));
}

// The context names issuer and subject, from which values such as "hash" and "keyid:always" are
// computed. X509_add_ext stores a copy, so ext is freed here either way.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer means self-signed, and issuer_key must then belong to key. Returns null on
// failure.
std::unique_ptr<X509, X509Deleter> NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                           bool ca) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial's signed DER form fits in these 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a client whose clock is somewhat slow; the certificate ends
  // seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kiv-lab"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key, which must be set by now. The server certificate's authority key
    // identifier is copied from this one.
    ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

std::string TestPki::CaPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca_cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

bool TestPki::WriteCaFile(const std::string& path) const {
  std::string pem = CaPem();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(pem.data(), 1, pem.size(), f) == pem.size();
  // fclose comes first so that the file is closed even after a short write; it can also report a
  // failed flush.
  return std::fclose(f) == 0 && ok;
}

std::unique_ptr<TestPki> MakeTestPki(std::string* why) {
  auto pki = std::make_unique<TestPki>();
  pki->ca_key = NewKey();
  pki->server_key = NewKey();
  if (pki->ca_key && pki->server_key) {
    pki->ca_cert = NewCert(pki->ca_key.get(), "kiv-lab test CA", nullptr, pki->ca_key.get(), true);
    if (pki->ca_cert) {
      pki->server_cert = NewCert(pki->server_key.get(), "localhost", pki->ca_cert.get(), pki->ca_key.get(), false);
    }
  }
  if (!pki->server_cert) {
    char buf[256] = "unknown OpenSSL error";
    // Takes the earliest queued error; if the queue is empty, the default text stays.
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    if (why) *why = buf;
    return nullptr;
  }
  return pki;
}

}  // namespace kivlab
