/*
 * Carries datagrams over one relay connection per region. Send puts a datagram in its region's
 * bounded queue, the link's writer thread batches and paces it into the current client, and the
 * reader thread dials, logs in and hands what arrives to the callbacks. Impl holds the map, links
 * and routes under its own lock, while each link guards its client with a second one; where both
 * are needed, Impl's is taken first. A link ends when stopped or when idle and not home, and a
 * finished one is joined and replaced on the next use.
 */
#include "mesh/derp/derp_transport.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <set>

#include "common/log.h"
#include "common/queue.h"
#include "common/scope.h"
#include "mesh/derp/client.h"
#include "mesh/derp/pacer.h"

namespace kiv::mesh::derp {

namespace {

// How often an idle reader wakes to check the idle and dead-connection rules.
constexpr std::chrono::milliseconds kIdleCheck{15000};
constexpr std::chrono::milliseconds kFirstBackoff{100};

// Bytes written to the relay in one go when datagrams have queued up; the
// pacer bounds their number.
constexpr size_t kMaxBatchBytes = 64 * 1024;

// A datagram in a region's send queue and when it was queued.
struct Outgoing {
  OutgoingPacket packet;
  Clock::time_point queued_at;
};

// Waits above this are counted in queue_waits_over_20ms, so the value and that name belong
// together.
constexpr auto kLongWait = std::chrono::milliseconds(20);

}  // namespace

// One region's connection: the reader thread connects, reconnects and reads;
// the writer thread drains the queue into whatever connection is current.
struct RegionLink {
  RegionLink(DerpTransport::Impl* o, int r, size_t depth) : owner(o), region(r), queue(depth) {}

  DerpTransport::Impl* owner;
  const int region;
  BoundedQueue<Outgoing> queue;
  // Cancelled by Stop; it ends a dial or a back-off wait, while a Recv under way is woken by
  // closing the client.
  Scope stop = Scope::Background().WithCancel();
  // Clock ticks since the clock's epoch, despite the name; written with the owner's lock held and
  // compared with idle_timeout when the link considers retiring.
  std::atomic<int64_t> last_send_ns{0};
  // Set as the last step of Run, so whoever sees it true can join the reader without a real wait.
  std::atomic<bool> finished{false};
  std::thread reader;

  std::mutex mu;  // guards client, stopping and pending_pings
  std::condition_variable cv;
  std::shared_ptr<Client> client;  // the logged-in connection, if any
  bool stopping = false;
  std::map<PingData, Signal> pending_pings;

  // Hands out a shared reference, so a sender can go on using the client after the reader has
  // dropped it; its calls then fail instead of touching freed memory.
  std::shared_ptr<Client> Current() {
    std::lock_guard lock(mu);
    return client;
  }
  void Run();
  void WriteLoop();
  void Stop();
};

struct DerpTransport::Impl {
  // Set in the constructor before a link exists and unchanged afterwards, which is why the threads
  // read it without a lock.
  TransportConfig config;

  mutable std::mutex mu;  // guards the fields below
  DerpMap map;
  int home = 0;
  std::map<int, std::shared_ptr<RegionLink>> links;
  std::map<Key, int> peer_homes;      // from the network map
  std::map<Key, int> reverse_routes;  // the region each peer last sent to us through
  bool closed = false;

  void NoteSender(const Key& peer, int region) {
    std::lock_guard lock(mu);
    reverse_routes[peer] = region;
  }
  // The region must match: if a peer has since been noted through region 5, a late peer-gone from
  // region 3 leaves that route alone.
  void DropRoute(const Key& peer, int region) {
    std::lock_guard lock(mu);
    auto it = reverse_routes.find(peer);
    if (it != reverse_routes.end() && it->second == region) reverse_routes.erase(it);
  }
  void DropRoutes(int region) {
    std::lock_guard lock(mu);
    std::erase_if(reverse_routes, [region](const auto& kv) { return kv.second == region; });
  }
  // Where a datagram to peer goes, as stock clients choose: the peer's home
  // region (else the region the caller named) when connected there, else
  // the region the peer last reached us through while that connection lasts,
  // else the home region, dialled on demand.
  int RouteLocked(const Key& peer, int region) const {
    // A home that is missing from the map is ignored, and the caller's region stands. For a peer
    // with home 3 that last reached us through 5: 3 if connected, else 5 if connected, else 3.
    if (auto h = peer_homes.find(peer); h != peer_homes.end() && h->second > 0 && map.Find(h->second)) {
      region = h->second;
    }
    if (ConnectedLocked(region)) return region;
    if (auto r = reverse_routes.find(peer); r != reverse_routes.end() && r->second != region && ConnectedLocked(r->second)) {
      return r->second;
    }
    return region;
  }
  bool ConnectedLocked(int region) const {
    auto it = links.find(region);
    return it != links.end() && !it->second->finished.load() && it->second->Current() != nullptr;
  }

