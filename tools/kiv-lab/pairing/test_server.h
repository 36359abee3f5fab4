// A loopback HTTP(S) server for tests: any handlers on a cpp-httplib server,
// served on its own thread, with certificates from the lab CA.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "lab_ca.h"

namespace kivlab {

// One lab CA per process. On first use its certificate is written to a
// temporary file and SSL_CERT_FILE points there, so that clients in this
// process and in the programs it starts trust it.
const LabCa& ProcessLabCa();
// The process CA's certificate for the usual local listener ("localhost",
// 127.0.0.1 and ::1), shared by every test server of the process.
const CertAndKey& ProcessLabCert();
// The file SSL_CERT_FILE was pointed at.
const std::string& ProcessLabCaFile();

// An HTTPS server that presents this certificate (its leaf; clients hold the
// CA). Never null; check is_valid().
std::unique_ptr<httplib::Server> NewHttpsServer(const CertAndKey& tls);

class TestHttpServer {
 public:
  // tls: HTTPS with the process's lab CA; otherwise plain HTTP.
  explicit TestHttpServer(bool tls);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Listens on 127.0.0.1 at a free port and serves; false on failure.
  bool Start();
  void Stop();
  int port() const { return port_; }
  std::string BaseUrl() const;

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kivlab
