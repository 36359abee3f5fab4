// A throw-away certificate authority for the lab: made in memory at start,
// its certificate written to a file that clients name with SSL_CERT_FILE,
// and one server certificate for 127.0.0.1, ::1 and localhost.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kivlab {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestPki {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> ca_key;
  std::unique_ptr<X509, X509Deleter> ca_cert;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> server_key;
  std::unique_ptr<X509, X509Deleter> server_cert;

  std::string CaPem() const;
  // Writes the CA certificate (PEM) to path; false on failure.
  bool WriteCaFile(const std::string& path) const;
};

// nullptr when OpenSSL fails (the reason goes to *why).
std::unique_ptr<TestPki> MakeTestPki(std::string* why);

}  // namespace kivlab
