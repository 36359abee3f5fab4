/*
 * Joins a tailnet: registers with the control server, picks a home DERP relay, runs WireGuard over
 * relays and, if enabled, direct UDP paths, and opens TCP connections through it. Up does this
 * once; afterwards the map poll feeds ApplyNetMap, while a region thread measures relays and
 * reports endpoints. Callbacks reach the data plane and the direct paths on the stack's loop
 * through shared atomic pointers, which Close sets to null before it takes the objects down.
 * up_mu_ covers start and close, map_mu_ the network map and what was applied from it, region_mu_
 * the region thread's flags and the last reports.
 */
#include "mesh/mesh_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "mesh/netcheck/local_addresses.h"
#include "mesh/netstack/stack.h"

namespace kiv::mesh {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kReportRetry{1000};  // after a failed endpoint update

// "100.64.0.1/32" -> "100.64.0.1".
std::string StripPrefix(const std::string& cidr) {
  auto slash = cidr.find('/');
  return slash == std::string::npos ? cidr : cidr.substr(0, slash);
}

// The host part of "host:port" or "[v6]:port".
std::string HostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // The second argument of substr is a length: in "[fd7a::1]:80" the bracket closes at index 8,
    // so 7 characters from index 1 give "fd7a::1". Without a closing bracket the rest of the text
    // is taken.
    return std::string(address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = address.rfind(':');
  // The cut is at the last colon, so an IPv6 address with a port has to come in brackets. Without
  // a colon rfind gives npos and the whole text is the host.
  return std::string(address.substr(0, colon));
}

// Equal addresses in any textual form ("fd7a::1" and "fd7a:0::1").
bool SameAddress(const std::string& a, const std::string& b) {
  // Compared as parsed bytes, 4 for IPv4 and 16 for IPv6; addresses of different families are
  // unequal. If a parses as neither, the plain strings decide.
  unsigned char x[16], y[16];
  if (::inet_pton(AF_INET, a.c_str(), x) == 1) return ::inet_pton(AF_INET, b.c_str(), y) == 1 && !std::memcmp(x, y, 4);
  if (::inet_pton(AF_INET6, a.c_str(), x) == 1) return ::inet_pton(AF_INET6, b.c_str(), y) == 1 && !std::memcmp(x, y, 16);
  return a == b;
}

// KIV_DEBUG=mesh (or a list holding "mesh"): diagnostics on standard error.
bool MeshDebug() {
  const char* v = std::getenv("KIV_DEBUG");
  return v && std::string_view(v).find("mesh") != std::string_view::npos;
}

void DebugLine(const std::string& line) { std::fprintf(stderr, "mesh: %s\n", line.c_str()); }

// Whether the host has an IPv6 address peers on the internet may reach
// (not loopback, link-local or unique-local).
bool HaveGlobalV6() {
  for (const auto& ip : netcheck::LocalEndpointAddresses()) {
    auto a = wireguard::IpAddress::Parse(ip);
    // Unique-local addresses are fc00::/7: the mask drops the lowest bit of the first byte, so
    // 0xfc and 0xfd both give 0xfc and are passed over.
    if (a && a->v6 && (a->bytes[0] & 0xfe) != 0xfc) return true;
  }
  return false;
}

std::optional<disco::AddrPort> WithPort(const std::string& ip, uint16_t port) {
  // IPv6 needs brackets to keep its colons apart from the port: "::1" with port 80 becomes
  // "[::1]:80".
  return disco::AddrPort::Parse(ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(port)
                                                                   : ip + ":" + std::to_string(port));
}

void LogReport(const netcheck::Report& report) {
  std::string line = "region measurement:";
  for (const auto& [id, latency] : report.latency) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", std::chrono::duration<double, std::milli>(latency).count());
    line += " " + std::to_string(id) + "=" + ms + "ms";
  }
  if (report.latency.empty()) line += " no region answered";
  line += report.udp ? ", udp" : ", no udp";
  if (report.global_v4) line += ", seen as " + *report.global_v4;
  DebugLine(line);
}

NodeStatus StatusOf(const NetMap& map) {
  NodeStatus s;
  for (const auto& a : map.self.addresses) s.addresses.push_back(StripPrefix(a));
  return s;
}

}  // namespace

MeshNode::MeshNode(MeshNodeOptions options) : opts_(std::move(options)) {}

MeshNode::~MeshNode() { (void)Close(); }

