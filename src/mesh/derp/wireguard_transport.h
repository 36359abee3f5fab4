// The WireGuard device's view of DERP: endpoints "derp:<region>" map to a
// region's relay connection. Other endpoints are not ours and are dropped,
// so an owner that also has UDP puts a dispatcher in front of both.
#pragma once

#include <span>
#include <string>

#include "mesh/derp/derp_transport.h"
#include "mesh/wireguard/device.h"

namespace kiv::mesh::derp {

class WireguardTransport final : public wireguard::Transport {
 public:
  explicit WireguardTransport(DerpTransport& derp) : derp_(derp) {}

  void Send(const crypto::PublicKey& peer, const std::string& endpoint, std::span<const uint8_t> datagram) override;

  // True for endpoints this transport carries.
  static bool Handles(const std::string& endpoint) { return DerpTransport::ParseEndpoint(endpoint).has_value(); }

 private:
  DerpTransport& derp_;
};

inline Key ToDerpKey(const crypto::PublicKey& k) { return k.bytes; }
inline crypto::PublicKey FromDerpKey(const Key& k) { return crypto::PublicKey(std::span<const uint8_t, 32>(k)); }

}  // namespace kiv::mesh::derp
