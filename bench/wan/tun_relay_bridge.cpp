/*
 * Carries a namespace's kernel IP traffic over a DERP relay inside WireGuard. Outbound, Pump reads
 * packets from the TUN descriptor and hands them to the WireGuard device, which sends through the
 * DERP transport. Inbound, the transport's datagram callback feeds the same device, whose packet
 * callback writes the result back to the TUN. Both directions enter the device under device_mu_.
 * Start wires everything up before any relay connection is dialled, and the destructor takes it
 * down in the opposite direction: pump, transport, descriptors.
 */
#include "tun_relay_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "tun_link.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;

// Moves the calling thread into the namespace; sockets it (and threads it
// starts) opens from then on live there.
Error EnterNetns(const std::string& netns) {
  int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return Error::FromErrno(errno, "open namespace " + netns);
  int rc = setns(ns, CLONE_NEWNET);
  // Saved before close, which may overwrite errno. The thread stays in the namespace after its
  // descriptor is closed.
  int err = errno;
  close(ns);
  if (rc != 0) return Error::FromErrno(err, "enter namespace " + netns);
  return {};
}

}  // namespace

Result<std::unique_ptr<TunRelayBridge>> TunRelayBridge::Start(TunRelayBridgeOptions options) {
  using mesh::wireguard::IpAddress;
  using mesh::wireguard::IpPrefix;
  auto peer_ip = IpAddress::Parse(options.peer_address);
  if (!peer_ip) return Error::New("tun relay bridge: bad peer address \"" + options.peer_address + "\"");
  // From here an early return destroys the half-built bridge, so the destructor has to cope with
  // descriptors still at -1, a null transport and a pump that never started.
  std::unique_ptr<TunRelayBridge> b(new TunRelayBridge(std::move(options)));
  const auto& o = b->options_;
  auto fd = linkemu::OpenTun(o.netns, o.ifname);
  if (!fd.ok()) return Error::Wrap(fd.error(), "tun relay bridge");
  b->tun_fd_ = *fd;
  b->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (b->stop_fd_ < 0) return Error::FromErrno(errno, "tun relay bridge: eventfd");
  if (Error e = linkemu::ConfigureTunEnd({o.netns, o.ifname, o.address}, o.peer_address, o.mtu)) {
    return Error::Wrap(e, "tun relay bridge");
  }

  TunRelayBridge* raw = b.get();
  mesh::derp::TransportConfig tc;
  tc.private_key = mesh::derp::PrivateKey(o.key.span());
  tc.ca_file = o.ca_file;
  tc.app_name = "kiv-bench-bridge";
  // Runs on the transport's threads and dereferences device_, which is created further down. That
  // holds because the relay map is only set once the device exists.
  tc.on_datagram = [raw](const mesh::derp::Key&, int region, std::vector<uint8_t> datagram) {
    std::lock_guard lock(raw->device_mu_);
    raw->device_->HandleDatagram(datagram, mesh::derp::DerpTransport::Endpoint(region));
  };
  b->derp_ = std::make_unique<mesh::derp::DerpTransport>(std::move(tc));
  b->wg_transport_ = std::make_unique<mesh::derp::WireguardTransport>(*b->derp_);
  b->device_ = std::make_unique<mesh::wireguard::Device>(o.key, *b->wg_transport_);
  // DeliverToDevice takes no lock, so it can be called from within HandleDatagram while device_mu_
  // is held.
  b->device_->on_packet = [raw](std::span<const uint8_t> ip_packet) { raw->DeliverToDevice(ip_packet); };
  // The other bridge may log in a moment after our first initiation.
  b->device_->SetQuickHandshakeRetries(200ms, 25);
  b->device_->AddPeer(o.peer, {IpPrefix::Host(*peer_ip)}, mesh::derp::DerpTransport::Endpoint(o.region));

  // The relay connection is dialled by the transport's threads, which start
  // from this one: inside the namespace.
  Error joined;
  // setns changes only the calling thread, so a short-lived thread enters the namespace and
  // Start's caller stays where it was. The join below keeps the captured references valid.
  std::thread t([&] {
    if (Error e = EnterNetns(o.netns)) {
      joined = e;
      return;
    }
    raw->derp_->SetDerpMap(o.derp_map);
    raw->derp_->SetPeerHomes({{mesh::derp::ToDerpKey(o.peer), o.region}});
    raw->derp_->SetHomeRegion(o.region);
    if (!raw->derp_->WaitConnected(o.region, std::chrono::milliseconds(20000))) {
      joined = Error::New("tun relay bridge: no login at the relay's region " + std::to_string(o.region));
      return;
    }
    raw->pump_ = std::thread([raw] { raw->Pump(); });
  });
  t.join();
  if (joined) return joined;
  return b;
}

TunRelayBridge::~TunRelayBridge() {
  if (stop_fd_ >= 0) {
    // Nobody reads the eventfd, so it stays readable and the stop is seen even if the pump is not
    // in poll yet.
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (pump_.joinable()) pump_.join();
  // No DERP reader runs into the device once the transport is closed.
  if (derp_) derp_->Close();
  // Closed last, since a late packet callback could otherwise write to a reused descriptor number.
  if (tun_fd_ >= 0) close(tun_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void TunRelayBridge::DeliverToDevice(std::span<const uint8_t> ip_packet) {
  // A full device queue drops the packet, as a wire would.
  if (write(tun_fd_, ip_packet.data(), ip_packet.size()) > 0) ++packets_out_;
}

void TunRelayBridge::Pump() {
  using Clock = std::chrono::steady_clock;
  std::vector<uint8_t> buf(65536);
  auto next_tick = Clock::now() + 100ms;
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A tick overdue by 30 ms gives -30, and poll would take a negative timeout as wait forever,
    // hence the clamp to 0.
    int rc = poll(fds, 2, static_cast<int>(std::max<long>(0, static_cast<long>(wait))));
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0 && fds[1].revents != 0) return;
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
      std::lock_guard lock(device_mu_);
      // The cap lets DERP readers and the tick have their turn under load. Packets left over make
      // the next poll return at once.
      for (int i = 0; i < 64; ++i) {
        ssize_t n = read(tun_fd_, buf.data(), buf.size());
        if (n <= 0) break;
        ++packets_in_;
        device_->SendPacket(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    }
    if (Clock::now() >= next_tick) {
      std::lock_guard lock(device_mu_);
      device_->Tick();
      // Counted from now, so late ticks are not made up in a burst: one due at 100 ms but run at
      // 130 puts the next at 230.
      next_tick = Clock::now() + 100ms;
    }
  }
}

}  // namespace kiv::bench
