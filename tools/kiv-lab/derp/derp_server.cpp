/*
 * Relays packets between clients that are addressed by public key, over TLS connections it accepts
 * itself or ones another server lends it. Start binds the sockets and starts the accept, delay and
 * optional STUN threads. A connection is then served by one thread that does the HTTP upgrade, the
 * login and the reads, and by a writer thread fed from a bounded queue. A packet goes from the
 * sender's read loop to the receiver's queue, directly or through a time-ordered heap when latency
 * is emulated. Close ends the threads in a fixed order before it closes the sockets they use.
 */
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
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/queue.h"
#include "common/scope.h"
#include "mesh/http1/body.h"
#include "mesh/http1/head.h"
#include "mesh/http1/upgrade.h"
#include "mesh/netcheck/stun.h"
#include "mesh/tls/tls_conn.h"

namespace kivlab {

namespace derp = kiv::mesh::derp;
namespace http1 = kiv::mesh::http1;
using derp::FrameType;
using derp::Key;
using kiv::Error;

namespace {

constexpr size_t kMaxRequestHead = 16 * 1024;
// A soft limit: it is checked before a frame is appended, so a batch may exceed it by one frame.
constexpr size_t kMaxWriteBatch = 64 * 1024;

// Uses the first bytes of the key as the hash, since public keys are already well spread. Keys
// that share those bytes only share a bucket; the map still compares whole keys.
struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

}  // namespace

// One connected client. The serving thread owns the login and the reads;
// the writer thread drains `out` and sends keep-alives.
struct ClientConn {
  explicit ClientConn(size_t queue_depth) : out(queue_depth) {}
  std::shared_ptr<kiv::Conn> conn;  // owned, or lent by a server that passed the connection on
  // Set by Login and read later by the same serving thread, so it needs no lock.
  Key key{};
  kiv::BoundedQueue<std::vector<uint8_t>> out;
  std::thread thread;
  // Set once the session is over, so that joining the thread will not wait on a live client.
  std::atomic<bool> finished{false};

  std::mutex mu;  // guards sent_to and pending_pings
  // Destinations that were connected when this client sent to them; Session tells them when it
  // leaves.
  std::set<Key> sent_to;
  // Keyed by the ping's random data. Ping adds and removes entries, and ReadLoop sets the signal
  // when the matching pong comes in.
  std::map<derp::PingData, kiv::Signal> pending_pings;
};

// State shared by all threads of one server. No thread holds two of mu, delay_mu and a client's mu
// at once; keep it so, or a lock order has to be settled.
struct DerpServer::Impl {
  DerpServerConfig config;
  derp::PrivateKey server_key;
  Key public_key{};
  std::shared_ptr<kiv::mesh::tls::ServerContext> tls;
  int listen_fd = -1;
  // An eventfd that Close writes to and nobody reads, so it stays readable and ends the accept
  // loop's poll.
  int wake_fd = -1;
  uint16_t port = 0;
  // Cancelled by Close: it ends the delay and STUN loops, and closes the connection of each
  // running session.
  kiv::Scope stop = kiv::Scope::Background().WithCancel();
  std::thread accept_thread;
  std::atomic<bool> closed{false};
  int stun_fd = -1;
  // Stays 0 while STUN is off; Region turns that into -1.
  uint16_t stun_port = 0;
  std::thread stun_thread;

  // Packets held back by the emulated distance, in due order.
  struct Delayed {
    kiv::Clock::time_point due;
    uint64_t seq;
    // Weak, so a waiting frame does not keep a departed client alive; DelayLoop discards the frame
    // if the client is gone.
    std::weak_ptr<ClientConn> to;
    std::vector<uint8_t> frame;
    // With std::greater this makes the queue hand out the earliest frame first. Frames due at the
    // same instant leave in the order they were queued, by seq.
    bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  std::mutex delay_mu;  // guards delayed, delay_seq and rng
  std::condition_variable delay_cv;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed;
  uint64_t delay_seq = 0;
  std::mt19937_64 rng{std::random_device{}()};
  std::thread delay_thread;
  std::atomic<int64_t> latency_ms{0};  // the emulated distance, changeable at run time