void MeshNode::Log(const std::string& line) const {
  if (opts_.node.logf) opts_.node.logf(line);
}

Result<NodeStatus> MeshNode::Up(const Scope& scope) {
  // Held for the whole join, so a second caller waits and then gets the status of the same node.
  // started_ is set after success, so a later Up runs Start again if this one failed.
  std::lock_guard lock(up_mu_);
  if (closed_) return Error::New("node is closed");
  if (!started_) {
    if (Error e = Start(scope)) return e;
    started_ = true;
  }
  auto map = CurrentNetMap();
  if (!map) return Error::New("no network map");
  return StatusOf(*map);
}

// The order matters: the map poll needs the registration, the DERP transport needs the first map's
// regions, and the data plane needs a transport to send through. The region thread comes last,
// because it uses what was built before it.
Error MeshNode::Start(const Scope& scope) {
  ControlClientOptions co;
  co.control_url = opts_.node.control_url;
  co.hostname = opts_.node.hostname;
  co.auth_key = opts_.node.auth_key;
  co.ephemeral = opts_.node.ephemeral;
  co.state_dir = opts_.node.state_dir;
  co.ca_file = opts_.ca_file;
  co.logf = opts_.node.logf;
  auto control = ControlClient::Create(std::move(co));
  if (!control.ok()) return control.error();
  control_ = std::move(*control);

  if (Error e = control_->Register(scope)) return e;
  // From here on ApplyNetMap may run at any moment; until derp_ and data_plane_ exist it does no
  // more than store the map.
  if (Error e = control_->StartMapPoll([this](const NetMap& m) { ApplyNetMap(m); })) return e;
  auto first = control_->WaitNetMap(scope);
  if (!first.ok()) return Error::Wrap(first.error(), "network map");
  {
    std::lock_guard lock(map_mu_);
    // The poll may have stored a newer map in the meantime, which the first one must not
    // overwrite.
    if (!map_) map_ = *first;
  }

  derp::TransportConfig dc;
  dc.private_key = derp::PrivateKey(control_->NodePrivateKey().span());
  dc.ca_file = opts_.ca_file;
  dc.app_name = "kiv-client";
  dc.idle_timeout = opts_.regions.idle_timeout;
  // Datagrams arrive on DERP reader threads; WireGuard lives on the stack's loop.
  auto plane_slot = std::make_shared<std::atomic<DataPlane*>>(nullptr);
  // The slot is filled once the data plane has started. It is read on the loop when the posted
  // function runs, so a datagram that comes before that, or after Close has cleared the slot, is
  // dropped.
  dc.on_datagram = [plane_slot](const derp::Key&, int region, std::vector<uint8_t> datagram) {
    netstack::Stack::Get().loop().Post([plane_slot, region, d = std::move(datagram)] {
      if (DataPlane* dp = plane_slot->load()) dp->DeliverDatagram(d, derp::DerpTransport::Endpoint(region));
    });
  };
  // A peer that left a region is no longer reached there: a stock peer
  // closes a region it is not homed in a minute after its last write, and
  // the relay then drops what we send it without a word.
  dc.on_peer_gone = [plane_slot](const derp::Key& peer, int region, derp::PeerGoneReason) {
    netstack::Stack::Get().loop().Post([plane_slot, peer, region] {
      if (DataPlane* dp = plane_slot->load()) {
        dp->ForgetPeerEndpointOnLoop(derp::FromDerpKey(peer), derp::DerpTransport::Endpoint(region));
      }
    });
  };
  auto direct_slot = std::make_shared<std::atomic<DirectPaths*>>(nullptr);
  if (opts_.direct.enabled) {
    dc.on_disco = [direct_slot](const derp::Key& source, int region, std::vector<uint8_t> packet) {
      netstack::Stack::Get().loop().Post([direct_slot, source, region, p = std::move(packet)] {
        if (DirectPaths* d = direct_slot->load()) d->OnDerpDisco(derp::FromDerpKey(source), region, p);
      });
    };
  }
  {
    // The map poll reads these under the same lock.
    std::lock_guard lock(map_mu_);
    derp_ = std::make_unique<derp::DerpTransport>(std::move(dc));
    derp_->SetDerpMap(first->derp_map);
    applied_derp_ = first->derp_map;
  }
  wg_transport_ = std::make_unique<derp::WireguardTransport>(*derp_);

  int home = JoinHomeRegion(scope, first->derp_map);
  // 0 means that no region connected. If the scope ended, its own error is returned, so that a
  // timeout or cancellation is not mistaken for unreachable relays.
  if (home == 0) {
    if (scope.Done()) return scope.Err();
    return Error::New("no DERP region of the control server's map could be reached");
  }
  if (Error e = control_->SetPreferredDERP(scope, home)) Log("report home DERP region: " + e.message());

  DataPlaneOptions dp;
  dp.private_key = control_->NodePrivateKey();
  for (const auto& a : first->self.addresses) dp.addresses.push_back(StripPrefix(a));
  dp.udp_listen = "";
  // The relay alone carries WireGuard unless direct paths are enabled; then DirectPaths takes this
  // place below and gets the relay transport for its own use.
  dp.transport = wg_transport_.get();
  if (opts_.direct.enabled) {
    DirectPaths::Options o;
    o.disco_private = control_->DiscoPrivateKey();
    o.node_public = control_->NodePublicKey();
    o.timings = opts_.direct.timings;
    o.stun = opts_.direct.stun;
    o.endpoint_lifetime = opts_.direct.endpoint_lifetime;
    o.deliver = [plane_slot](std::span<const uint8_t> d) {
      // No source endpoint: WireGuard keeps sending where the path state says.
      if (DataPlane* p = plane_slot->load()) p->DeliverDatagram(d, std::string());
    };
    if (MeshDebug()) o.log = DebugLine;
    // Just raises a flag and wakes RegionLoop. The report itself is a request to the control
    // server and waits for the loop, too slow for a callback.
    o.on_endpoints_changed = [this] {
      {
        std::lock_guard lock(region_mu_);
        endpoints_changed_ = true;
      }
      region_cv_.notify_all();
    };
    auto made = DirectPaths::Create(netstack::Stack::Get().loop(), *derp_, std::move(o), opts_.direct.port);
    if (!made.ok()) return made.error();
    direct_ = std::move(*made);
    // From now on disco packets from the relay find their receiver. The member direct_slot_ also
    // tells the other methods that direct paths are in use: while it is null they skip that work.
    direct_slot->store(direct_.get());
    direct_slot_ = direct_slot;
    dp.transport = direct_.get();
  }
  auto plane = DataPlane::Start(std::move(dp));
  if (!plane.ok()) return Error::Wrap(plane.error(), "data plane");
  {
    // ApplyNetMap tests data_plane_ under this lock, possibly while the map poll is delivering a
    // map.
    std::lock_guard lock(map_mu_);
    data_plane_ = std::move(*plane);
  }
  plane_slot->store(data_plane_.get());
  plane_slot_ = plane_slot;

  std::optional<NetMap> current = CurrentNetMap();
  // Maps that came before the data plane existed were merely stored, so their peers are added now.
  // Should the poll have applied the same map just before, peers already in applied_peers_ are
  // skipped.
  if (current) ApplyNetMap(*current);
  if (direct_) RefreshEndpoints(scope);
  region_thread_ = std::thread([this] { RegionLoop(); });
  Log("joined as " + first->self.name + " with home DERP region " + std::to_string(home));
  return Error();
}

