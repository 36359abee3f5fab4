#include "derp/derp_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/queue.h"
#include "common/scope.h"
#include "mesh/tls/tls_conn.h"

namespace kivlab {

namespace derp = kiv::mesh::derp;
using derp::FrameType;
using derp::Key;
using kiv::Error;

namespace {

// A stock server queues this many packets per receiving client.
constexpr size_t kSendQueueDepth = 32;
constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr size_t kMaxWriteBatch = 64 * 1024;

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

struct Request {
  std::string method, path;
  std::map<std::string, std::string> headers;  // lower-case names
};

std::optional<Request> ParseRequestHead(std::string_view head) {
  Request r;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return std::nullopt;
  r.method = std::string(line.substr(0, a));
  r.path = std::string(line.substr(a + 1, b - a - 1));
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers[Lower(Trim(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
  }
  return r;
}

}  // namespace

// One connected client. The serving thread owns the login and the reads;
// the writer thread drains `out` and sends keep-alives.
struct ClientConn {
  std::unique_ptr<kiv::mesh::tls::TlsConn> conn;
  Key key{};
  kiv::BoundedQueue<std::vector<uint8_t>> out{kSendQueueDepth};
  std::thread thread;
  std::atomic<bool> finished{false};

  std::mutex mu;  // guards sent_to and pending_pings
  std::set<Key> sent_to;
  std::map<derp::PingData, kiv::Signal> pending_pings;
};

struct DerpServer::Impl {
  DerpServerConfig config;
  derp::PrivateKey server_key;
  Key public_key{};
  std::shared_ptr<kiv::mesh::tls::ServerContext> tls;
  int listen_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
  kiv::Scope stop = kiv::Scope::Background().WithCancel();
  std::thread accept_thread;
  std::atomic<bool> closed{false};

  mutable std::mutex mu;  // guards clients, conns and stats
  std::unordered_map<Key, std::shared_ptr<ClientConn>, KeyHash> clients;  // logged in, by key
  std::vector<std::shared_ptr<ClientConn>> conns;                         // every serving thread
  DerpServerStats stats;

  void AcceptLoop();
  void Serve(const std::shared_ptr<ClientConn>& c, int fd);
  Error Login(const std::shared_ptr<ClientConn>& cp, derp::FrameDecoder& decoder, std::vector<uint8_t>& buf);
  void ReadLoop(const std::shared_ptr<ClientConn>& c, derp::FrameDecoder& decoder, std::vector<uint8_t>& buf);
  void WriteLoop(ClientConn& c);
  void Forward(ClientConn& from, const derp::KeyedPacket& pkt);
  void ReapFinished();
};

void DerpServer::Impl::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    if (closed.load() || (r > 0 && p[1].revents)) return;
    ReapFinished();
    if (r <= 0 || !p[0].revents) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<ClientConn>();
    std::lock_guard lock(mu);
    if (closed.load()) {
      ::close(fd);
      return;
    }
    conns.push_back(c);
    c->thread = std::thread([this, c, fd] {
      Serve(c, fd);
      c->finished = true;
    });
  }
}

void DerpServer::Impl::ReapFinished() {
  std::vector<std::shared_ptr<ClientConn>> done;
  {
    std::lock_guard lock(mu);
    auto it = std::partition(conns.begin(), conns.end(), [](const auto& c) { return !c->finished.load(); });
    done.assign(it, conns.end());
    conns.erase(it, conns.end());
  }
  for (auto& c : done) c->thread.join();
}

void DerpServer::Impl::Serve(const std::shared_ptr<ClientConn>& c, int fd) {
  kiv::Scope login = stop.WithTimeout(config.login_timeout);
  auto tls_conn = kiv::mesh::tls::TlsConn::Server(login, fd, *tls);
  if (!tls_conn) return;
  {
    std::lock_guard lock(mu);
    c->conn = std::move(*tls_conn);
  }
  auto close_on_stop = stop.OnDone([c] { c->conn->Close(); });
  derp::FrameDecoder decoder(derp::kMaxFrameLen);
  std::vector<uint8_t> buf(64 * 1024);
  if (Error e = Login(c, decoder, buf)) {
    c->conn->Close();
    return;
  }
  std::thread writer([this, c] { WriteLoop(*c); });
  ReadLoop(c, decoder, buf);
  c->conn->Close();
  c->out.Close();
  writer.join();

  std::set<Key> told;
  {
    std::lock_guard lock(c->mu);
    told = c->sent_to;
  }
  std::lock_guard lock(mu);
  auto it = clients.find(c->key);
  if (it != clients.end()) {
    // A newer login with the same key replaced this one: the client is still here.
    if (it->second != c) return;
    clients.erase(it);
  }
  // Whoever heard from this client learns that it left.
  for (const Key& k : told) {
    auto dst = clients.find(k);
    if (dst == clients.end()) continue;
    dst->second->out.PutDropOldest(
        derp::EncodeFrame(FrameType::kPeerGone, derp::PeerGonePayload(c->key, derp::PeerGoneReason::kDisconnected)));
  }
}

Error DerpServer::Impl::Login(const std::shared_ptr<ClientConn>& cp, derp::FrameDecoder& decoder,
                              std::vector<uint8_t>& buf) {
  ClientConn& c = *cp;
  auto deadline = kiv::Clock::now() + config.login_timeout;
  auto& conn = *c.conn;
  conn.SetReadDeadline(deadline);
  conn.SetWriteDeadline(deadline);
  std::string head;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (head.size() > kMaxRequestHead) return Error::New("request head too long");
    auto n = conn.Read(buf.data(), buf.size());
    if (!n) return n.error();
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
    end = head.find("\r\n\r\n");
  }
  auto req = ParseRequestHead(std::string_view(head).substr(0, end + 2));
  auto reply = [&](std::string_view status, std::string_view body) {
    std::string r = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n\r\n{}",
                                status, body.size(), body);
    (void)conn.Write(r.data(), r.size());
  };
  if (!req) {
    reply("400 Bad Request", "bad request\n");
    return Error::New("bad request line");
  }
  if (req->path == "/derp/probe" || req->path == "/derp/latency-check") {
    reply("200 OK", "");
    return Error::New("probe");
  }
  if (req->path != "/derp" || req->method != "GET") {
    reply("404 Not Found", "not found\n");
    return Error::New("not found");
  }
  if (Lower(req->headers["upgrade"]) != "derp") {
    reply("426 Upgrade Required", "DERP requires connection upgrade");
    return Error::New("no upgrade");
  }
  decoder.Feed(std::span(reinterpret_cast<const uint8_t*>(head.data()) + end + 4, head.size() - end - 4));

  std::string resp = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\nDerp-Version: {}\r\n"
      "Derp-Public-Key: {}\r\n\r\n",
      derp::kProtocolVersion, derp::KeyHex(public_key));
  auto greeting = derp::EncodeFrame(FrameType::kServerKey, derp::ServerKeyPayload(public_key));
  resp.append(greeting.begin(), greeting.end());
  if (auto w = conn.Write(resp.data(), resp.size()); !w) return w.error();

  std::optional<derp::Frame> first;
  while (!first) {
    auto next = decoder.Next();
    if (!next) return next.error();
    if (*next) {
      first = std::move(**next);
      break;
    }
    auto n = conn.Read(buf.data(), buf.size());
    if (!n) return n.error();
    decoder.Feed(std::span(buf.data(), *n));
  }
  if (first->type != FrameType::kClientInfo) return Error::New("first frame is not client info");
  auto opened = derp::OpenClientInfo(server_key, first->payload);
  if (!opened) return opened.error();
  if (config.admit && !config.admit(opened->client_key)) return Error::New("client not admitted");
  c.key = opened->client_key;

  derp::ServerInfo server_info;
  server_info.token_bucket_bytes_per_second = config.token_bucket_bytes_per_second;
  server_info.token_bucket_bytes_burst = config.token_bucket_bytes_burst;
  auto sealed = derp::SealServerInfo(server_key, c.key, server_info);
  if (!sealed) return sealed.error();
  auto info = derp::EncodeFrame(FrameType::kServerInfo, *sealed);
  if (auto w = conn.Write(info.data(), info.size()); !w) return w.error();
  conn.SetReadDeadline(std::nullopt);
  conn.SetWriteDeadline(std::nullopt);

  std::shared_ptr<ClientConn> replaced;
  {
    std::lock_guard lock(mu);
    auto& slot = clients[c.key];
    replaced = slot;
    // The newest login with a key wins; the older connection is dropped so
    // a reconnecting client never competes with its own stale session.
    slot = cp;
    ++stats.logins;
  }
  if (replaced && replaced.get() != &c) replaced->conn->Close();
  return {};
}

