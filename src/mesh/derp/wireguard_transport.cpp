#include "mesh/derp/wireguard_transport.h"

namespace kiv::mesh::derp {

void WireguardTransport::Send(const crypto::PublicKey& peer, const std::string& endpoint,
                              std::span<const uint8_t> datagram) {
  auto region = DerpTransport::ParseEndpoint(endpoint);
  if (!region) return;
  // WireGuard retransmits on its own timers, so a datagram that cannot be
  // queued is simply lost, like one dropped on the wire.
  (void)derp_.SendToPeer(*region, ToDerpKey(peer), datagram);
}

}  // namespace kiv::mesh::derp