// Returns the first region that connects, or 0. The order is the fixed home if one is set, the
// measured regions by latency, then the unmeasured ones by ID. With region 1 at 30 ms, 2 at 12 ms,
// 3 silent and none fixed, it tries 2, 1, 3.
int MeshNode::JoinHomeRegion(const Scope& scope, const DerpMap& map) {
  netcheck::ProbeOptions po;
  po.budget = opts_.regions.probe_budget;
  po.stun = opts_.regions.probe_stun;
  po.https = opts_.regions.probe_https;
  po.ca_file = opts_.ca_file;
  netcheck::Report report;
  {
    // measuring_mu_ lets one measurement run at a time. The result is published under region_mu_
    // afterwards, so LastRegionReport does not have to wait for a measurement to end.
    std::lock_guard measuring(measuring_mu_);
    report = netcheck::Measure(scope, map, po);
  }
  {
    std::lock_guard lock(region_mu_);
    report_ = report;
  }
  if (MeshDebug()) LogReport(report);
  // Fastest first; then, should none of those connect, every other region
  // that may be home, by ID. Unmeasured regions are tried last: a network
  // that blocks the probes may still let the relay through.
  std::vector<int> order;
  if (opts_.regions.fixed_home != 0) order.push_back(opts_.regions.fixed_home);
  std::vector<std::pair<Clock::duration, int>> measured;
  for (const auto& [id, latency] : report.latency) {
    const DerpRegion* r = map.Find(id);
    if (r && r->MayBeHome()) measured.emplace_back(latency, id);
  }
  std::sort(measured.begin(), measured.end());
  for (const auto& [latency, id] : measured) order.push_back(id);
  for (const auto& [id, r] : map.regions) {
    if (r.MayBeHome() && !report.latency.count(id) && id != opts_.regions.fixed_home) order.push_back(id);
  }
  for (int id : order) {
    if (scope.Done()) return 0;
    derp_->SetHomeRegion(id);
    // A scope without a deadline counts as 10 s for each region. With 5 s left, a measured region
    // may use all 5, an unmeasured one 2.
    auto left = scope.Remaining().value_or(std::chrono::duration_cast<Clock::duration>(10s));
    // A measured region answered moments ago; an unmeasured one gets a short try.
    auto budget = report.latency.count(id) ? left : std::min<Clock::duration>(left, 2s);
    if (derp_->WaitConnected(id, std::chrono::duration_cast<std::chrono::milliseconds>(budget))) return id;
    Log("DERP region " + std::to_string(id) + " unreachable; trying the next");
  }
  // Takes back the last attempt, so that a region that did not connect is not left as home.
  derp_->SetHomeRegion(0);
  return 0;
}

