// DERP as a datagram transport for the WireGuard device: one connection per
// region, opened on demand and kept up with back-off; the home region's
// connection stays open, others close after a minute without sends.
//
// Threading: each region has a reader and a writer thread. Send never blocks
// (it queues; a full queue drops its oldest datagram). Received datagrams are
// handed to the owner's callbacks on a reader thread, possibly several
// regions at once; the owner posts them to its own loop. Callbacks must not
// block for long or call Close: the region's reads wait for them.
//
// Disco: a node that advertises no UDP endpoints needs no disco to be
// reached over DERP, so disco envelopes are never given to WireGuard; they go
// to on_disco when the owner wants them and are dropped otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mesh/derp/derp_map.h"
#include "mesh/derp/frame.h"
#include "mesh/derp/handshake.h"

namespace kiv::mesh::derp {

struct TransportConfig {
  PrivateKey private_key;  // the node key (WireGuard static key)
  std::string ca_file;     // extra PEM trust anchors; SSL_CERT_FILE also works
  std::string app_name;
  // WireGuard datagrams by sender node key and the region they came through.
  std::function<void(const Key& source, int region, std::vector<uint8_t> datagram)> on_datagram;
  // Disco envelopes; dropped when unset.
  std::function<void(const Key& source, int region, std::vector<uint8_t> packet)> on_disco;
  // A peer left the region, or was not there when we sent disco to it.
  std::function<void(const Key& peer, int region, PeerGoneReason reason)> on_peer_gone;

  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds max_backoff{5000};
  // Two missed server keep-alives mean a dead connection.
  std::chrono::milliseconds read_timeout{120000};
  // Connections to regions other than home close after this long without sends.
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds write_timeout{5000};
  // Datagrams waiting per region. TCP hands over up to a window at once and
  // the writer drains at its pacer's rate (40 000 packets/s); a queue that
  // holds about 50 ms of that keeps such a burst instead of dropping what
  // was just sent (a 256-datagram queue lost packets every few seconds of
  // a camera stream and cost the sender its window).
  size_t queue_depth = 2048;
};

struct TransportStats {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t dropped = 0;  // queue overflow, no connection in time, or a failed write
  uint64_t disco_received = 0;
  uint64_t connects = 0;  // successful logins, reconnects included
  // How long the datagrams written so far waited in the send queues, in
  // total and how many of them waited longer than 20 ms: standing delay in
  // front of the relay, which the tunnelled TCP counts as round-trip time.
  uint64_t queue_wait_us = 0;
  uint64_t queue_waits_over_20ms = 0;
  uint64_t queued_bytes = 0;  // waiting in the send queues now
};

class DerpTransport {
 public:
  explicit DerpTransport(TransportConfig config);
  ~DerpTransport();
  DerpTransport(const DerpTransport&) = delete;
  DerpTransport& operator=(const DerpTransport&) = delete;

  // The endpoint text WireGuard keeps for a peer reached through a region.
  static std::string Endpoint(int region);
  static std::optional<int> ParseEndpoint(std::string_view endpoint);

  // Replaces the map; connections pick up new nodes when they next connect,
  // and those to regions no longer in it close. Returns the removed regions.
  std::vector<int> SetDerpMap(DerpMap map);
  // The peers' home regions from the network map, for SendToPeer.
  void SetPeerHomes(std::map<Key, int> homes);
  // Makes the region home: its connection opens now and stays up.
  void SetHomeRegion(int region);
  int HomeRegion() const;

  // Queues a datagram to peer through the region; fails only for an unknown
  // region, an oversized datagram or a closed transport.
  Error Send(int region, const Key& peer, std::span<const uint8_t> datagram);
  // Sends as stock clients route: to the peer's home region when connected
  // there; else back through the region the peer last reached us on, while
  // that connection lasts (a reverse route); else to its home, dialling it.
  // region stands in for the home of a peer that has none.
  Error SendToPeer(int region, const Key& peer, std::span<const uint8_t> datagram);
  int RouteFor(const Key& peer, int region) const;

  bool IsConnected(int region) const;
  // Waits until the region's connection is logged in (it is opened if needed).
  bool WaitConnected(int region, std::chrono::milliseconds timeout);
  // A round trip to the region's server.
  Error Ping(int region, std::chrono::milliseconds timeout);
  TransportStats Stats() const;

  // Closes every connection and joins every thread. Idempotent.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::mesh::derp
