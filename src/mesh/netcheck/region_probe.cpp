/*
 * Measures how quickly the relay regions that may be home answer, then picks a home from the
 * times. Measure starts one HTTPS thread per region and runs the STUN phase on the calling thread;
 * both write into one mutex-guarded Results under a scope limited to the budget. If STUN alone
 * covers the measurable regions, the scope is cancelled to cut the HTTPS checks short, and the
 * threads are joined before the report is returned. ChooseHome does no I/O: it weighs such a
 * report against the current home.
 */
#include "mesh/netcheck/region_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mesh/control/scope_close.h"
#include "mesh/derp/client.h"
#include "mesh/http1/head.h"
#include "mesh/netcheck/stun.h"

namespace kiv::mesh::netcheck {

namespace {

using namespace std::chrono_literals;

constexpr int kStunDefaultPort = 3478;
constexpr size_t kMaxLatencyCheckHead = 8192;

// Measure also uses this test to decide whether STUN covered everything, so it must stay the same
// one that selects regions for probing; a region skipped there but counted here would keep the
// HTTPS checks running.
bool Measurable(const DerpRegion& r) { return r.MayBeHome() && !r.nodes.empty(); }

// The IPv4 address STUN goes to for a node, if it has one.
std::optional<sockaddr_in> StunTarget(const DerpNode& n) {
  if (n.stun_port < 0 || n.stun_port > 65535) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 means the default, so a node with stun_port 0 is asked on 3478, while a negative port
  // has already ruled the node out.
  sa.sin_port = htons(static_cast<uint16_t>(n.stun_port ? n.stun_port : kStunDefaultPort));
  if (inet_pton(AF_INET, n.ipv4.c_str(), &sa.sin_addr) == 1) return sa;
  if (!n.ipv4.empty()) return std::nullopt;  // "none" or another non-address: no IPv4
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(n.host_name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return sa;
}

struct Results {
  std::mutex mu;
  Report report;
  void Add(int region, Clock::duration d, bool stun) {
    std::lock_guard lock(mu);
    auto& best = report.latency[region];
    // Zero marks a region with no time yet, since operator[] creates the entry as zero; after that
    // only a lower time replaces it, so 30 ms followed by 20 ms leaves 20.
    if (best == Clock::duration::zero() || d < best) best = d;
    if (stun) {
      auto& s = report.stun_latency[region];
      if (s == Clock::duration::zero() || d < s) s = d;
      report.udp = true;
    }
  }
};

// STUN to every region from one socket: tries go out every stun_retry to the
// region's nodes in turn until the region answers or the budget ends.
void StunPhase(const Scope& scope, const DerpMap& map, const ProbeOptions& opts, Results& out) {
  // Non-blocking, because the receive loop below drains the socket until recv has nothing left; a
  // blocking socket would hang there past the deadline.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct Pending {
    int region;
    Clock::time_point sent;
  };
  // Each try has its own transaction ID and send time, so a late answer to the first try is timed
  // from that try and not from the retry. An entry is erased once answered, so a duplicate reply
  // finds nothing and is ignored.
  std::map<TxId, Pending> pending;
  struct Plan {
    int region;
    std::vector<sockaddr_in> targets;
    int tries = 0;
    bool done = false;
  };
  std::vector<Plan> plans;
  for (const auto& [id, r] : map.regions) {
    if (!Measurable(r)) continue;
    Plan p{id, {}, 0, false};
    for (const auto& n : r.nodes) {
      if (auto t = StunTarget(n)) p.targets.push_back(*t);
    }
    if (!p.targets.empty()) plans.push_back(std::move(p));
  }
  const auto start = Clock::now();
  auto next_round = start;
  constexpr int kTries = 3;
  // As stock clients do: once enough regions have answered, the rest get
  // twice the slowest answer so far, not the whole budget.
  const size_t enough = std::min<size_t>(3, plans.size());
  size_t answered = 0;
  Clock::duration slowest{};
  std::optional<Clock::time_point> stop_at;
  while (!scope.Done()) {
    auto now = Clock::now();
    if (stop_at && now >= *stop_at) break;
    if (now >= next_round) {
      bool any_left = false;
      for (auto& p : plans) {
        if (p.done || p.tries >= kTries) continue;
        const sockaddr_in& to = p.targets[static_cast<size_t>(p.tries) % p.targets.size()];
        TxId tx = NewTxId();
        auto req = BindingRequest(tx);
        pending[tx] = {p.region, Clock::now()};
        (void)::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++p.tries;
        any_left = true;
      }
      next_round = now + opts.stun_retry;
      if (!any_left && pending.empty()) break;
    }
    bool all_done = std::all_of(plans.begin(), plans.end(), [](const Plan& p) { return p.done; });
    if (all_done) break;
    Clock::duration wait = std::min(next_round - Clock::now(), Clock::duration(scope.Remaining().value_or(1s)));
    if (stop_at) wait = std::min(wait, *stop_at - Clock::now());
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    pollfd pfd[2] = {{fd, POLLIN, 0}, {scope.WakeFd(), POLLIN, 0}};
    // A timeout, an error or a wake through the scope's descriptor goes back to the loop head,
    // where the scope and stop_at are checked again. The timeout is at least 1 ms, as a wait that
    // is already over could come out negative, which poll takes as no limit.
    if (::poll(pfd, 2, std::max(wait_ms, 1)) <= 0 || !(pfd[0].revents & POLLIN)) continue;
    uint8_t buf[1500];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      auto resp = ParseBindingResponse(std::span(buf, static_cast<size_t>(n)));
      if (!resp) continue;
      auto it = pending.find(resp->tx);
      if (it == pending.end()) continue;
      auto latency = Clock::now() - it->second.sent;
      int region = it->second.region;
      pending.erase(it);
      out.Add(region, latency, true);
      ++answered;
      slowest = std::max(slowest, latency);
      if (answered >= enough && !stop_at) {
        // Set once and not moved by later answers. A slowest answer of 15 ms leaves the others 30
        // ms more; one of 4 ms would leave only 8 ms, so the 20 ms floor applies.
        stop_at = Clock::now() + std::max<Clock::duration>(2 * slowest, std::chrono::milliseconds(20));
      }
      {
        std::lock_guard lock(out.mu);
        if (!out.report.global_v4 && resp->ip.find(':') == std::string::npos) {
          out.report.global_v4 = resp->ip + ":" + std::to_string(resp->port);
        }
      }
      for (auto& p : plans) {
        if (p.region == region) p.done = true;
      }
    }
  }
  ::close(fd);
}

// The time from sending GET /derp/latency-check to the response's head, on
// a connection set up beforehand (its setup is not counted).
std::optional<Clock::duration> HttpsLatency(const Scope& scope, const DerpRegion& r, const ProbeOptions& opts) {
  // Nodes are tried in order and the first with a good response gives the region's time; a failed
  // dial, write, read or status moves on to the next.
  for (const auto& node : r.nodes) {
    if (node.stun_only || scope.Done()) continue;
    auto conn = derp::DialNodeTls(scope, node, opts.ca_file, std::chrono::milliseconds(1500));
    if (!conn) continue;
    Result<std::string> head = Eof();
    Clock::duration took{};
    {
      // Ending the scope closes the connection; the guard waits for such a
      // close before the connection may go.
      CloseOnScopeEnd guard(scope, **conn);
      Conn& c = **conn;
      std::string req = http1::FormatRequestHead(
          "GET", "/derp/latency-check", {{"Host", node.host_name}, {"User-Agent", "kiv-mesh"}, {"Connection", "close"}});
      const auto sent = Clock::now();
      if (!c.Write(req.data(), req.size())) continue;
      std::string leftover;
      head = http1::ReadHead(c, leftover, kMaxLatencyCheckHead);
      took = Clock::now() - sent;
    }
    if (!head) continue;
    // "HTTP/1.1 200 OK": anything above 299 is a failure.
    auto parsed = http1::ParseResponseHead(*head);
    if (!parsed || parsed->status < 100 || parsed->status > 299) continue;
    return took;
  }
  return std::nullopt;
}

}  // namespace