void DerpServer::Impl::ReadLoop(const std::shared_ptr<ClientConn>& c, derp::FrameDecoder& decoder,
                                std::vector<uint8_t>& buf) {
  for (;;) {
    auto next = decoder.Next();
    if (!next) return;
    if (!*next) {
      auto n = c->conn->Read(buf.data(), buf.size());
      if (!n) return;
      decoder.Feed(std::span(buf.data(), *n));
      continue;
    }
    derp::Frame& f = **next;
    switch (f.type) {
      case FrameType::kSendPacket: {
        auto pkt = derp::ParseKeyedPacket(f.payload);
        if (!pkt) return;
        Forward(*c, *pkt);
        break;
      }
      case FrameType::kPing: {
        auto d = derp::ParsePingData(f.payload);
        if (!d) return;
        c->out.PutDropOldest(derp::EncodeFrame(FrameType::kPong, *d));
        break;
      }
      case FrameType::kPong: {
        auto d = derp::ParsePingData(f.payload);
        if (!d) break;
        std::lock_guard lock(c->mu);
        auto it = c->pending_pings.find(*d);
        if (it != c->pending_pings.end()) it->second.Set();
        break;
      }
      case FrameType::kNotePreferred:
        if (!derp::ParseNotePreferred(f.payload)) return;
        break;
      case FrameType::kForwardPacket:
      case FrameType::kWatchConns:
      case FrameType::kClosePeer:
        return;  // mesh frames need a mesh key, which this relay never grants
      default:
        break;
    }
  }
}