// Measures again and moves the home when another region is chosen. The switch comes first, then
// the wait for the connection; the control server hears of the new home after it has connected, so
// peers are not sent to a relay we cannot reach.
void MeshNode::Remeasure(const Scope& scope) {
  std::optional<DerpMap> map;
  {
    std::lock_guard lock(map_mu_);
    map = applied_derp_;
  }
  if (!map || !derp_) return;
  netcheck::ProbeOptions po;
  po.budget = opts_.regions.probe_budget;
  po.stun = opts_.regions.probe_stun;
  po.https = opts_.regions.probe_https;
  po.ca_file = opts_.ca_file;
  netcheck::Report report;
  {
    std::lock_guard measuring(measuring_mu_);
    report = netcheck::Measure(scope, *map, po);
  }
  {
    std::lock_guard lock(region_mu_);
    report_ = report;
  }
  if (MeshDebug()) LogReport(report);
  if (direct_) RefreshEndpoints(scope);
  const int old_home = derp_->HomeRegion();
  const bool home_known = map->Find(old_home) != nullptr;
  // A home that has left the map is passed as 0 and not connected, so it has no claim to be kept.
  int home = netcheck::ChooseHome(*map, report, home_known ? old_home : 0, home_known && derp_->IsConnected(old_home));
  // A fixed home overrides the measurement as long as the map lists it.
  if (map->Find(opts_.regions.fixed_home)) home = opts_.regions.fixed_home;
  if (home == 0 || home == old_home) return;
  derp_->SetHomeRegion(home);  // NotePreferred goes to every open connection
  if (!derp_->WaitConnected(home, opts_.regions.probe_budget * 8)) {
    Log("DERP region " + std::to_string(home) + " did not connect; staying in " + std::to_string(old_home));
    // Go back only to a region the map still has.
    if (home_known) derp_->SetHomeRegion(old_home);
    return;
  }
  Log("home DERP region " + std::to_string(old_home) + " -> " + std::to_string(home));
  if (Error e = control_->SetPreferredDERP(scope.WithTimeout(10s), home)) Log("report home DERP region: " + e.message());
  // Peers without a home of their own are reached through ours.
  std::optional<NetMap> current = CurrentNetMap();
  if (current) ApplyNetMap(*current);
}

