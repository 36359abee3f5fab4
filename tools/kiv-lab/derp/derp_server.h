// The lab's DERP relay: TLS with the lab CA's certificate, the HTTP upgrade,
// the key exchange, and packets forwarded between connected clients by node
// key. One thread per client reads, one writes; a slow client loses its
// oldest queued packets rather than holding up the senders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/conn.h"
#include "common/error.h"
#include "mesh/derp/derp_map.h"
#include "mesh/derp/frame.h"
#include "mesh/derp/handshake.h"

namespace kivlab {

struct DerpServerConfig {
  std::string listen_host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  std::string cert_pem;  // leaf first, then the chain
  std::string key_pem;
  // The relay's own key; a fresh one when empty.
  std::optional<kiv::mesh::derp::PrivateKey> server_key;
  std::chrono::milliseconds keep_alive{60000};
  std::chrono::milliseconds login_timeout{10000};
  std::chrono::milliseconds write_timeout{2000};
  // Packets queued per receiving client before the oldest is dropped; a
  // stock server queues 32.
  size_t send_queue_depth = 32;
  // Announced to clients in the server info (0: no limit); not enforced here.
  int64_t token_bucket_bytes_per_second = 0;
  int64_t token_bucket_bytes_burst = 0;
  // Admission: when set, only keys it accepts may log in (the control
  // server's registered nodes); the connection is then closed without a word.
  std::function<bool(const kiv::mesh::derp::Key&)> admit;

  // Distance emulated inside the relay (this kernel has no netem): every
  // relayed packet, STUN answer and latency-check answer waits this long,
  // and relayed packets are lost with this probability.
  std::chrono::milliseconds added_latency{0};
  double loss = 0;
  // A STUN server on this UDP port of listen_host (0 picks one) answering
  // binding requests as stock relays do; off unless stun is set.
  bool stun = false;
  uint16_t stun_port = 0;
  // Refuses every connection (closed at once, as a firewall would reset it)
  // and answers no STUN.
  bool refuse = false;
};

struct DerpServerStats {
  uint64_t logins = 0;
  uint64_t packets_forwarded = 0;
  uint64_t packets_dropped = 0;  // no such client, or its queue overflowed
  uint64_t stun_requests = 0;    // binding requests that were answered
};

class DerpServer {
 public:
  static kiv::Result<std::unique_ptr<DerpServer>> Start(DerpServerConfig config);
  ~DerpServer();
  DerpServer(const DerpServer&) = delete;
  DerpServer& operator=(const DerpServer&) = delete;

  uint16_t Port() const;
  uint16_t StunPort() const;  // 0 without STUN
  // Changes the emulated distance (added_latency) from now on.
  void SetAddedLatency(std::chrono::milliseconds latency);
  kiv::mesh::derp::Key PublicKey() const;
  // One region with this relay as its only node, reached as "localhost" on
  // 127.0.0.1 and the listening port (and its STUN port, when it has one).
  kiv::mesh::derp::DerpRegion Region(int region_id = 999) const;

  // Serves one connection another HTTPS server accepted (Headscale serves its
  // embedded relay at /derp on its own listener): already_read holds the
  // bytes it read, the request head at least. Returns when the client leaves;
  // the caller keeps the connection. Close ends running calls and waits for
  // them; a call after Close returns at once. The caller must not call it
  // once the server is destroyed: stop the serving listener first.
  void ServeConn(kiv::Conn& conn, std::string already_read);

  bool IsConnected(const kiv::mesh::derp::Key& client) const;
  size_t ClientCount() const;
  DerpServerStats Stats() const;
  // Sends a ping to a logged-in client and waits for its pong.
  kiv::Error Ping(const kiv::mesh::derp::Key& client, std::chrono::milliseconds timeout);

  // Stops listening, drops every client and joins all threads. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit DerpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivlab
