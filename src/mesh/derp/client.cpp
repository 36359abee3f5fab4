/*
 * Connects to a DERP relay and exchanges framed messages with it. Connect walks a region's nodes
 * in order, DialNodeTls opens TCP and TLS to one of them, and Login upgrades the HTTP connection
 * and swaps keys and info before the client is handed out. After that, sends go through WriteFrame
 * under write_mu_, with packets first charged to a token bucket, while Recv pulls frames through
 * ReadFrame and turns them into messages. Reading takes no lock, so only one thread may receive at
 * a time.
 */
#include "mesh/derp/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/tcp.h"
#include "mesh/http1/head.h"
#include "mesh/http1/upgrade.h"
#include "mesh/tls/tls_conn.h"

namespace kiv::mesh::derp {

namespace {

constexpr size_t kMaxUpgradeResponse = 16 * 1024;
// Size of read_buf_, and so the most that one Read can take in; larger frames are gathered over
// several reads.
constexpr size_t kReadChunk = 64 * 1024;

bool IsV4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool IsV6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// The addresses to try for a node: forced addresses first, DNS of the host
// name only when no family is forced or disabled.
std::vector<std::string> DialTargets(const DerpNode& node) {
  std::vector<std::string> out;
  if (IsV4(node.ipv4)) out.push_back(node.ipv4);
  if (IsV6(node.ipv6)) out.push_back(node.ipv6);
  // A non-empty string that is not an address yields no target for its family. If both fields hold
  // such strings the list stays empty and the node cannot be dialled; if at least one field is
  // empty, the host name is used.
  if (out.empty() && (node.ipv4.empty() || node.ipv6.empty())) out.push_back(node.host_name);
  return out;
}

}  // namespace

// Does no I/O. The server key, server info and token count are filled in by Login, so a client is
// only usable once Login has returned it.
Client::Client(std::unique_ptr<Conn> conn, const ClientOptions& opts)
    : conn_(std::move(conn)), private_key_(opts.private_key), write_timeout_(opts.write_timeout) {
  read_buf_.resize(kReadChunk);
}

// Tries each target in turn and returns the first connection that completes both TCP and TLS; if
// none does, the error of the last attempt comes back. The dial timeout applies to each TCP
// connect, so a node with an IPv4 and an IPv6 address can spend it twice.
Result<std::unique_ptr<Conn>> DialNodeTls(const Scope& scope, const DerpNode& node, const std::string& ca_file,
                                          std::chrono::milliseconds node_dial_timeout) {
  uint16_t port = static_cast<uint16_t>(node.derp_port ? node.derp_port : 443);
  // This error survives only when DialTargets returns nothing, since each failed attempt replaces
  // it.
  Error last = Error::New(fmt::format("derp node {} has no address to dial", node.name));
  for (const std::string& target : DialTargets(node)) {
    auto fd = DialTcp(scope, target, port, {.connect_timeout = node_dial_timeout});
    if (!fd) {
      last = Error::Wrap(fd.error(), fmt::format("derp node {}", node.name));
      continue;
    }
    tls::ClientOptions tls_opts;
    tls_opts.server_name = node.host_name;
    tls_opts.ca_file = ca_file;
    // CertName, when set, is what the certificate is checked against
    // (the host name stays the SNI), or a pin of the whole leaf.
    if (node.cert_name.rfind("sha256-raw:", 0) == 0) {
      tls_opts.cert_pin = node.cert_name;
    } else {
      tls_opts.verify_name = node.cert_name;
    }
    tls_opts.insecure_skip_verify = node.insecure_for_tests;
    auto tls = tls::TlsConn::Client(scope, *fd, tls_opts);
    if (!tls) {
      last = Error::Wrap(tls.error(), fmt::format("derp node {}", node.name));
      continue;
    }
    return std::unique_ptr<Conn>(std::move(*tls));
  }
  return last;
}

Result<std::unique_ptr<Client>> Client::Connect(const Scope& scope, const DerpRegion& region,
                                                const ClientOptions& opts) {
  // Returned as it stands when the region has no nodes or only stun_only ones; otherwise the
  // latest node's failure takes its place.
  Error last = Error::New(fmt::format("derp region {} has no usable nodes", region.region_id));
  for (size_t i = 0; i < region.nodes.size(); ++i) {
    const DerpNode& node = region.nodes[i];
    if (node.stun_only) continue;
    // Checked before each node so that an ended scope stops the walk and is not reported as a
    // failure of the remaining nodes.
    if (scope.Done()) return Error::Wrap(scope.Err(), fmt::format("derp region {}", region.region_id));
    uint16_t port = static_cast<uint16_t>(node.derp_port ? node.derp_port : 443);
    std::string host_header = node.host_name;
    // Port 0 means the default 443, and neither value is written out: "host" stays "host", while
    // port 8443 gives "host:8443".
    if (node.derp_port != 0 && node.derp_port != 443) host_header += fmt::format(":{}", node.derp_port);
    if (host_header.find(':') != std::string::npos && IsV6(node.host_name)) {
      // An IPv6 literal needs brackets to keep its colons apart from the port. The header is
      // rebuilt from host_name because a port may already have been appended; with port 0 the
      // result is "[literal]:443".
      host_header = fmt::format("[{}]:{}", node.host_name, port);
    }
    // When the walk has moved past the first node, the server is told the name of the node that
    // was preferred.
    std::string ideal = i == 0 ? "" : region.nodes[0].name;
    auto tls = DialNodeTls(scope, node, opts.ca_file, opts.node_dial_timeout);
    if (!tls) {
      last = tls.error();
      continue;
    }
    auto client = Login(scope, std::move(*tls), host_header, ideal, opts);
    if (!client) {
      last = Error::Wrap(client.error(), fmt::format("derp node {}", node.name));
      continue;
    }
    (*client)->node_name_ = node.name;
    return client;
  }
  return last;
}

// Takes ownership of the connection, so any early return destroys the client and the connection
// with it. The order is fixed: upgrade, server key, client info, server info. The client info is
// sealed to the server's key, so it cannot be built before that key arrives.
Result<std::unique_ptr<Client>> Client::Login(const Scope& scope, std::unique_ptr<Conn> conn, const std::string& host,
                                              const std::string& ideal_node, const ClientOptions& opts) {
  std::unique_ptr<Client> c(new Client(std::move(conn), opts));
  Conn* raw = c->conn_.get();
  // Closing the connection when the scope ends is what wakes a Read or Write that is blocked
  // below.
  auto cancel = scope.OnDone([raw] { raw->Close(); });
  auto deadline = scope.Deadline();
  // After such a close the I/O error is only a symptom, so the scope's own error is reported, with
  // the I/O message as its context.
  auto fail = [&](const Error& e) -> Error { return scope.Done() ? Error::Wrap(scope.Err(), e.message()) : e; };

  http1::Headers headers = {{"Host", host}, {"Connection", "Upgrade"}, {"Upgrade", "DERP"}};
  if (!ideal_node.empty()) headers.emplace_back("Ideal-Node", ideal_node);
  std::string req = http1::FormatRequestHead("GET", "/derp", headers);
  raw->SetWriteDeadline(deadline);
  if (auto w = raw->Write(req.data(), req.size()); !w) return fail(Error::Wrap(w.error(), "send upgrade request"));

  // Receives whatever was read beyond the response head. Dropping it could lose the start of the
  // server key frame.
  std::string leftover;
  raw->SetReadDeadline(deadline);
  auto text = http1::ReadHead(*raw, leftover, kMaxUpgradeResponse);
  if (!text) return fail(Error::Wrap(text.error(), "read upgrade response"));
  // Frames may share the read that ended the head.
  c->decoder_.Feed(std::span(reinterpret_cast<const uint8_t*>(leftover.data()), leftover.size()));
  // "HTTP/1.1 101 Switching Protocols"
  std::string refused = fmt::format("upgrade refused: {}", http1::FirstLine(*text).substr(0, 200));
  auto head = http1::ParseResponseHead(*text);
  if (!head) return Error::Wrap(head.error(), refused);
  if (!http1::Switched(*head)) return Error::New(refused);

  auto first = c->ReadFrame(deadline);
  if (!first) return fail(Error::Wrap(first.error(), "read server key"));
  if (first->type != FrameType::kServerKey) {
    return Error::New(fmt::format("first frame has type 0x{:02x}, not a server key", static_cast<int>(first->type)));
  }
  auto server_key = ParseServerKey(first->payload);
  if (!server_key) return server_key.error();
  c->server_key_ = *server_key;

  ClientInfo info;
  info.app_name = opts.app_name;
  auto sealed = SealClientInfo(opts.private_key, c->server_key_, info);
  if (!sealed) return sealed.error();
  if (Error e = c->WriteFrame(EncodeFrame(FrameType::kClientInfo, *sealed))) {
    return fail(Error::Wrap(e, "send client info"));
  }

  // Other frame types arriving ahead of the server info are skipped. The deadline is a fixed point
  // in time, so skipping frames does not extend it.
  for (;;) {
    auto f = c->ReadFrame(deadline);
    if (!f) return fail(Error::Wrap(f.error(), "read server info"));
    if (f->type != FrameType::kServerInfo) continue;
    auto si = OpenServerInfo(opts.private_key, c->server_key_, f->payload);
    if (!si) return si.error();
    c->server_info_ = *si;
    // The bucket starts full, so the first sends may use the whole burst without waiting.
    c->tokens_ = static_cast<double>(si->token_bucket_bytes_burst);
    c->tokens_at_ = Clock::now();
    break;
  }
  // The client outlives the login, so the login's deadline must not cut off later traffic.
  raw->SetReadDeadline(std::nullopt);
  raw->SetWriteDeadline(std::nullopt);
  return c;
}

// Holds the lock for the whole write, so frames from different threads cannot mix on the wire.
// Callers must not already hold write_mu_.
Error Client::WriteFrame(const std::vector<uint8_t>& frame) {
  std::lock_guard lock(write_mu_);
  conn_->SetWriteDeadline(Clock::now() + write_timeout_);
  auto w = conn_->Write(frame.data(), frame.size());
  return w ? Error() : w.error();
}

// Frames already buffered are returned before the connection is read again, which matters after a
// read that held several. The deadline covers the whole call, however many reads it takes. Bytes
// read before a timeout have already been fed to decoder_.
Result<Frame> Client::ReadFrame(std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto next = decoder_.Next();
    if (!next) return next.error();
    if (*next) return std::move(**next);
    conn_->SetReadDeadline(deadline);
    auto n = conn_->Read(read_buf_.data(), read_buf_.size());
    if (!n) return n.error();
    decoder_.Feed(std::span(read_buf_.data(), *n));
  }
}

