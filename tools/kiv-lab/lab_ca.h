// The lab's test certificate authority: a throw-away CA made in memory, the
// server certificates it issues for the lab's listeners, and the CA
// certificate file that clients are told to trust (SSL_CERT_FILE or a
// CA-file setting). Nothing here is fit for anything but tests.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace kivlab {

struct CertAndKey {
  std::string cert_pem;  // the leaf followed by the CA certificate
  std::string key_pem;
};

class LabCa {
 public:
  // A new CA with a fresh P-256 key, valid from an hour ago for 30 days.
  static kiv::Result<LabCa> Create(const std::string& common_name = "kiv-lab test CA");

  const std::string& CertPem() const { return cert_pem_; }

  // A server certificate for these names; entries that parse as IP addresses
  // become IP subject-alternative names, the rest DNS names.
  kiv::Result<CertAndKey> IssueServerCert(const std::vector<std::string>& names) const;
  // The usual local listener: "localhost", 127.0.0.1 and ::1.
  kiv::Result<CertAndKey> IssueLocalhostCert() const { return IssueServerCert({"localhost", "127.0.0.1", "::1"}); }

  // Writes the CA certificate (public, mode 0644) through a temporary file.
  kiv::Error WriteCertFile(const std::string& path) const;

 private:
  std::string cert_pem_;
  std::string key_pem_;  // kept in memory only
};

}  // namespace kivlab