  std::chrono::milliseconds Latency() const { return std::chrono::milliseconds(latency_ms.load()); }
  void DelayLoop();
  void StunLoop();
  // Draws from 0 up to but not including 1, so a loss of 0.25 loses about one packet in four and a
  // loss of 1 loses each one. The generator is shared by all serving threads, hence the lock.
  bool Lose() {
    if (config.loss <= 0) return false;
    std::lock_guard lock(delay_mu);
    return std::uniform_real_distribution<double>(0, 1)(rng) < config.loss;
  }
  // Queues a frame for a client now, or once the emulated distance is covered.
  void Deliver(const std::shared_ptr<ClientConn>& to, std::vector<uint8_t> frame, size_t* dropped);

  mutable std::mutex mu;  // guards clients, conns and stats
  std::unordered_map<Key, std::shared_ptr<ClientConn>, KeyHash> clients;  // logged in, by key
  // Also holds lent connections, whose entry has no thread of its own; that is why joins check
  // joinable first.
  std::vector<std::shared_ptr<ClientConn>> conns;                         // every serving thread
  DerpServerStats stats;
  // Sessions running on another server's threads (ServeConn); Close waits
  // for them, as it joins its own serving threads.
  int lent_sessions = 0;
  std::condition_variable lent_done;

  void AcceptLoop();
  void Serve(const std::shared_ptr<ClientConn>& c, int fd);
  Error Login(const std::shared_ptr<ClientConn>& cp, derp::FrameDecoder& decoder, std::vector<uint8_t>& buf,
              std::string head = {});
  void Session(const std::shared_ptr<ClientConn>& c, std::string head);
  void ReadLoop(const std::shared_ptr<ClientConn>& c, derp::FrameDecoder& decoder, std::vector<uint8_t>& buf);
  void WriteLoop(ClientConn& c);
  void Forward(ClientConn& from, const derp::KeyedPacket& pkt);
  void ReapFinished();
};

void DerpServer::Impl::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The timeout makes the loop come round about once a second, so finished threads are joined
    // even when nobody connects.
    int r = ::poll(p, 2, 1000);
    if (closed.load() || (r > 0 && p[1].revents)) return;
    ReapFinished();
    if (r <= 0 || !p[0].revents) continue;
    // The listening socket is non-blocking: a client that gave up between poll and accept yields
    // an error here and does not stall the loop.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (config.refuse) {
      linger l{1, 0};  // a reset, as a firewall refusing the port would send
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<ClientConn>(config.send_queue_depth);
    // conns is shared with ServeConn. The second look at closed turns away a connection that was
    // accepted while Close was starting.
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

// Moves finished entries out under the lock and joins them after it, so traffic is not held up.
// The join must come before the last reference goes, because destroying a joinable std::thread
// terminates the program.
void DerpServer::Impl::ReapFinished() {
  std::vector<std::shared_ptr<ClientConn>> done;
  {
    std::lock_guard lock(mu);
    auto it = std::partition(conns.begin(), conns.end(), [](const auto& c) { return !c->finished.load(); });
    done.assign(it, conns.end());
    conns.erase(it, conns.end());
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void DerpServer::Impl::Serve(const std::shared_ptr<ClientConn>& c, int fd) {
  // This limit covers the TLS handshake alone. Login starts its own, so with a timeout of 5 s a
  // slow client may take nearly 10 s in all.
  kiv::Scope login = stop.WithTimeout(config.login_timeout);
  auto tls_conn = kiv::mesh::tls::TlsConn::Server(login, fd, *tls);
  if (!tls_conn) return;
  {
    // Close looks at conn under mu from another thread, and finds it null while the handshake is
    // still running.
    std::lock_guard lock(mu);
    c->conn = std::shared_ptr<kiv::Conn>(std::move(*tls_conn));
  }
  Session(c, {});
}

// Runs one client from HTTP request to farewell on the calling thread. The initial bytes are what
// a lending server has already read from the connection; for the relay's own connections they are
// empty.
void DerpServer::Impl::Session(const std::shared_ptr<ClientConn>& c, std::string initial) {
  auto close_on_stop = stop.OnDone([c] { c->conn->Close(); });
  derp::FrameDecoder decoder(derp::kMaxFrameLen);
  std::vector<uint8_t> buf(64 * 1024);
  // Nothing to undo on failure: a login that fails after entering the client map takes its own
  // entry out again.
  if (Error e = Login(c, decoder, buf, std::move(initial))) {
    c->conn->Close();
    return;
  }
  // Started only after Login has written the server info itself, so two threads never write at
  // once and frames queued meanwhile follow that info.
  std::thread writer([this, c] { WriteLoop(*c); });
  ReadLoop(c, decoder, buf);
  // Both closes are needed before the join: the first fails a write in progress, the second ends a
  // wait on the empty queue.
  c->conn->Close();
  c->out.Close();
  writer.join();

  std::set<Key> told;
  {
    std::lock_guard lock(c->mu);
    // Copied so that the client's lock is released before mu is taken.
    told = c->sent_to;
  }
  std::lock_guard lock(mu);
  auto it = clients.find(c->key);
  if (it != clients.end()) {
    // A newer login with the same key replaced this one: the client is still here.
    if (it->second != c) return;
    // Removed before the farewells, so a client that has sent packets to itself is not looked up
    // as its own peer.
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

// Returns no error only for a completed login. Answered probes and refused requests come back as
// errors too, which makes Session close the connection.
Error DerpServer::Impl::Login(const std::shared_ptr<ClientConn>& cp, derp::FrameDecoder& decoder,
                              std::vector<uint8_t>& buf, std::string initial) {
  ClientConn& c = *cp;
  auto deadline = kiv::Clock::now() + config.login_timeout;
  auto& conn = *c.conn;
  // One deadline for the whole login, so a client sending a byte at a time cannot stretch it. Both
  // are lifted at the end.
  conn.SetReadDeadline(deadline);
  conn.SetWriteDeadline(deadline);
  // Starts with the bytes already read and afterwards holds what followed the request head; a
  // client may send its first frame without waiting for the reply.
  std::string leftover = std::move(initial);
  auto head = http1::ReadHead(conn, leftover, kMaxRequestHead);
  if (!head) return head.error();
  auto req = http1::ParseRequestHead(*head);
  // The write result is ignored because the connection is closed after a reply whether or not it
  // arrived.
  auto reply = [&](int status, std::string_view reason, std::string_view body) {
    std::string r = http1::ClosingResponse(status, reason, "text/plain; charset=utf-8", body);
    (void)conn.Write(r.data(), r.size());
  };
  if (!req) {
    reply(400, "Bad Request", "bad request\n");
    return Error::New("bad request line");
  }
  if (req->target == "/derp/probe" || req->target == "/derp/latency-check") {
    // The latency is waited once per request and stands for the whole round trip: at 80 ms the
    // answer leaves 80 ms late.
    if (Latency().count() > 0) stop.WaitFor(Latency());
    reply(200, "OK", "");
    return Error::New("probe");
  }
  // The target is compared as a whole, so a path with a query string gets the 404 as well.
  if (req->target != "/derp" || req->method != "GET") {
    reply(404, "Not Found", "not found\n");
    return Error::New("not found");
  }
  if (!http1::UpgradeIs(*req, "derp")) {
    reply(426, "Upgrade Required", "DERP requires connection upgrade");
    return Error::New("no upgrade");
  }
  decoder.Feed(std::span(reinterpret_cast<const uint8_t*>(leftover.data()), leftover.size()));

  std::string resp = http1::SwitchingProtocols({{"Upgrade", "DERP"},
                                                           {"Connection", "Upgrade"},
                                                           {"Derp-Version", std::to_string(derp::kProtocolVersion)},
                                                           {"Derp-Public-Key", derp::KeyHex(public_key)}});
  auto greeting = derp::EncodeFrame(FrameType::kServerKey, derp::ServerKeyPayload(public_key));
  // The greeting frame follows the blank line of the HTTP response directly and goes out in the
  // same write.
  resp.append(greeting.begin(), greeting.end());
  if (auto w = conn.Write(resp.data(), resp.size()); !w) return w.error();

  std::optional<derp::Frame> first;
  while (!first) {
    // The decoder is asked before the socket is read, since the first frame may already have come
    // in with the request.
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
  // Asked before the client enters the map, so a refused one is never reachable, replaces no
  // session and is not counted as a login.
  if (config.admit && !config.admit(opened->client_key)) return Error::New("client not admitted");
  c.key = opened->client_key;

  derp::ServerInfo server_info;
  // These limits are only announced to the client; ReadLoop does not meter what it receives.
  server_info.token_bucket_bytes_per_second = config.token_bucket_bytes_per_second;
  server_info.token_bucket_bytes_burst = config.token_bucket_bytes_burst;
  auto sealed = derp::SealServerInfo(server_key, c.key, server_info);
  if (!sealed) return sealed.error();
  auto info = derp::EncodeFrame(FrameType::kServerInfo, *sealed);

  // The client is reachable before it hears it is in: a peer it tells at once
  // must not find it missing. Frames for it queue behind the server info.
  std::shared_ptr<ClientConn> replaced;
  {
    std::lock_guard lock(mu);
    // Creates an empty slot for a new key, in which case replaced is null.
    auto& slot = clients[c.key];
    replaced = slot;
    // The newest login with a key wins; the older connection is dropped so
    // a reconnecting client never competes with its own stale session.
    slot = cp;
    ++stats.logins;
    // Closing the old connection ends its read loop; its Session then finds another client in the
    // slot and leaves without telling peers. A lent connection may already have been handed back,
    // hence the null check.
    if (replaced && replaced.get() != &c && replaced->conn) replaced->conn->Close();
  }
  if (auto w = conn.Write(info.data(), info.size()); !w) {
    std::lock_guard lock(mu);
    // A still newer login may have taken the slot by now, so the entry is erased only if it is
    // this connection's own.
    if (auto it = clients.find(c.key); it != clients.end() && it->second == cp) clients.erase(it);
    return w.error();
  }
  // From here a client may stay silent as long as it likes. WriteLoop sets a new deadline for each
  // write.
  conn.SetReadDeadline(std::nullopt);
  conn.SetWriteDeadline(std::nullopt);
  return {};
}

// Returning ends the session. A malformed packet, ping or preferred note does that, while a
// malformed pong and frames of unknown type are skipped.
void DerpServer::Impl::ReadLoop(const std::shared_ptr<ClientConn>& c, derp::FrameDecoder& decoder,
                                std::vector<uint8_t>& buf) {
  for (;;) {
    // One read can bring several frames or part of one, so the socket is read only when the
    // decoder has no complete frame left.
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
        // A pong that matches nothing, such as one arriving after Ping gave up, is ignored.
        if (it != c->pending_pings.end()) it->second.Set();
        break;
      }
      case FrameType::kNotePreferred:
        // Parsed only to check its form; the value is not kept.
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
    // The copied pointer keeps the receiver alive after the lock is released, even if it logs out
    // meanwhile.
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
  size_t dropped = 0;
  // The sender key comes from the login and not from the packet. With emulated latency dropped
  // stays 0 here, and DelayLoop counts the losses when it delivers.
  if (!Lose()) Deliver(dst, derp::EncodeKeyedFrame(FrameType::kRecvPacket, from.key, pkt.data), &dropped);
  {
    std::lock_guard lock(from.mu);
    from.sent_to.insert(pkt.key);
  }
  std::lock_guard lock(mu);
  ++stats.packets_forwarded;
  stats.packets_dropped += dropped;
}

void DerpServer::Impl::Deliver(const std::shared_ptr<ClientConn>& to, std::vector<uint8_t> frame, size_t* dropped) {
  const auto latency = Latency();
  if (latency.count() <= 0) {
    *dropped += to->out.PutDropOldest(std::move(frame));
    return;
  }
  {
    std::lock_guard lock(delay_mu);
    // Due time and sequence number are taken under one lock, so with an unchanged latency frames
    // keep the order in which they were pushed.
    delayed.push({kiv::Clock::now() + latency, delay_seq++, to, std::move(frame)});
  }
  // The new frame may be due before the one DelayLoop is waiting for: after a change from 500 ms
  // to 50 ms it has to look at the top again.
  delay_cv.notify_all();
}

void DerpServer::Impl::DelayLoop() {
  std::unique_lock lock(delay_mu);
  while (!stop.Done()) {
    if (delayed.empty()) {
      // The time limit lets the loop notice a stop even if it misses the notification.
      delay_cv.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    // A copy, because the heap may be rearranged while the wait has released the lock.
    auto due = delayed.top().due;
    if (kiv::Clock::now() < due) {
      delay_cv.wait_until(lock, due);
      continue;
    }
    Delayed d = delayed.top();
    delayed.pop();
    // Released for the delivery, so senders can go on queueing and mu is not taken while delay_mu
    // is held.
    lock.unlock();
    if (auto to = d.to.lock()) {
      size_t dropped = to->out.PutDropOldest(std::move(d.frame));
      if (dropped) {
        std::lock_guard sl(mu);
        stats.packets_dropped += dropped;
      }
    }
    lock.lock();
  }
}

// Answers STUN binding requests with the address and port they came from. The waiting answers
// belong to this thread alone and need no lock.
void DerpServer::Impl::StunLoop() {
  struct Answer {
    kiv::Clock::time_point due;
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    socklen_t len;
  };
  std::deque<Answer> waiting;  // due in arrival order: the delay is the same for all
  uint8_t buf[1500];
  while (!stop.Done()) {
    auto now = kiv::Clock::now();
    while (!waiting.empty() && waiting.front().due <= now) {
      const Answer& a = waiting.front();
      (void)::sendto(stun_fd, a.bytes.data(), a.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a.to), a.len);
      waiting.pop_front();
    }
    int timeout = 500;
    if (!waiting.empty()) {
      // The cast rounds down, so one is added: with 12.7 ms left, poll waits 13 ms and does not
      // wake early to spin. With no latency an answer is due at once and leaves on the next turn.
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(waiting.front().due - now).count()) + 1;
    }
    pollfd p[2] = {{stun_fd, POLLIN, 0}, {stop.WakeFd(), POLLIN, 0}};
    if (::poll(p, 2, timeout) <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(stun_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A refusing server still reads the datagram; left in the socket it would make every poll
    // return at once.
    if (n <= 0 || config.refuse) continue;
    auto tx = kiv::mesh::netcheck::ParseBindingRequest(std::span(buf, static_cast<size_t>(n)));
    if (!tx) continue;
    {
      std::lock_guard lock(mu);
      ++stats.stun_requests;
    }
    char ip[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    // The socket has the address family of the listen address, so anything but IPv4 is IPv6 here.
    if (from.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&from);
      inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
      port = ntohs(a->sin_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&from);
      inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
      port = ntohs(a->sin6_port);
    }
    waiting.push_back({kiv::Clock::now() + Latency(),
                       kiv::mesh::netcheck::BindingResponseFor(*tx, ip, port), from, len});
  }
}

void DerpServer::Impl::WriteLoop(ClientConn& c) {
  auto next_keep_alive = kiv::Clock::now() + config.keep_alive;
  for (;;) {
    bool queue_closed = false;
    // Waits no longer than the next keep-alive. Other traffic does not push that time back, but
    // queued frames go first, so a keep-alive that is due is sent once the queue is found empty.
    auto item = c.out.TakeFor(next_keep_alive - kiv::Clock::now(), &queue_closed);
    if (queue_closed) return;
    std::vector<uint8_t> frame;
    if (item) {
      // Whatever else has queued goes out in the same write.
      frame = std::move(*item);
      while (frame.size() < kMaxWriteBatch) {
        // Frames can be joined end to end because the receiving side splits the byte stream into
        // frames again.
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
    // Bounds how long a client that stops reading can hold this thread. Meanwhile its full queue
    // gives up its oldest frames.
    c.conn->SetWriteDeadline(kiv::Clock::now() + config.write_timeout);
    if (auto w = c.conn->Write(frame.data(), frame.size()); !w) {
      // Makes the blocked read in ReadLoop fail, so that Session ends and joins this thread.
      c.conn->Close();
      return;
    }
  }
}

DerpServer::DerpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DerpServer::~DerpServer() { Close(); }

// All steps that can fail come before the first thread is started, so an early return only has
// sockets to close.
kiv::Result<std::unique_ptr<DerpServer>> DerpServer::Start(DerpServerConfig config) {
  auto impl = std::make_unique<Impl>();
  // Without a configured key each start makes a new one, which clients learn from the greeting.
  impl->server_key = config.server_key ? *config.server_key : derp::PrivateKey::Generate();
  impl->public_key = impl->server_key.Public();
  auto tls = kiv::mesh::tls::ServerContext::Create({config.cert_pem, config.key_pem});
  if (!tls) return Error::Wrap(tls.error(), "derp server");
  impl->tls = *tls;
  impl->config = std::move(config);

  sockaddr_storage ss{};
  socklen_t len = 0;
  // Refers to the stored config, because the parameter has been moved from.
  const std::string& host = impl->config.listen_host;
  // Both pointers view the same storage, so after getsockname fills it again they read the address
  // that was really bound.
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
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err, fmt::format("derp server: listen on {}:{}", host, impl->config.port));
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // With port 0 in the config this is the port the system chose.
  impl->port = ntohs(ss.ss_family == AF_INET ? s4->sin_port : s6->sin6_port);
  impl->listen_fd = fd;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The threads keep this pointer. It stays valid when the unique_ptr moves into the server, and
  // Close joins them before the object goes.
  Impl* raw = impl.get();
  if (impl->config.stun) {
    sockaddr_storage us = ss;
    if (us.ss_family == AF_INET) {
      // STUN uses the relay's address with a port of its own, where 0 again lets the system
      // choose.
      reinterpret_cast<sockaddr_in*>(&us)->sin_port = htons(impl->config.stun_port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&us)->sin6_port = htons(impl->config.stun_port);
    }
    socklen_t ulen = us.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int ufd = ::socket(us.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ufd < 0 || ::bind(ufd, reinterpret_cast<sockaddr*>(&us), ulen) != 0) {
      int err = errno;
      if (ufd >= 0) ::close(ufd);
      ::close(fd);
      ::close(impl->wake_fd);
      return Error::FromErrno(err, "derp server: STUN socket");
    }
    ::getsockname(ufd, reinterpret_cast<sockaddr*>(&us), &ulen);
    impl->stun_port = ntohs(us.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&us)->sin_port
                                                    : reinterpret_cast<sockaddr_in6*>(&us)->sin6_port);
    impl->stun_fd = ufd;
    impl->stun_thread = std::thread([raw] { raw->StunLoop(); });
  }
  impl->latency_ms = impl->config.added_latency.count();
  impl->delay_thread = std::thread([raw] { raw->DelayLoop(); });
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<DerpServer>(new DerpServer(std::move(impl)));
}

void DerpServer::Close() {
  Impl& im = *impl_;
  // Only the first call does the work; a later one returns at once, even if the first is still
  // waiting.
  if (im.closed.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(im.wake_fd, &one, sizeof one);
  // Joined first, so that no new connection of the relay's own can appear while the rest is taken
  // down.
  im.accept_thread.join();
  im.stop.Cancel();
  im.delay_cv.notify_all();
  if (im.delay_thread.joinable()) im.delay_thread.join();
  if (im.stun_thread.joinable()) im.stun_thread.join();
  std::vector<std::shared_ptr<ClientConn>> all;
  {
    std::lock_guard lock(im.mu);
    all.swap(im.conns);
    for (auto& c : all) {
      // Null while a connection is still in its TLS handshake, which runs under the cancelled stop
      // scope.
      if (c->conn) c->conn->Close();
    }
  }
  for (auto& c : all) {
    // Joined without mu, because a session takes mu on its way out to remove itself.
    if (c->thread.joinable()) c->thread.join();
  }
  {
    std::unique_lock lock(im.mu);
    // Lent sessions run on their callers' threads and cannot be joined, so Close waits for their
    // count to reach zero.
    im.lent_done.wait(lock, [&] { return im.lent_sessions == 0; });
    im.clients.clear();
  }
  ::close(im.listen_fd);
  ::close(im.wake_fd);
  if (im.stun_fd >= 0) ::close(im.stun_fd);
}

// Blocks the caller until the client leaves. The connection must stay valid until then and is not
// destroyed here.
void DerpServer::ServeConn(kiv::Conn& conn, std::string already_read) {
  auto c = std::make_shared<ClientConn>(impl_->config.send_queue_depth);
  c->conn = std::shared_ptr<kiv::Conn>(&conn, [](kiv::Conn*) {});  // lent for the call
  {
    std::lock_guard lock(impl_->mu);
    // Checked under mu, so a session is either turned away or counted and listed before Close
    // collects the connections.
    if (impl_->closed.load()) return;
    impl_->conns.push_back(c);
    ++impl_->lent_sessions;
  }
  impl_->Session(c, std::move(already_read));
  c->finished = true;
  std::lock_guard lock(impl_->mu);
  // Cleared under mu, as Login and Close reach for this pointer under the same lock.
  c->conn.reset();  // the caller's again
  if (--impl_->lent_sessions == 0) impl_->lent_done.notify_all();
}

uint16_t DerpServer::Port() const { return impl_->port; }
uint16_t DerpServer::StunPort() const { return impl_->stun_port; }
// Applies to frames and answers queued from now on; those already waiting keep their due time.
void DerpServer::SetAddedLatency(std::chrono::milliseconds latency) { impl_->latency_ms = latency.count(); }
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
  // In a DERP map 0 would stand for the default STUN port, so a server without STUN has to say -1.
  n.stun_port = impl_->stun_port ? impl_->stun_port : -1;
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

// Measures whether the client answers, without the emulated latency: the ping goes straight to the
// client's queue. If a full queue drops it, the call ends in the timeout error.
Error DerpServer::Ping(const Key& client, std::chrono::milliseconds timeout) {
  std::shared_ptr<ClientConn> c;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->clients.find(client);
    if (it != impl_->clients.end()) c = it->second;
  }
  if (!c) return Error::New(fmt::format("derp server: client {} is not connected", derp::KeyHex(client)));
  derp::PingData data;
  // Random data ties a pong to its call, so pings to one client may overlap.
  randombytes_buf(data.data(), data.size());
  kiv::Signal pong;
  {
    std::lock_guard lock(c->mu);
    // Entered before the ping is queued, or a quick pong would find nothing to signal.
    c->pending_pings[data] = pong;
  }
  c->out.PutDropOldest(derp::EncodeFrame(FrameType::kPing, data));
  bool answered = pong.WaitFor(timeout);
  {
    std::lock_guard lock(c->mu);
    // Removed after a timeout as well, so unanswered pings do not pile up.
    c->pending_pings.erase(data);
  }
  return answered ? Error() : Error::New("derp server: no pong before the timeout");
}

}  // namespace kivlab