// Token bucket in bytes; the caller holds write_mu_, which guards tokens_ and tokens_at_. With a
// rate of 1000, a burst of 500 and n = 800, the cap rises to 800; a bucket holding 500 with no
// time elapsed then sleeps 300 / 1000 = 0.3 s and ends at 0. A rate of zero or less means no
// limit.
void Client::Throttle(size_t n) {
  const double rate = static_cast<double>(server_info_.token_bucket_bytes_per_second);
  if (rate <= 0) return;
  // A burst smaller than one frame would stall forever; allow at least the frame.
  const double burst = std::max(static_cast<double>(server_info_.token_bucket_bytes_burst), static_cast<double>(n));
  auto now = Clock::now();
  tokens_ = std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - tokens_at_).count());
  tokens_at_ = now;
  if (tokens_ < static_cast<double>(n)) {
    auto wait = std::chrono::duration<double>((static_cast<double>(n) - tokens_) / rate);
    std::this_thread::sleep_for(wait);
    // Set to exactly n, not recomputed from the clock, so a sleep that overruns earns no extra
    // credit.
    tokens_ = static_cast<double>(n);
    tokens_at_ = Clock::now();
  }
  tokens_ -= static_cast<double>(n);
}

Error Client::SendPacket(const Key& destination, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) {
    return Error::New(fmt::format("derp: packet of {} bytes exceeds {}", packet.size(), kMaxPacketSize));
  }
  auto frame = EncodeKeyedFrame(FrameType::kSendPacket, destination, packet);
  {
    // The block releases write_mu_ before WriteFrame locks it again. The charge is the encoded
    // frame's size, not just the packet's.
    std::lock_guard lock(write_mu_);
    Throttle(frame.size());
  }
  return WriteFrame(frame);
}

