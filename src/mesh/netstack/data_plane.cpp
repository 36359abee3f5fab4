/*
 * Joins a WireGuard device, an lwIP-backed interface and a datagram transport into one node's
 * tunnel endpoint. Start builds the parts on the calling thread, then installs their callbacks and
 * the timer hook on the loop thread, after which datagrams and packets flow without further calls.
 * Peer calls hop to the loop with RunSync and test closed_ there, which orders them against Close.
 * Queued datagrams instead check a shared cell that Close sets to null.
 */
#include "mesh/netstack/data_plane.h"

#include <algorithm>

#include "mesh/crypto/x25519.h"
#include "mesh/netstack/interface.h"
#include "mesh/netstack/stack.h"
#include "mesh/udp_transport.h"
#include "mesh/wireguard/ip_prefix.h"

namespace kiv::mesh {

namespace {

Loop& TheLoop() { return netstack::Stack::Get().loop(); }

// The device asks for Tick at its deadlines; this bounds how long a deadline
// it reports late (e.g. one added by a call that did not wake the loop) can wait.
constexpr auto kMaxTickGap = std::chrono::milliseconds(250);

}  // namespace

// An early error return destroys the half-built object, whose destructor runs Close; that is why
// Close tests each part before using it.
Result<std::unique_ptr<DataPlane>> DataPlane::Start(DataPlaneOptions options) {
  std::unique_ptr<DataPlane> dp(new DataPlane());
  dp->public_key_ = crypto::X25519::PublicFromPrivate(options.private_key);
  Loop& loop = TheLoop();
  wireguard::Transport* transport = options.transport;
  if (transport == nullptr) {
    auto udp = UdpTransport::Bind(loop, options.udp_listen);
    if (!udp.ok()) return Error::Wrap(udp.error(), "data plane");
    dp->udp_ = std::move(*udp);
    dp->udp_endpoint_ = dp->udp_->LocalEndpoint();
    transport = dp->udp_.get();
  }
  dp->device_ = std::make_unique<wireguard::Device>(options.private_key, *transport);
  dp->device_->SetQuickHandshakeRetries(options.quick_handshake_retry, options.quick_handshake_retries);

  netstack::InterfaceOptions io;
  io.addresses = options.addresses;
  io.mtu = options.mtu;
  // The output callback holds a bare device pointer. Close shuts the interface before it resets
  // the device, and a closed interface's Emit drops its packets, so the pointer is not used after
  // that.
  wireguard::Device* device = dp->device_.get();
  auto activity = dp->last_activity_;
  io.output = [device, activity](std::span<const uint8_t> packet) {
    // Relaxed order is enough: the timestamp stands alone and no other data is published through
    // it.
    activity->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    device->SendPacket(packet);
  };
  auto iface = netstack::Interface::Create(std::move(io));
  if (!iface.ok()) return Error::Wrap(iface.error(), "data plane");
  dp->iface_ = std::move(*iface);

  DataPlane* self = dp.get();
  // The wiring is one task on the loop thread, so no datagram or timer round can run between these
  // assignments and meet a half-connected plane.
  loop.RunSync([self] {
    netstack::Interface* iface = self->iface_.get();
    self->device_->on_packet = [iface, activity = self->last_activity_](std::span<const uint8_t> packet) {
      activity->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      iface->Input(packet);
    };
    if (self->udp_) {
      wireguard::Device* device = self->device_.get();
      self->udp_->Start([device](std::span<const uint8_t> datagram, const std::string& from) {
        device->HandleDatagram(datagram, from);
      });
    }
    self->hook_ = TheLoop().AddRoundHook([self]() -> std::optional<Loop::Clock::time_point> {
      auto now = Loop::Clock::now();
      // The deadline is read again after Tick, which may have moved it. A deadline 40 ms away is
      // returned as it is; one 10 s away, or none, becomes 250 ms.
      auto next = self->device_->NextDeadline();
      if (next && *next <= now) {
        self->device_->Tick();
        next = self->device_->NextDeadline();
      }
      auto cap = now + kMaxTickGap;
      return next ? std::min(*next, cap) : cap;
    });
  });
  return dp;
}

DataPlane::~DataPlane() { Close(); }

void DataPlane::Close() {
  TheLoop().RunSync([this] {
    if (closed_) return;
    closed_ = true;
    *self_ = nullptr;
    // Connections go first: their resets still pass through the device.
    if (iface_) iface_->Close();
    // The hook reads device_ through a bare pointer to this object, so it has to go before the
    // device does.
    if (hook_ != 0) TheLoop().RemoveRoundHook(hook_);
    if (device_) device_->on_packet = nullptr;
    udp_.reset();
    device_.reset();
  });
}

// All prefixes are parsed before the hop to the loop: one bad entry rejects the call and leaves
// the device untouched.
Error DataPlane::AddPeer(const crypto::PublicKey& peer, const std::vector<std::string>& allowed_ips,
                         std::string endpoint) {
  std::vector<wireguard::IpPrefix> prefixes;
  for (const auto& text : allowed_ips) {
    auto p = wireguard::IpPrefix::Parse(text);
    if (!p) return Error::New("add peer: invalid allowed IP \"" + text + "\"");
    prefixes.push_back(*p);
  }
  Error err;
  TheLoop().RunSync([&] {
    if (closed_) {
      err = Error::New("add peer: data plane closed");
      return;
    }
    device_->AddPeer(peer, std::move(prefixes), std::move(endpoint));
  });
  return err;
}

// Does nothing once closed, when device_ is null.
void DataPlane::RemovePeer(const crypto::PublicKey& peer) {
  TheLoop().RunSync([&] {
    if (!closed_) device_->RemovePeer(peer);
  });
}

void DataPlane::ForgetPeerEndpoint(const crypto::PublicKey& peer, const std::string& endpoint) {
  TheLoop().RunSync([&] {
    if (!closed_) device_->ForgetPeerEndpoint(peer, endpoint);
  });
}

// Reads closed_ without a hop, which is correct only because the caller is already on the loop
// thread.
void DataPlane::ForgetPeerEndpointOnLoop(const crypto::PublicKey& peer, const std::string& endpoint) {
  if (!closed_) device_->ForgetPeerEndpoint(peer, endpoint);
}

std::optional<wireguard::PeerStats> DataPlane::GetPeerStats(const crypto::PublicKey& peer) {
  std::optional<wireguard::PeerStats> stats;
  TheLoop().RunSync([&] {
    if (!closed_) stats = device_->GetPeerStats(peer);
  });
  return stats;
}

// Close leaves iface_ set, so the pointer can be read here from other threads.
Result<std::unique_ptr<Conn>> DataPlane::Dial(const Scope& scope, std::string_view network, std::string_view address) {
  // The interface refuses once closed, so no lock is needed around it.
  return iface_->Dial(scope, network, address);
}

Result<std::unique_ptr<netstack::TcpListener>> DataPlane::Listen(uint16_t port) { return iface_->Listen(port); }

void DataPlane::DeliverDatagram(std::span<const uint8_t> datagram, const std::string& from_endpoint) {
  if (!closed_ && device_) device_->HandleDatagram(datagram, from_endpoint);
}

void DataPlane::PostDatagram(std::vector<uint8_t> datagram, std::string from_endpoint) {
  // The task owns the bytes and a share of the cell instead of capturing this, so it may outlive
  // the data plane. Close clears the cell on the same thread that runs the task, so the check and
  // the call cannot be split by a Close.
  TheLoop().Post([self = self_, datagram = std::move(datagram), from = std::move(from_endpoint)] {
    if (*self != nullptr) (*self)->DeliverDatagram(datagram, from);
  });
}

}  // namespace kiv::mesh
