/*
 * Carries datagrams between one non-blocking UDP socket and the mesh loop, naming remote addresses
 * as "udp:" text. Bind parses a literal address and prepares the socket; Start then supplies the
 * callback and begins watching. Received sockaddrs become endpoint text on the way in, and Send
 * turns such text back into a sockaddr on the way out. Each direction keeps its own cache, emptied
 * when it grows past 1024 entries, so both paths belong on the loop thread.
 */
#include "mesh/udp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/quote.h"

namespace kiv::mesh {

namespace {

constexpr size_t kBatch = 32;
// A UDP length field is 16 bits, so a buffer of this size never truncates a datagram.
constexpr size_t kMaxDatagram = 65535;
// Room for bursts while the loop is busy encrypting, as wireguard-go asks
// for. The kernel charges each datagram its whole buffer (about 2-4 KiB for
// 1.3 KB of payload), so this holds a few thousand datagrams: less than lwIP's
// 4 MiB window in flight when the loop stalls; at 4 MiB a busy receiver lost
// 1-2% of a bulk transfer.
constexpr int kSocketBuffer = 7 * 1024 * 1024;
constexpr std::string_view kScheme = "udp:";

// Accepts literals only and never looks up a name. Splitting at the last colon keeps IPv6 whole:
// "[fd00::1]:51820" gives host "[fd00::1]" and port 51820. IPv6 without brackets falls through to
// the IPv4 parse and fails there.
bool ParseAddress(std::string_view address, sockaddr_storage& out, socklen_t& len) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  // from_chars stops quietly at the first non-digit, so the end check is what rejects "80x"; the
  // range check protects the cast to 16 bits.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return false;
  }
  std::memset(&out, 0, sizeof out);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  len = sizeof(sockaddr_in);
  return true;
}

std::string FormatAddress(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, a6->sin6_addr.s6_addr + 12, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(a6->sin6_port));
    }
    inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a6->sin6_port));
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a4->sin_port));
}

}  // namespace

// Parsing and printing again yields one spelling per address, the one EndpointText gives for
// received datagrams, so endpoints can be compared as strings.
Result<std::string> UdpTransport::EndpointFor(std::string_view address) {
  sockaddr_storage ss;
  socklen_t len;
  if (!ParseAddress(address, ss, len)) return Error::New("invalid UDP address " + Quote(address));
  return std::string(kScheme) + FormatAddress(ss);
}

Result<std::unique_ptr<UdpTransport>> UdpTransport::Bind(Loop& loop, std::string_view listen_address) {
  sockaddr_storage ss;
  socklen_t len;
  if (!ParseAddress(listen_address, ss, len)) return Error::New("udp: invalid listen address " + Quote(listen_address));
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "udp: socket");
  // The transport owns the descriptor from here on, so an early return closes it; watching_ is
  // still false, so the loop is not touched.
  std::unique_ptr<UdpTransport> t(new UdpTransport(loop, fd));
  t->family_ = ss.ss_family;
  if (ss.ss_family == AF_INET6) {
    int off = 0;  // one socket for both families, like wireguard-go
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  int size = kSocketBuffer;
  // The FORCE option may exceed the system's limit but needs CAP_NET_ADMIN. Without it the plain
  // option is used, which the kernel caps at that limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Error::FromErrno(errno, "udp: bind " + std::string(listen_address));
  }
  sockaddr_storage local;
  socklen_t local_len = sizeof local;
  // Asks the kernel for the address because a requested port of 0 is replaced by a real one during
  // bind.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  t->local_endpoint_ = std::string(kScheme) + FormatAddress(local);
  t->port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return t;
}

UdpTransport::~UdpTransport() {
  if (watching_) loop_.Unwatch(fd_);
  close(fd_);
}

void UdpTransport::Start(DatagramFn on_datagram) {
  on_datagram_ = std::move(on_datagram);
  // The callback and buffers must exist before the watch starts, since OnReadable uses both. The
  // buffers take 32 x 65535 bytes, about 2 MiB.
  rx_bufs_.assign(kBatch, std::vector<uint8_t>(kMaxDatagram));
  loop_.WatchReadable(fd_, [this] { OnReadable(); });
  watching_ = true;
}

// The returned reference points into from_text_ and may dangle after the next call, which can
// clear the map; OnReadable finishes with it before asking for another.
const std::string& UdpTransport::EndpointText(const sockaddr_storage& from, socklen_t len) {
  std::string key(reinterpret_cast<const char*>(&from), len);
  auto it = from_text_.find(key);
  if (it != from_text_.end()) return it->second;
  // Peers roam, but a node talks to few endpoints; forget them all rather
  // than let a flood of spoofed sources grow the map.
  if (from_text_.size() > 1024) from_text_.clear();
  return from_text_.emplace(std::move(key), std::string(kScheme) + FormatAddress(from)).first->second;
}

void UdpTransport::OnReadable() {
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage froms[kBatch];
  // Bounded so that one busy socket cannot starve the rest of the loop.
  for (int round = 0; round < 8; ++round) {
    for (size_t i = 0; i < kBatch; ++i) {
      iovs[i] = {rx_bufs_[i].data(), rx_bufs_[i].size()};
      // The kernel overwrites msg_namelen with the actual address length, so the headers are
      // rebuilt for each round.
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &froms[i];
      msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
    }
    int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const std::string& from = EndpointText(froms[i], msgs[i].msg_hdr.msg_namelen);
      if (on_datagram_) on_datagram_(std::span<const uint8_t>(rx_bufs_[i].data(), msgs[i].msg_len), from);
    }
    // A short batch means the queue was drained, which saves a further system call. Full batches
    // end after 8 x 32 = 256 datagrams.
    if (static_cast<size_t>(n) < kBatch) return;
  }
}

void UdpTransport::Send(const crypto::PublicKey&, const std::string& endpoint, std::span<const uint8_t> datagram) {
  auto it = to_addr_.find(endpoint);
  if (it == to_addr_.end()) {
    if (endpoint.compare(0, kScheme.size(), kScheme) != 0) return;  // another transport's endpoint
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseAddress(std::string_view(endpoint).substr(kScheme.size()), ss, len)) return;
    if (ss.ss_family == AF_INET && family_ == AF_INET6) {
      // A dual-stack socket reaches IPv4 peers through mapped addresses.
      sockaddr_in v4;
      std::memcpy(&v4, &ss, sizeof v4);
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = v4.sin_port;
      v6.sin6_addr.s6_addr[10] = 0xff;
      v6.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(v6.sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
      std::memset(&ss, 0, sizeof ss);
      std::memcpy(&ss, &v6, sizeof v6);
      len = sizeof v6;
    } else if (ss.ss_family != family_) {
      return;
    }
    // Clearing has to come before the insert, or the iterator used by sendto would be invalid.
    if (to_addr_.size() > 1024) to_addr_.clear();
    it = to_addr_.emplace(endpoint, std::make_pair(ss, len)).first;
  }
  // EAGAIN means the socket buffer is full: drop, as a congested link would.
  (void)sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&it->second.first),
               it->second.second);
}

}  // namespace kiv::mesh
