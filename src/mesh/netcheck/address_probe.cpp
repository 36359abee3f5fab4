/*
 * Turns relay regions into STUN targets and runs timed rounds of probes against them, collecting
 * the address each answer reports. Sets built by AddressPlan go into Start; Due then files each
 * request's transaction ID in in_flight_, and OnAnswer uses that entry to find the set an answer
 * belongs to. Running gates both, so once a round is over nothing more is sent or counted. There
 * is no locking here, so calls on one AddressProbe must not overlap.
 */
#include "mesh/netcheck/address_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

namespace kiv::mesh::netcheck {

namespace {

constexpr int kStunDefaultPort = 3478;
// After this many regions answered, the rest get as long as the slowest
// answer took, twice over, rather than the whole round.
constexpr size_t kEnoughRegions = 3;

std::optional<disco::AddrPort> WithPort(const std::string& ip, Family family, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  // Only IPv6 text contains a colon, so a resolver result of the wrong family is rejected here.
  // IPv6 then needs brackets to set the port apart.
  if (v6 != (family == Family::kV6)) return std::nullopt;
  return disco::AddrPort::Parse(v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port));
}

bool IsLiteral(const std::string& text, Family family) {
  unsigned char buf[16];
  return ::inet_pton(family == Family::kV4 ? AF_INET : AF_INET6, text.c_str(), buf) == 1;
}

std::optional<disco::AddrPort> Target(const DerpNode& n, Family family, const Resolver& resolve) {
  if (n.stun_port < 0 || n.stun_port > 65535) return std::nullopt;
  const int port = n.stun_port ? n.stun_port : kStunDefaultPort;
  const std::string& literal = family == Family::kV4 ? n.ipv4 : n.ipv6;
  if (!literal.empty()) {
    // "none", or an address of the other family: no probe of this one.
    if (!IsLiteral(literal, family)) return std::nullopt;
    return WithPort(literal, family, port);
  }
  if (n.host_name.empty() || !resolve) return std::nullopt;
  std::string ip = resolve(n.host_name, family);
  if (ip.empty()) return std::nullopt;
  return WithPort(ip, family, port);
}

}  // namespace

std::string ResolveWithSystem(const std::string& host, Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::kV4 ? AF_INET : AF_INET6;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  } else if (res->ai_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
  }
  ::freeaddrinfo(res);
  // Still empty if neither branch wrote an address, which Target treats as unresolved.
  return buf;
}

std::vector<ProbeSet> AddressPlan(const DerpMap& map, const std::vector<int>& regions, const PlanOptions& opts) {
  std::vector<ProbeSet> out;
  std::set<int> done;
  for (int id : regions) {
    const DerpRegion* r = map.Find(id);
    // The insert runs last, so only usable regions are marked; the list 1, 2, 1 plans region 1
    // once, then region 2.
    if (!r || r->no_measure_no_home || r->nodes.empty() || !done.insert(id).second) continue;
    for (Family family : {Family::kV4, Family::kV6}) {
      if (family == Family::kV4 ? !opts.have_v4 : !opts.have_v6) continue;
      ProbeSet set{id, family, {}};
      for (const auto& n : r->nodes) {
        if (auto t = Target(n, family, opts.resolve)) set.servers.push_back(*t);
      }
      // Due takes the try number modulo the server count, so a set without servers must not get
      // through.
      if (!set.servers.empty()) out.push_back(std::move(set));
    }
  }
  return out;
}

std::vector<disco::AddrPort> AddressReport::GlobalAddrs() const {
  std::vector<disco::AddrPort> out;
  auto add = [&](const std::optional<disco::AddrPort>& first, const std::map<disco::AddrPort, int>& seen) {
    if (first) out.push_back(*first);
    for (const auto& [addr, count] : seen) {
      // The first address is already in the list. With first A and counts A=2, B=2, C=1 the result
      // is A, B.
      if (count > 1 && addr != first) out.push_back(addr);
    }
  };
  add(global_v4, v4_seen);
  add(global_v6, v6_seen);
  return out;
}

void AddressProbe::Start(Clock::time_point now, std::vector<ProbeSet> sets) {
  start_ = now;
  sets_.clear();
  for (auto& s : sets) sets_.push_back({std::move(s), 0, false});
  // Entries hold indexes into sets_, so they must go whenever the sets are replaced.
  in_flight_.clear();
  stop_at_.reset();
  slowest_ = {};
  report_ = {};
}

std::vector<AddressProbe::Send> AddressProbe::Due(Clock::time_point now) {
  std::vector<Send> out;
  if (!Running(now)) return out;
  for (size_t i = 0; i < sets_.size(); ++i) {
    SetState& s = sets_[i];
    // A late call catches up: with a 100 ms retry, a first call at 150 ms sends tries 0 and 1
    // together, to different servers if the set has two.
    while (!s.answered && s.sent < timings_.tries && start_ + s.sent * timings_.retry <= now) {
      Send send{NewTxId(), s.set.servers[static_cast<size_t>(s.sent) % s.set.servers.size()]};
      in_flight_[send.tx] = {i, now};
      out.push_back(send);
      ++s.sent;
    }
  }
  return out;
}

bool AddressProbe::OnAnswer(Clock::time_point now, const TxId& tx, const disco::AddrPort& seen) {
  auto it = in_flight_.find(tx);
  if (it == in_flight_.end() || !Running(now)) return false;
  const InFlight f = it->second;
  // Erasing makes a duplicated reply count once. The set's other tries stay listed, so their
  // answers still count while the round runs.
  in_flight_.erase(it);
  SetState& s = sets_[f.set];
  s.answered = true;  // the first answer ends its set
  report_.udp = true;
  report_.seen_by.emplace(s.set.region, seen);
  if (seen.ip.v6) {
    report_.global_v6 = seen;
    ++report_.v6_seen[seen];
  } else {
    ++report_.v4_seen[seen];
    // Later answers are compared with the first one only, and true sticks: A, A, B gives unset,
    // false, true, and a further A changes nothing.
    if (!report_.global_v4) {
      report_.global_v4 = seen;
    } else if (*report_.global_v4 != seen) {
      report_.mapping_varies = true;
    } else if (!report_.mapping_varies) {
      report_.mapping_varies = false;
    }
  }
  slowest_ = std::max(slowest_, now - f.sent);
  std::set<int> regions;
  for (const auto& st : sets_) {
    if (st.answered) regions.insert(st.set.region);
  }
  // IPv4 and IPv6 answers from one region count as one. The deadline is set once: if the third
  // region answers at 40 ms and the slowest reply took 40 ms, the round stops at 120 ms.
  if (!stop_at_ && regions.size() >= kEnoughRegions) stop_at_ = now + 2 * slowest_;
  return true;
}

bool AddressProbe::Running(Clock::time_point now) const {
  if (sets_.empty() || now >= start_ + timings_.round_timeout) return false;
  if (stop_at_ && now >= *stop_at_) return false;
  return std::any_of(sets_.begin(), sets_.end(), [](const SetState& s) { return !s.answered; });
}

std::optional<AddressProbe::Clock::time_point> AddressProbe::NextWakeup(Clock::time_point now) const {
  if (!Running(now)) return std::nullopt;
  Clock::time_point next = start_ + timings_.round_timeout;
  if (stop_at_) next = std::min(next, *stop_at_);
  for (const auto& s : sets_) {
    // A try that is due but unsent gives a time that is not in the future, so call Due first to
    // avoid waking at once.
    if (!s.answered && s.sent < timings_.tries) next = std::min(next, start_ + s.sent * timings_.retry);
  }
  return next;
}

}  // namespace kiv::mesh::netcheck