Report Measure(const Scope& parent, const DerpMap& map, const ProbeOptions& opts) {
  Scope scope = parent.WithTimeout(opts.budget);
  Results out;
  std::vector<std::thread> threads;
  if (opts.https) {
    for (const auto& entry : map.regions) {
      const auto& r = entry.second;
      if (!Measurable(r)) continue;
      // The region is captured by value; scope, out and opts are references to objects that
      // outlive the threads, because Measure joins them before it returns.
      threads.emplace_back([&scope, &out, &opts, r] {
        if (auto d = HttpsLatency(scope, r, opts)) out.Add(r.region_id, *d, false);
      });
    }
  }
  if (opts.stun) StunPhase(scope, map, opts, out);
  if (opts.stun && opts.https) {
    // With UDP answering, the HTTPS checks have nothing more to say.
    std::lock_guard lock(out.mu);
    bool all = true;
    for (const auto& [id, r] : map.regions) {
      if (Measurable(r) && !out.report.stun_latency.count(id)) all = false;
    }
    if (all) scope.Cancel();
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(out.mu);
  return out.report;
}

int ChooseHome(const DerpMap& map, const Report& report, int current_home, bool current_connected) {
  int best = 0;
  Clock::duration best_latency{};
  for (const auto& [id, latency] : report.latency) {
    const DerpRegion* r = map.Find(id);
    if (!r || !r->MayBeHome()) continue;
    // On equal times the lower region ID stays, as the map runs in ascending order and only a
    // strictly lower latency replaces the best. Zero means none chosen yet.
    if (best == 0 || latency < best_latency) {
      best = id;
      best_latency = latency;
    }
  }
  const bool current_known = map.Find(current_home) != nullptr;
  if (best == 0) return current_known ? current_home : 0;
  if (current_home == 0 || best == current_home || !current_known) return best;
  auto old = report.latency.find(current_home);
  // A home that went unmeasured this time but still relays for us stays.
  if (old == report.latency.end()) return current_connected ? current_home : best;
  // Keep the old home unless the new one is clearly faster.
  if (old->second - best_latency < kHomeAbsoluteGain || best_latency * 3 > old->second * 2) return current_home;
  // Both limits were met. From 40 ms, a best of 28 ms gains 12 ms but 84 > 80 keeps the old home,
  // while 26 ms gives 78 and moves. From 12 ms to 3 ms the ratio is ample, yet the 9 ms gain is
  // too small.
  return best;
}

}  // namespace kiv::mesh::netcheck