void DerpServer::Impl::Forward(ClientConn& from, const derp::KeyedPacket& pkt) {
  std::shared_ptr<ClientConn> dst;
  {
    std::lock_guard lock(mu);
    auto it = clients.find(pkt.key);
    if (it != clients.end()) dst = it->second;
    if (!dst) ++stats.packets_dropped;
  }
  if (!dst) {
    // Only disco gets an answer, as on stock servers: WireGuard to an absent
    // peer is dropped silently.
    if (derp::LooksLikeDisco(pkt.data)) {
      from.out.PutDropOldest(
          derp::EncodeFrame(FrameType::kPeerGone, derp::PeerGonePayload(pkt.key, derp::PeerGoneReason::kNotHere)));
    }
    return;
  }
  size_t dropped = dst->out.PutDropOldest(derp::EncodeKeyedFrame(FrameType::kRecvPacket, from.key, pkt.data));
  {
    std::lock_guard lock(from.mu);
    from.sent_to.insert(pkt.key);
  }
  std::lock_guard lock(mu);
  ++stats.packets_forwarded;
  stats.packets_dropped += dropped;
}

void DerpServer::Impl::WriteLoop(ClientConn& c) {
  auto next_keep_alive = kiv::Clock::now() + config.keep_alive;
  for (;;) {
    bool queue_closed = false;
    auto item = c.out.TakeFor(next_keep_alive - kiv::Clock::now(), &queue_closed);
    if (queue_closed) return;
    std::vector<uint8_t> frame;
    if (item) {
      // Whatever else has queued goes out in the same write.
      frame = std::move(*item);
      while (frame.size() < kMaxWriteBatch) {
        auto more = c.out.TryTake();
        if (!more) break;
        frame.insert(frame.end(), more->begin(), more->end());
      }
    } else if (kiv::Clock::now() >= next_keep_alive) {
      frame = derp::EncodeFrame(FrameType::kKeepAlive, {});
      next_keep_alive = kiv::Clock::now() + config.keep_alive;
    } else {
      continue;
    }
    c.conn->SetWriteDeadline(kiv::Clock::now() + config.write_timeout);
    if (auto w = c.conn->Write(frame.data(), frame.size()); !w) {
      c.conn->Close();
      return;
    }
  }
}