  // Atomic because Send, the readers, the writers and Stats touch them without one common lock.
  std::atomic<uint64_t> sent{0}, received{0}, dropped{0}, disco_received{0}, connects{0};
  std::atomic<uint64_t> queue_wait_us{0}, queue_waits_over_20ms{0};
  std::atomic<uint64_t> queued_bytes{0};  // in every region's queue

  // The writer took a datagram off a queue at now.
  void Dequeued(const Outgoing& o, Clock::time_point now) {
    queued_bytes -= o.packet.data.size();
    auto waited = now - o.queued_at;
    queue_wait_us += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
    if (waited > kLongWait) ++queue_waits_over_20ms;
  }

  // A copy, since SetDerpMap may replace the map while the reader is still dialling the region's
  // nodes.
  std::optional<DerpRegion> RegionCopy(int region) const {
    std::lock_guard lock(mu);
    const DerpRegion* r = map.Find(region);
    if (!r) return std::nullopt;
    return *r;
  }
  bool IsHome(int region) const {
    std::lock_guard lock(mu);
    return home == region;
  }
  // The region's live link, made when missing or finished. Called with mu held.
  std::shared_ptr<RegionLink> LinkLocked(int region) {
    auto& slot = links[region];
    if (slot && slot->finished.load()) {
      // A std::thread must be joined before it is destroyed, or the program terminates.
      if (slot->reader.joinable()) slot->reader.join();
      slot.reset();
    }
    if (!slot) {
      slot = std::make_shared<RegionLink>(this, region, config.queue_depth);
      // The thread gets a plain pointer and does not keep the link alive, so the reader must be
      // joined before the last reference goes.
      RegionLink* raw = slot.get();
      // Starts the idle clock now; left at 0, a new link could look long idle and retire before
      // its first datagram.
      raw->last_send_ns = Clock::now().time_since_epoch().count();
      raw->reader = std::thread([raw] { raw->Run(); });
    }
    return slot;
  }
};

void RegionLink::Run() {
  const TransportConfig& cfg = owner->config;
  std::thread writer([this] { WriteLoop(); });
  ClientOptions opts;
  opts.private_key = cfg.private_key;
  opts.ca_file = cfg.ca_file;
  opts.app_name = cfg.app_name;
  opts.write_timeout = cfg.write_timeout;
  std::chrono::milliseconds backoff{0};
  std::string last_error;

  // Retiring closes the queue under the owner's lock, the same lock Send
  // holds while queueing, so no datagram lands in a link that is going away.
  auto retire_if_idle = [&] {
    std::lock_guard lock(owner->mu);
    auto since = Clock::now().time_since_epoch() - Clock::duration(last_send_ns.load());
    if (owner->home == region || since < cfg.idle_timeout || queue.Size() != 0) return false;
    queue.Close();
    return true;
  };

  while (!stop.Done()) {
    if (backoff.count() > 0) {
      // Also checked between failed dials, so an unreachable region is given up. The writer drops
      // what waits too long for a connection, which lets the queue run empty.
      if (retire_if_idle()) break;
      stop.WaitFor(backoff);
      if (stop.Done()) break;
    }
    // Failures in a row wait 100, 200, 400 ms and so on up to max_backoff, which must be at least
    // kFirstBackoff for std::clamp. Login resets it to 0, so the first redial after a lost
    // connection is immediate.
    backoff = std::clamp(backoff * 2, kFirstBackoff, cfg.max_backoff);
    auto region_info = owner->RegionCopy(region);
    if (!region_info) continue;
    auto connected = Client::Connect(stop.WithTimeout(cfg.connect_timeout), *region_info, opts);
    if (!connected) {
      // One line per distinct failure keeps a flapping relay from flooding the log.
      if (connected.error().message() != last_error && !stop.Done()) {
        last_error = connected.error().message();
        log::Printf("derp region {}: {}", region, last_error);
      }
      continue;
    }
    last_error.clear();
    std::shared_ptr<Client> c(std::move(*connected));
    (void)c->NotePreferred(owner->IsHome(region));
    {
      std::lock_guard lock(mu);
      // Stop may have run during the login, when there was no client for it to close. Testing
      // under the same lock means either Stop sees the client or this sees stopping.
      if (stopping) {
        c->Close();
        break;
      }
      client = c;
    }
    // Wakes the writer holding a batch and callers in WaitConnected.
    cv.notify_all();
    ++owner->connects;
    backoff = std::chrono::milliseconds{0};

    auto last_recv = Clock::now();
    bool go_idle = false;
    std::set<Key> senders;  // reverse routes this connection has noted
    for (;;) {
      // Wakes often enough for both rules: 15 s with the defaults, but 5 s when idle_timeout is 10
      // s.
      auto msg = c->Recv(std::min({kIdleCheck, cfg.read_timeout, cfg.idle_timeout / 2}));
      if (!msg) {
        // A timeout only means silence. Other errors mean the connection is lost, and leaving this
        // loop leads to a redial.
        if (!msg.error().Is(TimeoutError())) break;
        if (Clock::now() - last_recv >= cfg.read_timeout) break;
        if (retire_if_idle()) {
          go_idle = true;
          break;
        }
        continue;
      }
      last_recv = Clock::now();
      using Kind = ReceivedMessage::Kind;
      if (msg->kind == Kind::kPacket) {
        // Takes the owner's lock only for a sender's first packet on this connection; peer-gone
        // removes the sender from the set, so its next packet is noted again.
        if (senders.insert(msg->source).second) owner->NoteSender(msg->source, region);
        if (LooksLikeDisco(msg->data)) {
          ++owner->disco_received;
          if (cfg.on_disco) cfg.on_disco(msg->source, region, std::move(msg->data));
        } else {
          ++owner->received;
          if (cfg.on_datagram) cfg.on_datagram(msg->source, region, std::move(msg->data));
        }
      } else if (msg->kind == Kind::kPing) {
        if (c->SendPong(msg->ping)) break;
      } else if (msg->kind == Kind::kPong) {
        std::lock_guard lock(mu);
        auto it = pending_pings.find(msg->ping);
        if (it != pending_pings.end()) it->second.Set();
      } else if (msg->kind == Kind::kPeerGone) {
        senders.erase(msg->source);
        owner->DropRoute(msg->source, region);
        if (cfg.on_peer_gone) cfg.on_peer_gone(msg->source, region, msg->reason);
      }
    }
    {
      std::lock_guard lock(mu);
      // Unpublished before it is closed, so routing and the writer stop picking this connection.
      // Its reverse routes go too, and the next connection learns them anew with an empty sender
      // set.
      client.reset();
    }
    c->Close();
    owner->DropRoutes(region);
    if (go_idle) break;
  }

  {
    std::lock_guard lock(mu);
    // Set on an idle exit as well, or the writer and WaitConnected would sit out their full
    // timeouts.
    stopping = true;
    if (client) client->Close();
  }
  cv.notify_all();
  queue.Close();
  writer.join();
  // Must stay last: LinkLocked takes it as leave to join the reader and discard the link, so the
  // writer has to be gone by then.
  finished = true;
}

void RegionLink::WriteLoop() {
  const TransportConfig& cfg = owner->config;
  std::vector<OutgoingPacket> batch;
  Pacer pacer;
  for (;;) {
    batch.clear();
    auto item = queue.Take();
    if (!item) return;
    auto now = Clock::now();
    owner->Dequeued(*item, now);
    size_t bytes = item->packet.data.size();
    batch.push_back(std::move(item->packet));
    // The byte limit is tested before each take, so a batch can pass it by one datagram: at 65,000
    // bytes a further 1,400 still fit, giving 66,400.
    while (batch.size() < pacer.burst() && bytes < kMaxBatchBytes) {
      auto more = queue.TryTake();
      if (!more) break;
      owner->Dequeued(*more, now);
      bytes += more->packet.data.size();
      batch.push_back(std::move(more->packet));
    }
    std::shared_ptr<Client> c;
    {
      std::unique_lock lock(mu);
      // The batch is already off the queue, so during a reconnect it waits here for up to
      // connect_timeout and is then counted as dropped.
      cv.wait_for(lock, cfg.connect_timeout, [&] { return client || stopping; });
      c = client;
    }
    if (!c) {
      owner->dropped += batch.size();
      continue;
    }
    pacer.Pace(batch.size());
    // A true Error is a failure; the whole batch counts as dropped and is not retried on the next
    // connection.
    if (c->SendPackets(batch)) {
      owner->dropped += batch.size();
      c->Close();  // the reader sees the broken connection and reconnects
      continue;
    }
    owner->sent += batch.size();
  }
}

// Cancels the dial, closes the client and the queue, then joins. It must not run on the link's own
// reader thread, as from a callback, because a thread cannot join itself.
void RegionLink::Stop() {
  stop.Cancel();
  {
    std::lock_guard lock(mu);
    stopping = true;
    if (client) client->Close();
  }
  cv.notify_all();
  queue.Close();
  if (reader.joinable()) reader.join();
}

DerpTransport::DerpTransport(TransportConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

DerpTransport::~DerpTransport() { Close(); }

std::string DerpTransport::Endpoint(int region) { return fmt::format("derp:{}", region); }

std::optional<int> DerpTransport::ParseEndpoint(std::string_view endpoint) {
  constexpr std::string_view kPrefix = "derp:";
  if (endpoint.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = endpoint.substr(kPrefix.size());
  int region = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), region);
  // The whole rest must be a positive number: "derp:7" gives 7, while "derp:7x", "derp:0" and
  // "derp:" give nothing.
  if (ec != std::errc() || end != digits.data() + digits.size() || region <= 0) return std::nullopt;
  return region;
}

std::vector<int> DerpTransport::SetDerpMap(DerpMap map) {
  std::vector<std::shared_ptr<RegionLink>> gone;
  std::vector<int> removed;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, r] : impl_->map.regions) {
      if (!map.Find(id)) removed.push_back(id);
    }
    impl_->map = std::move(map);
    for (int id : removed) {
      auto it = impl_->links.find(id);
      if (it == impl_->links.end()) continue;
      gone.push_back(std::move(it->second));
      impl_->links.erase(it);
    }
  }
  // Done after the lock is released, because a reader on its way out takes that lock in DropRoutes
  // and the join would never return.
  for (auto& link : gone) link->Stop();
  return removed;
}

