// TLS byte streams over OS TCP sockets with OpenSSL, as a kiv::Conn: one
// thread may read while another writes, and Close from any thread wakes both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"

namespace kiv::mesh::tls {

struct ClientOptions {
  // Name checked against the certificate and sent as SNI (SNI is skipped for
  // address literals). Required unless verification is off.
  std::string server_name;
  // The name the certificate must be valid for when it differs from the SNI
  // name (a relay's CertName); empty: server_name.
  std::string verify_name;
  // Extra trust anchors (PEM file) on top of the system's, which also honour
  // SSL_CERT_FILE and SSL_CERT_DIR.
  std::string ca_file;
  // "sha256-raw:<hex>": trust exactly this leaf certificate instead of a chain
  // (its name and dates are still checked).
  std::string cert_pin;
  // Skips all certificate checks; only for tests that ask for it.
  bool insecure_skip_verify = false;
};

struct ServerOptions {
  std::string cert_chain_pem;  // leaf first
  std::string key_pem;
};

class ServerContext;

class TlsConn final : public Conn {
 public:
  ~TlsConn() override;

  // Runs the client handshake on a connected socket, which the result owns
  // (it is closed on failure too).
  static Result<std::unique_ptr<TlsConn>> Client(const Scope& scope, int fd, const ClientOptions& opts);
  // Runs the server handshake on an accepted socket, which the result owns.
  static Result<std::unique_ptr<TlsConn>> Server(const Scope& scope, int fd, const ServerContext& ctx);

  Result<size_t> Read(void* buf, size_t n) override;
  Result<size_t> Write(const void* buf, size_t n) override;
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override;
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override;
  Error Close() override;
  Error CloseWrite() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  struct Impl;  // defined in the .cpp; public only so its helpers can build one

 private:
  explicit TlsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A server certificate and key, loaded once and shared by every accepted connection.
class ServerContext {
 public:
  static Result<std::shared_ptr<ServerContext>> Create(const ServerOptions& opts);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

 private:
  friend class TlsConn;
  ServerContext() = default;
  void* ctx_ = nullptr;  // SSL_CTX*, kept opaque so callers need no OpenSSL headers
};

}  // namespace kiv::mesh::tls