// Joins all frames into one buffer, charged and written once. Sizes are checked while it is built,
// so one oversized packet rejects the batch before anything is sent.
Error Client::SendPackets(std::span<const OutgoingPacket> packets) {
  std::vector<uint8_t> batch;
  for (const auto& p : packets) {
    if (p.data.size() > kMaxPacketSize) {
      return Error::New(fmt::format("derp: packet of {} bytes exceeds {}", p.data.size(), kMaxPacketSize));
    }
    auto f = EncodeKeyedFrame(FrameType::kSendPacket, p.destination, p.data);
    batch.insert(batch.end(), f.begin(), f.end());
  }
  {
    std::lock_guard lock(write_mu_);
    Throttle(batch.size());
  }
  return WriteFrame(batch);
}

// Pings, pongs and the preferred note go straight to WriteFrame and spend no tokens.
Error Client::SendPing(const PingData& data) { return WriteFrame(EncodeFrame(FrameType::kPing, data)); }
Error Client::SendPong(const PingData& data) { return WriteFrame(EncodeFrame(FrameType::kPong, data)); }

Error Client::NotePreferred(bool preferred) {
  uint8_t b = preferred ? 1 : 0;
  return WriteFrame(EncodeFrame(FrameType::kNotePreferred, std::span(&b, 1)));
}

