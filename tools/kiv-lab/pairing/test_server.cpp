/*
 * Serves HTTP or HTTPS on loopback for tests, with a CA and a localhost certificate that the
 * process makes once, on first use. A TestHttpServer is constructed, given its handlers through
 * server() and then started; Start binds a free port and serves on a thread, which Stop or the
 * destructor ends.
 */
#include "pairing/test_server.h"

#include <openssl/pem.h>

#include <cstdlib>
#include <mutex>

namespace kivlab {

namespace {

struct ProcessCa {
  LabCa ca;
  CertAndKey cert;
  std::string file;
};
std::once_flag g_once;
std::unique_ptr<ProcessCa> g_ca;

// Aborts on failure because the accessors return plain references and have no way to report an
// error.
void MakeProcessCa() {
  auto ca = LabCa::Create();
  if (!ca.ok()) std::abort();
  auto cert = ca->IssueLocalhostCert();
  if (!cert.ok()) std::abort();
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char dir[] = "/tmp/kiv-lab-ca-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  std::string file = std::string(dir) + "/ca.pem";
  if (ca->WriteCertFile(file)) std::abort();
  g_ca = std::make_unique<ProcessCa>(ProcessCa{std::move(*ca), std::move(*cert), std::move(file)});
  ::setenv("SSL_CERT_FILE", g_ca->file.c_str(), 1);
}

const ProcessCa& TheProcessCa() {
  // Concurrent first callers wait here until the CA is ready.
  std::call_once(g_once, MakeProcessCa);
  return *g_ca;
}

// Turns an OpenSSL free function into a deleter type that adds no size to the unique_ptr.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

}  // namespace

const LabCa& ProcessLabCa() { return TheProcessCa().ca; }
const CertAndKey& ProcessLabCert() { return TheProcessCa().cert; }
const std::string& ProcessLabCaFile() { return TheProcessCa().file; }

std::unique_ptr<httplib::Server> NewHttpsServer(const CertAndKey& tls) {
  using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
  // The BIO reads the PEM text in place without copying it, so tls has to last until both are
  // parsed.
  BioPtr cert_bio(BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size())));
  std::unique_ptr<X509, Deleter<X509, X509_free>> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The server's TLS context takes its own references to both.
  return std::make_unique<httplib::SSLServer>(cert.get(), key.get());
}

TestHttpServer::TestHttpServer(bool tls) : tls_(tls) {
  if (tls) {
    server_ = NewHttpsServer(ProcessLabCert());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
}

TestHttpServer::~TestHttpServer() { Stop(); }

bool TestHttpServer::Start() {
  // Binding happens on the calling thread, so port_ and BaseUrl are right as soon as Start
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void TestHttpServer::Stop() {
  server_->stop();
  // Nothing to join when Start failed or was not called, or on the destructor's second Stop.
  if (thread_.joinable()) thread_.join();
}

std::string TestHttpServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace kivlab