void DerpTransport::SetPeerHomes(std::map<Key, int> homes) {
  std::lock_guard lock(impl_->mu);
  impl_->peer_homes = std::move(homes);
}

int DerpTransport::RouteFor(const Key& peer, int region) const {
  std::lock_guard lock(impl_->mu);
  return impl_->RouteLocked(peer, region);
}

Error DerpTransport::SendToPeer(int region, const Key& peer, std::span<const uint8_t> datagram) {
  // The lock is released between choosing and queueing, so the region may lose its connection
  // meanwhile; the datagram then waits in that queue for the redial.
  return Send(RouteFor(peer, region), peer, datagram);
}

void DerpTransport::SetHomeRegion(int region) {
  std::vector<std::shared_ptr<Client>> note_off;
  std::shared_ptr<Client> note_on;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->home == region) return;
    impl_->home = region;
    for (auto& [id, link] : impl_->links) {
      // Links without a client are skipped here; Run tells the server whether it is home right
      // after login.
      if (auto c = link->Current()) (id == region ? note_on : note_off.emplace_back()) = c;
    }
    // Zero or less means no home: nothing is dialled, and every link may then retire when idle.
    if (region > 0) impl_->LinkLocked(region);
  }
  // Sent outside the lock, since a slow server could otherwise hold up every Send for as long as
  // the write takes.
  for (auto& c : note_off) (void)c->NotePreferred(false);
  if (note_on) (void)note_on->NotePreferred(true);
}