DerpServer::DerpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DerpServer::~DerpServer() { Close(); }

kiv::Result<std::unique_ptr<DerpServer>> DerpServer::Start(DerpServerConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->server_key = config.server_key ? *config.server_key : derp::PrivateKey::Generate();
  impl->public_key = impl->server_key.Public();
  auto tls = kiv::mesh::tls::ServerContext::Create({config.cert_pem, config.key_pem});
  if (!tls) return Error::Wrap(tls.error(), "derp server");
  impl->tls = *tls;
  impl->config = std::move(config);

  sockaddr_storage ss{};
  socklen_t len = 0;
  const std::string& host = impl->config.listen_host;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(impl->config.port);
    len = sizeof *s4;
  } else if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(impl->config.port);
    len = sizeof *s6;
  } else {
    return Error::New(fmt::format("derp server: listen address {} is not an IP address", host));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno(errno, "derp server: socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err, fmt::format("derp server: listen on {}:{}", host, impl->config.port));
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl->port = ntohs(ss.ss_family == AF_INET ? s4->sin_port : s6->sin6_port);
  impl->listen_fd = fd;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<DerpServer>(new DerpServer(std::move(impl)));
}

void DerpServer::Close() {
  Impl& im = *impl_;
  if (im.closed.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(im.wake_fd, &one, sizeof one);
  im.accept_thread.join();
  im.stop.Cancel();
  std::vector<std::shared_ptr<ClientConn>> all;
  {
    std::lock_guard lock(im.mu);
    all.swap(im.conns);
    for (auto& c : all) {
      if (c->conn) c->conn->Close();
    }
  }
  for (auto& c : all) c->thread.join();
  {
    std::lock_guard lock(im.mu);
    im.clients.clear();
  }
  ::close(im.listen_fd);
  ::close(im.wake_fd);
}

uint16_t DerpServer::Port() const { return impl_->port; }
Key DerpServer::PublicKey() const { return impl_->public_key; }

derp::DerpRegion DerpServer::Region(int region_id) const {
  derp::DerpRegion r;
  r.region_id = region_id;
  r.region_code = "lab";
  r.region_name = "kiv-lab DERP";
  derp::DerpNode n;
  n.name = std::to_string(region_id);
  n.region_id = region_id;
  n.host_name = "localhost";
  n.ipv4 = impl_->config.listen_host;
  n.ipv6 = "none";
  n.stun_port = -1;
  n.derp_port = impl_->port;
  r.nodes.push_back(n);
  return r;
}

bool DerpServer::IsConnected(const Key& client) const {
  std::lock_guard lock(impl_->mu);
  return impl_->clients.count(client) > 0;
}

size_t DerpServer::ClientCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clients.size();
}

DerpServerStats DerpServer::Stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

Error DerpServer::Ping(const Key& client, std::chrono::milliseconds timeout) {
  std::shared_ptr<ClientConn> c;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->clients.find(client);
    if (it != impl_->clients.end()) c = it->second;
  }
  if (!c) return Error::New(fmt::format("derp server: client {} is not connected", derp::KeyHex(client)));
  derp::PingData data;
  randombytes_buf(data.data(), data.size());
  kiv::Signal pong;
  {
    std::lock_guard lock(c->mu);
    c->pending_pings[data] = pong;
  }
  c->out.PutDropOldest(derp::EncodeFrame(FrameType::kPing, data));
  bool answered = pong.WaitFor(timeout);
  {
    std::lock_guard lock(c->mu);
    c->pending_pings.erase(data);
  }
  return answered ? Error() : Error::New("derp server: no pong before the timeout");
}

}  // namespace kivlab