// Returns the next message the client understands. A malformed or unknown frame is skipped by
// continuing the outer loop, and as the deadline is computed once, a stream of such frames cannot
// prolong the wait.
Result<ReceivedMessage> Client::Recv(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto f = ReadFrame(deadline);
    if (!f) return f.error();
    std::span<const uint8_t> p = f->payload;
    ReceivedMessage m;
    using Kind = ReceivedMessage::Kind;
    switch (f->type) {
      case FrameType::kRecvPacket: {
        auto pkt = ParseKeyedPacket(p);
        if (!pkt) continue;
        m.kind = Kind::kPacket;
        m.source = pkt->key;
        // pkt->data is copied into the message, which therefore does not depend on the frame that
        // goes away on return.
        m.data.assign(pkt->data.begin(), pkt->data.end());
        return m;
      }
      case FrameType::kKeepAlive:
        m.kind = Kind::kKeepAlive;
        return m;
      case FrameType::kPing:
      case FrameType::kPong: {
        auto d = ParsePingData(p);
        if (!d) continue;
        m.kind = f->type == FrameType::kPing ? Kind::kPing : Kind::kPong;
        m.ping = *d;
        return m;
      }
      case FrameType::kPeerGone: {
        auto g = ParsePeerGone(p);
        if (!g) continue;
        m.kind = Kind::kPeerGone;
        m.source = g->peer;
        m.reason = g->reason;
        return m;
      }
      case FrameType::kHealth:
        m.kind = Kind::kHealth;
        m.health.assign(p.begin(), p.end());
        return m;
      case FrameType::kRestarting: {
        auto r = ParseRestarting(p);
        if (!r) continue;
        m.kind = Kind::kRestarting;
        m.restarting = *r;
        return m;
      }
      default:
        continue;  // newer servers may send frames this client does not know
    }
  }
}

// Takes no lock, so it does not wait behind a sender that is sleeping in Throttle or blocked in a
// write.
void Client::Close() { conn_->Close(); }

}  // namespace kiv::mesh::derp