int DerpTransport::HomeRegion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->home;
}

Error DerpTransport::Send(int region, const Key& peer, std::span<const uint8_t> datagram) {
  if (datagram.size() > kMaxPacketSize) {
    return Error::New(fmt::format("derp: datagram of {} bytes exceeds {}", datagram.size(), kMaxPacketSize));
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return Error::New("derp: transport closed");
  if (!impl_->map.Find(region)) return Error::New(fmt::format("derp: unknown region {}", region));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto link = impl_->LinkLocked(region);
    link->last_send_ns = Clock::now().time_since_epoch().count();
    bool accepted = false;
    std::optional<Outgoing> oldest;
    size_t dropped = link->queue.PutDropOldest(
        Outgoing{OutgoingPacket{peer, {datagram.begin(), datagram.end()}}, Clock::now()}, &accepted, &oldest);
    impl_->dropped += dropped;
    if (accepted) impl_->queued_bytes += datagram.size();
    // A full queue gives up its oldest datagram for the new one, so the byte count gains one size
    // and loses the other: 1,400 in and 1,000 out adds 400.
    if (oldest) impl_->queued_bytes -= oldest->packet.data.size();
    if (accepted) return {};
    // The link was just going idle; wait for it to finish and start afresh.
    link->Stop();
  }
  ++impl_->dropped;
  return {};
}