// Waits for a stop, a requested measurement, changed endpoints or a timeout. Changed endpoints and
// a pending retry lead to a report alone; a request leads to Remeasure, and so does an elapsed
// interval while the tunnel has had recent traffic.
void MeshNode::RegionLoop() {
  std::mt19937 rng(std::random_device{}());
  // The distribution requires lo <= hi, so a maximum below the minimum is raised to it.
  const auto lo = opts_.regions.remeasure_min, hi = std::max(opts_.regions.remeasure_min, opts_.regions.remeasure_max);
  std::uniform_int_distribution<int64_t> pick(lo.count(), hi.count());
  const auto active_timeout = opts_.regions.session_active_timeout;
  // While paused, how often to look whether traffic came back (no packet
  // goes out for that).
  const auto idle_poll = std::min<std::chrono::milliseconds>(active_timeout, 1000ms);
  bool paused = false;  // periodic measurements paused: no traffic
  Clock::time_point paused_since{};
  Scope scope = Scope::Background().WithCancel();
  for (;;) {
    {
      std::unique_lock lock(region_mu_);
      // A failed endpoint update is sent again soon: the measurement after
      // next may be half a minute away, and peers cannot reach a new address
      // they were never told.
      const auto wait = report_retry_ ? kReportRetry : paused ? idle_poll : std::chrono::milliseconds(pick(rng));
      // wait_for returns the predicate's value, so woken tells a raised flag from a plain timeout.
      // A flag raised while the thread was busy ends the wait at once.
      const bool woken =
          region_cv_.wait_for(lock, wait, [&] { return stop_regions_ || remeasure_ || endpoints_changed_; });
      if (stop_regions_) return;
      // A requested measurement goes first, since Remeasure refreshes the endpoints as well when
      // direct paths are on. endpoints_changed_ then stays set, and the next round checks whether
      // anything is left to report.
      if ((woken || report_retry_) && !remeasure_) {
        endpoints_changed_ = false;
        // ReportEndpoints locks region_mu_ itself, and holding the lock during a request would
        // block the callbacks that set the flags.
        lock.unlock();
        ReportEndpoints(scope.WithTimeout(10s));
        continue;
      }
      const bool asked = remeasure_;
      remeasure_ = false;
      // A requested measurement skips the idle check and so runs during a pause too.
      if (!asked && data_plane_) {
        // As stock clients do, an idle node stops measuring and STUNning
        // altogether; the first packet through the tunnel brings it back.
        const auto last = data_plane_->LastActivity();
        if (paused) {
          // Traffic must be newer than the start of the pause to end it. With a timeout of 120 s
          // and the last packet at 0 s, a check at 125 s pauses; a packet at 200 s is later than
          // 125 and resumes, with a measurement right away.
          if (last <= paused_since) continue;
          paused = false;
          if (MeshDebug()) DebugLine("periodic region measurement resumed: traffic again");
        } else if (Clock::now() - last > active_timeout) {
          paused = true;
          paused_since = Clock::now();
          if (MeshDebug()) {
            char idle[32];
            std::snprintf(idle, sizeof idle, "%.1f", std::chrono::duration<double>(Clock::now() - last).count());
            DebugLine(std::string("periodic region measurement paused: no traffic for ") + idle + " s");
          }
          continue;
        }
      }
    }
    // Runs after the lock is released: it can take seconds and locks region_mu_ on its own.
    Remeasure(scope);
  }
}

// Just sets the request; the region thread measures. A caller such as ApplyNetMap is therefore not
// held up by the probes.
void MeshNode::RemeasureNow() {
  {
    std::lock_guard lock(region_mu_);
    remeasure_ = true;
  }
  region_cv_.notify_all();
}

// Up holds this lock during the whole join, so a call made meanwhile waits for it to end. The
// result is 0 while there is no transport.
int MeshNode::HomeRegion() const {
  std::lock_guard lock(up_mu_);
  return derp_ ? derp_->HomeRegion() : 0;
}

netcheck::Report MeshNode::LastRegionReport() const {
  std::lock_guard lock(region_mu_);
  return report_;
}

