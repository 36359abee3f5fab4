#include "pairing/test_server.h"

#include <cstdlib>
#include <mutex>

namespace kivlab {

namespace {
std::once_flag g_once;
std::unique_ptr<TestPki> g_pki;
std::string g_ca_file;

void MakeProcessPki() {
  std::string why;
  g_pki = MakeTestPki(&why);
  if (!g_pki) std::abort();
  char dir[] = "/tmp/kiv-lab-ca-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  g_ca_file = std::string(dir) + "/ca.pem";
  if (!g_pki->WriteCaFile(g_ca_file)) std::abort();
  ::setenv("SSL_CERT_FILE", g_ca_file.c_str(), 1);
}
}  // namespace

const TestPki& ProcessTestPki() {
  std::call_once(g_once, MakeProcessPki);
  return *g_pki;
}

const std::string& ProcessTestCaFile() {
  ProcessTestPki();
  return g_ca_file;
}

TestHttpServer::TestHttpServer(bool tls) : tls_(tls) {
  if (tls) {
    const TestPki& pki = ProcessTestPki();
    server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.get(), pki.server_key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
}

TestHttpServer::~TestHttpServer() { Stop(); }

bool TestHttpServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void TestHttpServer::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestHttpServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace kivlab