bool DerpTransport::IsConnected(int region) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->links.find(region);
  return it != impl_->links.end() && it->second->Current() != nullptr;
}

bool DerpTransport::WaitConnected(int region, std::chrono::milliseconds timeout) {
  std::shared_ptr<RegionLink> link;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || !impl_->map.Find(region)) return false;
    link = impl_->LinkLocked(region);
    // Counts as a send, so the link does not retire while the caller waits for it.
    link->last_send_ns = Clock::now().time_since_epoch().count();
  }
  std::unique_lock lock(link->mu);
  // The wait also ends when the link is stopping; the second test turns that into false.
  return link->cv.wait_for(lock, timeout, [&] { return link->client || link->stopping; }) && link->client;
}

// Needs a connection that is already up and, unlike WaitConnected, never opens one.
Error DerpTransport::Ping(int region, std::chrono::milliseconds timeout) {
  std::shared_ptr<RegionLink> link;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->links.find(region);
    if (it != impl_->links.end()) {
      link = it->second;
      c = link->Current();
    }
  }
  if (!c) return Error::New(fmt::format("derp: region {} is not connected", region));
  PingData data;
  randombytes_buf(data.data(), data.size());
  Signal pong;
  {
    std::lock_guard lock(link->mu);
    // Registered before the ping goes out, or a quick pong could reach the reader first and find
    // no entry.
    link->pending_pings[data] = pong;
  }
  Error err = c->SendPing(data);
  bool answered = !err && pong.WaitFor(timeout);
  {
    std::lock_guard lock(link->mu);
    // Removed on failure and timeout too, so unanswered pings do not pile up in the map.
    link->pending_pings.erase(data);
  }
  if (err) return Error::Wrap(err, "derp: ping");
  return answered ? Error() : Error::New(fmt::format("derp: no pong from region {}", region));
}

// The counters are loaded one by one, so the values may be from slightly different moments.
TransportStats DerpTransport::Stats() const {
  TransportStats s;
  s.sent = impl_->sent.load();
  s.received = impl_->received.load();
  s.dropped = impl_->dropped.load();
  s.disco_received = impl_->disco_received.load();
  s.connects = impl_->connects.load();
  s.queue_wait_us = impl_->queue_wait_us.load();
  s.queue_waits_over_20ms = impl_->queue_waits_over_20ms.load();
  s.queued_bytes = impl_->queued_bytes.load();
  return s;
}

void DerpTransport::Close() {
  std::map<int, std::shared_ptr<RegionLink>> links;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    // Set together with emptying the links: Send, SetHomeRegion and WaitConnected test it under
    // this lock, so no new link appears once the joins begin.
    impl_->closed = true;
    links.swap(impl_->links);
  }
  for (auto& [id, link] : links) link->Stop();
}

}  // namespace kiv::mesh::derp