// Brings the relay transport, the direct paths and the WireGuard peers in line with a map, working
// from the differences to applied_derp_ and applied_peers_. It is called for new maps, at the end
// of Start and after a change of home; map_mu_ is held throughout, so two calls cannot mix their
// changes.
void MeshNode::ApplyNetMap(const NetMap& map) {
  bool rechoose = false;
  {
    std::lock_guard lock(map_mu_);
    map_ = map;
    // Start applies the stored map once both exist.
    if (!data_plane_ || !derp_) return;
    // The control server may change the relay map at any time: new regions
    // are dialled when a peer needs them, removed ones are closed, and a
    // home that went away is chosen again.
    if (!applied_derp_ || !(*applied_derp_ == map.derp_map)) {
      derp_->SetDerpMap(map.derp_map);
      applied_derp_ = map.derp_map;
      rechoose = true;
    }
    const int home = derp_->HomeRegion();
    std::map<derp::Key, int> homes;
    std::map<crypto::PublicKey, std::string> wanted;
    for (const auto& p : map.peers) {
      // An expired peer gets no entry in wanted, and without one it is left out of the direct
      // paths and removed from the data plane below.
      if (p.expired) continue;
      // Peers without a (known) home region still hear us on ours and answer there.
      const bool known = p.home_derp != 0 && map.derp_map.Find(p.home_derp);
      wanted[p.node_key] = derp::DerpTransport::Endpoint(known ? p.home_derp : home);
      if (known) homes[derp::ToDerpKey(p.node_key)] = p.home_derp;
    }
    derp_->SetPeerHomes(std::move(homes));
    if (direct_slot_) {
      std::vector<DirectPeer> direct;
      for (const auto& p : map.peers) {
        auto w = wanted.find(p.node_key);
        if (w == wanted.end()) continue;
        DirectPeer d;
        d.node_key = p.node_key;
        d.disco_key = p.disco_key.value_or(crypto::PublicKey());
        for (const auto& e : p.endpoints) {
          if (auto a = disco::AddrPort::Parse(e)) d.endpoints.push_back(*a);
        }
        d.derp_region = derp::DerpTransport::ParseEndpoint(w->second).value_or(home);
        d.has_home_derp = p.home_derp != 0 && map.derp_map.Find(p.home_derp);
        d.name = p.addresses.empty() ? p.hostname : StripPrefix(p.addresses.front());
        direct.push_back(std::move(d));
      }
      // SetPeers has to run on the loop. The list moves into the posted function because it must
      // outlive this call.
      netstack::Stack::Get().loop().Post([slot = direct_slot_, direct = std::move(direct)] {
        if (DirectPaths* d = slot->load()) d->SetPeers(direct);
      });
    }
    // Peers are known by node key, so a node that changed its key counts here as one peer gone and
    // another one new.
    for (auto it = applied_peers_.begin(); it != applied_peers_.end();) {
      if (!wanted.count(it->first)) {
        data_plane_->RemovePeer(it->first);
        it = applied_peers_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& p : map.peers) {
      auto w = wanted.find(p.node_key);
      if (w == wanted.end()) continue;
      auto have = applied_peers_.find(p.node_key);
      // AddPeer is called for new peers and for those whose relay endpoint has moved, for example
      // because our own home changed and theirs is unknown.
      if (have != applied_peers_.end() && have->second == w->second) continue;
      if (Error e = data_plane_->AddPeer(p.node_key, p.allowed_ips, w->second)) {
        Log("add peer " + p.name + ": " + e.message());
        // The failure is not recorded in applied_peers_, so the next map applied tries this peer
        // again.
        continue;
      }
      applied_peers_[p.node_key] = w->second;
    }
  }
  // Asked for when our own home is gone from the map: with home 1, a change from regions 1 and 2
  // to 2 and 3 needs a new choice, while dropping region 2 does not.
  if (rechoose && !map.derp_map.Find(derp_->HomeRegion())) RemeasureNow();
}

// Gathers the local addresses and a STUN plan, passes both to the direct paths on the loop, then
// reports the endpoints known so far. The probes are not waited for; a change that comes later is
// reported by way of on_endpoints_changed and RegionLoop.
void MeshNode::RefreshEndpoints(const Scope& scope) {
  if (!direct_slot_) return;
  const uint16_t port = direct_->Port();
  std::vector<disco::AddrPort> local;
  for (const auto& ip : opts_.direct.local_addresses.empty() ? netcheck::LocalEndpointAddresses()
                                                                     : opts_.direct.local_addresses) {
    if (auto a = WithPort(ip, port)) local.push_back(*a);
  }
  // Our address as STUN servers see the shared socket: what a peer behind
  // another NAT must aim at. Home first, then the fastest other regions
  // (unmeasured ones by ID), so that two regions can tell whether our NAT
  // maps us per destination.
  std::optional<DerpMap> map;
  {
    std::lock_guard lock(map_mu_);
    map = applied_derp_;
  }
  std::vector<netcheck::ProbeSet> plan;
  if (map) {
    const netcheck::Report report = LastRegionReport();
    const int home = derp_->HomeRegion();
    std::vector<std::pair<Clock::duration, int>> others;
    for (const auto& [id, r] : map->regions) {
      if (id == home || !r.MayBeHome()) continue;
      auto l = report.latency.find(id);
      // The largest duration sorts unmeasured regions behind the measured ones; among equals the
      // ID decides.
      others.emplace_back(l == report.latency.end() ? Clock::duration::max() : l->second, id);
    }
    std::sort(others.begin(), others.end());
    std::vector<int> regions = {home};
    for (const auto& [latency, id] : others) {
      // The list already holds the home region, hence > and not >=: with stun_other_regions at 2
      // it ends with three entries, home and two others.
      if (static_cast<int>(regions.size()) > opts_.direct.stun_other_regions) break;
      regions.push_back(id);
    }
    netcheck::PlanOptions po;
    po.have_v6 = direct_->DualStack() && HaveGlobalV6();
    plan = netcheck::AddressPlan(*map, regions, po);  // may resolve host names: not on the loop
  }
  netstack::Stack::Get().loop().Post([slot = direct_slot_, local = std::move(local), plan = std::move(plan)]() mutable {
    if (DirectPaths* d = slot->load()) {
      d->SetLocalEndpoints(local);
      d->Stun(std::move(plan));
    }
  });
  ReportEndpoints(scope);
}

// Sends our endpoints and whether the NAT mapping varies to the control server, if either differs
// from the last report that succeeded. It waits for the loop and for the request, so it must not
// be called with region_mu_ held.
void MeshNode::ReportEndpoints(const Scope& scope) {
  if (!direct_slot_) return;
  std::vector<OwnEndpoint> own;
  std::optional<bool> varies;
  netstack::Stack::Get().loop().RunSync([&] {
    if (DirectPaths* d = direct_slot_->load()) {
      own = d->Endpoints();
      varies = d->MappingVariesByDestIP();
    }
  });
  std::vector<std::string> eps;
  // Parallel to eps: types[i] belongs to eps[i].
  std::vector<int> types;
  for (const auto& e : own) {
    eps.push_back(e.addr.ToString());
    types.push_back(e.type);
  }
  {
    std::lock_guard lock(region_mu_);
    if (eps == reported_endpoints_ && varies == reported_mapping_varies_) {
      // Back at the state last reported, so a pending retry has nothing left to send.
      report_retry_ = false;
      return;
    }
  }
  control_->SetMappingVariesByDestIP(varies);
  if (Error e = control_->UpdateEndpoints(scope, eps, derp_->HomeRegion(), types)) {
    Log("report endpoints: " + e.message());
    std::lock_guard lock(region_mu_);
    // The reported state stays as it was, so the retry in RegionLoop, kReportRetry later, sees the
    // difference again and sends it.
    report_retry_ = true;
    return;
  }
  if (MeshDebug()) {
    std::string line = "endpoints:";
    for (const auto& e : eps) line += " " + e;
    DebugLine(line);
  }
  std::lock_guard lock(region_mu_);
  reported_endpoints_ = std::move(eps);
  reported_mapping_varies_ = varies;
  report_retry_ = false;
}

std::optional<bool> MeshNode::ReportedMappingVariesByDestIP() const {
  std::lock_guard lock(region_mu_);
  return reported_mapping_varies_;
}

std::vector<std::string> MeshNode::ReportedEndpoints() const {
  std::lock_guard lock(region_mu_);
  return reported_endpoints_;
}

derp::TransportStats MeshNode::RelayStats() const { return derp_ ? derp_->Stats() : derp::TransportStats{}; }

// Path state belongs to the loop, so the question is asked there and the caller waits. The result
// is empty when direct paths are off or the peer has none.
std::optional<std::string> MeshNode::DirectPathTo(const crypto::PublicKey& peer) const {
  std::optional<std::string> out;
  if (!direct_slot_) return out;
  netstack::Stack::Get().loop().RunSync([&] {
    if (DirectPaths* d = direct_slot_->load()) {
      if (auto a = d->DirectPathOf(peer)) out = a->ToString();
    }
  });
  return out;
}

void MeshNode::BlockUdpForTest(const std::vector<std::string>& addresses) {
  std::set<disco::AddrPort> blocked;
  for (const auto& a : addresses) {
    if (auto p = disco::AddrPort::Parse(a)) blocked.insert(*p);
  }
  if (!direct_slot_) return;
  // Waits for the loop, so SetBlocked has run when a test goes on. Texts that do not parse as an
  // address and port were skipped above.
  netstack::Stack::Get().loop().RunSync([&] {
    if (DirectPaths* d = direct_slot_->load()) d->SetBlocked(blocked);
  });
}

std::optional<NetMap> MeshNode::CurrentNetMap() const {
  std::lock_guard lock(map_mu_);
  return map_;
}

// Looks the host up among the peers' tailnet addresses, waits for the relay region, then dials
// through the data plane. Names are not resolved: a host that equals no peer address is an error.
Result<std::unique_ptr<Conn>> MeshNode::Dial(const Scope& scope, std::string_view network,
                                                std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New("dial " + std::string(network) + ": unsupported network");
  }
  {
    // Released before the waiting starts, so that dials can run side by side and Close is not held
    // back by a slow one.
    std::lock_guard lock(up_mu_);
    if (!started_ || closed_) return Error::New("dial " + std::string(address) + ": node is not up");
  }
  const std::string host = HostOf(address);
  auto map = CurrentNetMap();
  // Points into map, a copy owned by this call, so it stays valid when a newer map arrives.
  const TailnetNode* peer = nullptr;
  if (map) {
    for (const auto& p : map->peers) {
      for (const auto& a : p.addresses) {
        if (SameAddress(StripPrefix(a), host)) peer = &p;
      }
      if (peer) break;
    }
  }
  const std::string what = "dial " + std::string(address);
  if (!peer) return Error::New(what + ": no tailnet peer has address " + host);
  // The control server's Online is a hint (some versions mean "seen within
  // the last minute"): the dial is tried anyway and it only explains a failure.
  const bool said_offline = peer->online.has_value() && !*peer->online;
  auto explain = [&](Error e) {
    return said_offline ? Error::WithCause(e.message() + " (peer " + peer->hostname + " is offline)", e) : e;
  };
  if (peer->expired) return Error::New(what + ": peer " + peer->hostname + " has an expired key");

  const int region = peer->home_derp != 0 ? peer->home_derp : derp_->HomeRegion();
  // At most 10 s for the relay, and no more than the scope has left: with 3 s remaining it waits
  // up to 3 s.
  auto wait = std::min<Clock::duration>(scope.Remaining().value_or(10s), 10s);
  if (!derp_->WaitConnected(region, std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
    if (scope.Done()) return explain(Error::Wrap(scope.Err(), what));
    return explain(Error::New(what + ": DERP region " + std::to_string(region) + " unreachable"));
  }
  auto conn = data_plane_->Dial(scope, network, address);
  if (conn.ok()) return conn;
  auto stats = data_plane_->GetPeerStats(peer->node_key);
  // Without a finished handshake no TCP segment can have reached the peer, so the message names
  // the handshake and keeps the dial error as its cause.
  if (stats && !stats->handshake_done) {
    return explain(Error::WithCause(
        what + ": no WireGuard handshake with " + peer->hostname + " (" + conn.error().message() + ")", conn.error()));
  }
  return explain(conn.error());
}

Result<std::unique_ptr<netstack::TcpListener>> MeshNode::Listen(uint16_t port) {
  std::lock_guard lock(up_mu_);
  if (!started_ || closed_) return Error::New("listen: node is not up");
  return data_plane_->Listen(port);
}

// The region thread ends first, because it uses the control client, the relay and the direct
// paths. The data plane closes before direct_ is destroyed, since it may be sending through it. A
// second call finds closed_ set and returns at once.
Error MeshNode::Close() {
  std::lock_guard lock(up_mu_);
  if (closed_) return Error();
  closed_ = true;
  {
    std::lock_guard lock(region_mu_);
    stop_regions_ = true;
  }
  region_cv_.notify_all();
  // Joined without region_mu_, which the thread needs to see stop_regions_ and leave.
  if (region_thread_.joinable()) region_thread_.join();
  if (control_) control_->Close();  // an ephemeral node logs out here
  if (derp_) derp_->Close();        // no datagram arrives after this
  if (plane_slot_) plane_slot_->store(nullptr);
  if (data_plane_) {
    // Datagrams posted before the slot was cleared may still run; they see nullptr.
    netstack::Stack::Get().loop().RunSync([] {});
    data_plane_->Close();
  }
  if (direct_slot_) direct_slot_->store(nullptr);
  // Destroyed on the loop, where the posted functions use it, so none of them can be in the middle
  // of a call; those that run later find the slot null.
  if (direct_) netstack::Stack::Get().loop().RunSync([this] { direct_.reset(); });
  return Error();
}

std::unique_ptr<Node> NewTailnetNode(NodeOptions options) {
  MeshNodeOptions o;
  o.node = std::move(options);
  return std::make_unique<MeshNode>(std::move(o));
}

}  // namespace kiv::mesh
