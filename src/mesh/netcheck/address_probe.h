// Learning our address as the relays' STUN servers see the shared UDP
// socket, the way stock clients do it: per region and address family one
// probe set whose tries go out 0, 100 and 200 ms after the start, to the
// region's nodes in turn (Nodes[0], Nodes[1], ... wrapping); the first answer
// ends its set. Several regions are asked so that a NAT which maps us per
// destination (MappingVariesByDestIP) shows itself as two different answers.
//
// This file holds no socket: AddressPlan turns the relay map into probe
// sets (resolving host names where a node has no literal address), and
// AddressProbe runs one round of them on the caller's clock. The caller
// sends what Due gives and hands every STUN answer to OnAnswer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mesh/disco/addr_port.h"
#include "mesh/netcheck/stun.h"
#include "mesh/tailcfg/derp_map.h"

namespace kiv::mesh::netcheck {

enum class Family { kV4, kV6 };

// One region's STUN servers for one address family, in the order tries go.
struct ProbeSet {
  int region = 0;
  Family family = Family::kV4;
  std::vector<disco::AddrPort> servers;
  bool operator==(const ProbeSet&) const = default;
};

// The first address of the family a host name resolves to ("" when none).
using Resolver = std::function<std::string(const std::string& host, Family family)>;
std::string ResolveWithSystem(const std::string& host, Family family);

struct PlanOptions {
  bool have_v4 = true;   // we can send IPv4
  bool have_v6 = false;  // we have a global IPv6 address and a socket for it
  Resolver resolve = ResolveWithSystem;
};

// Probe sets for these regions, in this order (unknown regions and those
// never measured are skipped). A node's STUN goes to its IPv4/IPv6 literal,
// or, where that field is empty, to its host name's first address of the
// family; "none" (any non-address) disables the family, a negative or too
// large STUN port disables the node, 0 means 3478.
std::vector<ProbeSet> AddressPlan(const DerpMap& map, const std::vector<int>& regions, const PlanOptions& opts);

// What one round learned.
struct AddressReport {
  bool udp = false;  // some STUN answer came back
  std::optional<disco::AddrPort> global_v4;  // from the first IPv4 answer
  std::optional<disco::AddrPort> global_v6;  // from the latest IPv6 answer
  std::map<disco::AddrPort, int> v4_seen, v6_seen;  // answers per address
  // IPv4 only: true once two answers differ, false once a second one
  // matches the first, unknown with fewer than two answers.
  std::optional<bool> mapping_varies;
  std::map<int, disco::AddrPort> seen_by;  // region -> what its first answer said

  // The addresses worth advertising: the first IPv4 and latest IPv6 answer,
  // then any other address seen more than once (a single sighting is
  // likely a hard NAT's per-destination mapping). IPv4 first.
  std::vector<disco::AddrPort> GlobalAddrs() const;
};

struct AddressProbeTimings {
  // Try n of a set goes out n * retry after the round starts.
  std::chrono::steady_clock::duration retry = std::chrono::milliseconds(100);
  int tries = 3;
  // The round ends at the latest this long after it started.
  std::chrono::steady_clock::duration round_timeout = std::chrono::seconds(3);
};

class AddressProbe {
 public:
  using Clock = std::chrono::steady_clock;
  using Timings = AddressProbeTimings;

  struct Send {
    TxId tx{};
    disco::AddrPort to;
  };

  explicit AddressProbe(Timings t = {}) : timings_(t) {}

  // Starts a new round; the old round's answers no longer count.
  void Start(Clock::time_point now, std::vector<ProbeSet> sets);
  // The requests due by now (each with a fresh transaction ID).
  std::vector<Send> Due(Clock::time_point now);
  // An answer: true when it belongs to this round (it then counts).
  bool OnAnswer(Clock::time_point now, const TxId& tx, const disco::AddrPort& seen);
  // Whether the round still runs; it ends when every set has answered or
  // run out of tries and waited, when enough regions answered and the
  // slowest of them had time to answer again, or at round_timeout.
  bool Running(Clock::time_point now) const;
  // When Due or Running next has news; nullopt once the round is over.
  std::optional<Clock::time_point> NextWakeup(Clock::time_point now) const;

  const AddressReport& report() const { return report_; }

 private:
  struct SetState {
    ProbeSet set;
    int sent = 0;
    bool answered = false;
  };
  struct InFlight {
    size_t set;
    Clock::time_point sent;
  };

  Timings timings_;
  Clock::time_point start_{};
  std::vector<SetState> sets_;
  std::map<TxId, InFlight> in_flight_;
  std::optional<Clock::time_point> stop_at_;  // once enough regions answered
  Clock::duration slowest_{};
  AddressReport report_;
};

}  // namespace kiv::mesh::netcheck
