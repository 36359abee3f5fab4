// One logged-in connection to one DERP server: dial over TLS, upgrade with
// HTTP/1.1, exchange keys, then send packets to node keys and receive what
// the server relays. It has no threads of its own: one thread calls Recv
// while any threads call the senders (writes are serialised).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"
#include "mesh/derp/derp_map.h"
#include "mesh/derp/frame.h"
#include "mesh/derp/handshake.h"

namespace kiv::mesh::derp {

struct ClientOptions {
  PrivateKey private_key;  // the node key
  // Extra PEM trust anchors for the server certificate (SSL_CERT_FILE also works).
  std::string ca_file;
  // Budget per node for TCP connect, before the next node of the region is tried.
  std::chrono::milliseconds node_dial_timeout{1500};
  // Bounds every write: a stuck server must not hold senders forever.
  std::chrono::milliseconds write_timeout{5000};
  std::string app_name;
};

// What Recv gives: one message from the server; the fields its kind names
// are set, the rest stay empty.
struct ReceivedMessage {
  enum class Kind { kPacket, kKeepAlive, kPing, kPong, kPeerGone, kHealth, kRestarting };
  Kind kind = Kind::kKeepAlive;
  Key source{};               // kPacket: the sender; kPeerGone: the peer that left
  std::vector<uint8_t> data;  // kPacket
  PingData ping{};            // kPing, kPong
  PeerGoneReason reason = PeerGoneReason::kDisconnected;  // kPeerGone
  std::string health;         // kHealth: the problem, empty when it cleared
  Restarting restarting;      // kRestarting
};

struct OutgoingPacket {
  Key destination;
  std::vector<uint8_t> data;
};

// A TLS connection to one relay node as the map describes it: its forced
// addresses or its host name, DERPPort (0: 443), SNI = HostName, and the
// certificate checked against CertName when set (or its sha256-raw pin).
Result<std::unique_ptr<Conn>> DialNodeTls(const Scope& scope, const DerpNode& node, const std::string& ca_file,
                                          std::chrono::milliseconds node_dial_timeout);

class Client {
 public:
  // Tries the region's nodes in order (STUN-only ones skipped) and logs in
  // on the first that accepts, all within the scope.
  static Result<std::unique_ptr<Client>> Connect(const Scope& scope, const DerpRegion& region,
                                                 const ClientOptions& opts);
  // Logs in on an already open stream (the HTTP upgrade included);
  // host is the HTTP Host header value.
  static Result<std::unique_ptr<Client>> Login(const Scope& scope, std::unique_ptr<Conn> conn, const std::string& host,
                                               const std::string& ideal_node, const ClientOptions& opts);

  const Key& ServerKey() const { return server_key_; }
  const ServerInfo& Info() const { return server_info_; }
  const std::string& NodeName() const { return node_name_; }

  Error SendPacket(const Key& destination, std::span<const uint8_t> packet);
  // Several packets in one write: fewer TLS records and system calls when
  // datagrams queue up.
  Error SendPackets(std::span<const OutgoingPacket> packets);
  Error SendPing(const PingData& data);
  Error SendPong(const PingData& data);
  Error NotePreferred(bool preferred);

  // Waits for the next message the caller cares about, skipping unknown
  // frame types; timeout bounds the wait (TimeoutError when it passes).
  Result<ReceivedMessage> Recv(std::chrono::milliseconds timeout);

  // Wakes a Recv or send under way; later calls fail.
  void Close();

 private:
  Client(std::unique_ptr<Conn> conn, const ClientOptions& opts);
  Error WriteFrame(const std::vector<uint8_t>& frame);
  // Waits until the server's token bucket (if it set one) allows n more bytes.
  void Throttle(size_t n);
  Result<Frame> ReadFrame(std::optional<Clock::time_point> deadline);

  std::unique_ptr<Conn> conn_;
  PrivateKey private_key_;
  Key server_key_{};
  ServerInfo server_info_;
  std::string node_name_;
  FrameDecoder decoder_;                  // touched only by the reading thread
  std::vector<uint8_t> read_buf_;         // touched only by the reading thread
  std::mutex write_mu_;                   // keeps frames whole when several threads send
  double tokens_ = 0;                     // guarded by write_mu_
  Clock::time_point tokens_at_{};         // guarded by write_mu_
  const std::chrono::milliseconds write_timeout_;
};

}  // namespace kiv::mesh::derp
