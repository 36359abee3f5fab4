// How WireGuard packets to one peer travel: over a direct UDP path found with
// disco pings, or over DERP. A pure state machine with an injected clock: the
// node feeds it sends, pings, pongs, CallMeMaybes and timer ticks, and carries
// out what comes back (pings to send, a CallMeMaybe for DERP, path changes).
//
// The rules are those of stock nodes, so both ends of a path agree on them:
// - without a trusted path every send pings each candidate endpoint at most
//   once per ping interval and, if it pinged anything and the peer has a home
//   relay, asks for a CallMeMaybe over DERP listing our endpoints;
// - a Pong from the very endpoint and transaction we pinged installs that
//   endpoint as the path (or replaces a worse or untrusted one) and trusts it
//   for the trust duration;
// - while packets flow, a heartbeat pings the path every heartbeat interval,
//   runs a full ping when the path is untrusted, and every upgrade interval
//   when its latency is above good-enough; heartbeats stop after the session
//   has been idle for the active timeout;
// - once trust lapses, packets go over DERP as well (reported as a fall back
//   to DERP) and discovery resumes; a path ping that times out after that
//   drops the path altogether;
// - a CallMeMaybe replaces the candidates it listed before, forgets when each
//   candidate was pinged and pings them all at once, without asking back.
// One addition to the stock rules: a Ping from the peer over UDP while no
// path is trusted is pinged back at once (at most once per ping interval per
// endpoint). It proves the peer's NAT is open toward us right now, as a
// CallMeMaybe does; without it, when the peer handled our CallMeMaybe before
// sending to us, its own CallMeMaybe never comes and we would wait out the
// ping interval before upgrading.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "mesh/crypto/key.h"
#include "mesh/disco/addr_port.h"
#include "mesh/disco/message.h"

namespace kiv::mesh::disco {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

struct PathTimings {
  Duration ping_interval = std::chrono::seconds(5);  // between discovery pings to one endpoint
  Duration ping_timeout = std::chrono::seconds(5);   // a ping without a pong by then is lost
  Duration heartbeat_interval = std::chrono::seconds(3);
  Duration trust_duration = std::chrono::milliseconds(6500);    // a path is trusted this long after a pong
  Duration session_active_timeout = std::chrono::seconds(45);   // no heartbeats after this long without a send
  Duration upgrade_interval = std::chrono::seconds(60);         // look for a better path this often...
  Duration good_enough_latency = std::chrono::milliseconds(5);  // ...unless the path is at least this fast
  Duration ping_learned_lifetime = std::chrono::seconds(45);    // a peer's ping source stays a candidate
  size_t max_candidates = 100;
};

struct PingToSend {
  AddrPort to;
  TxId tx_id;
};

struct PathEvent {
  enum class Kind {
    kDirect,        // packets now go only to `addr`, round trip `rtt`
    kDerp,          // packets now go over DERP (the direct path is gone or untrusted)
    kPingTimedOut,  // a ping to `addr` got no pong in time
  };
  Kind kind;
  AddrPort addr;
  Duration rtt{};
  bool operator==(const PathEvent&) const = default;
};

// What the node should do besides sending the packet at hand.
struct Actions {
  std::vector<PingToSend> pings;  // disco Pings over UDP
  bool call_me_maybe = false;     // a CallMeMaybe with our endpoints over DERP
  std::vector<PathEvent> events;
};

// Where one WireGuard packet goes; both when the path is not trusted.
struct Route {
  std::optional<AddrPort> direct;
  bool derp = false;
  bool operator==(const Route&) const = default;
};

class PeerPath {
 public:
  using TxIdSource = std::function<TxId()>;

  // tx_ids makes the transaction ids of our pings; random when empty.
  explicit PeerPath(PathTimings timings = {}, TxIdSource tx_ids = {});

  // The peer's disco key from the netmap. A zero key means the peer does not
  // speak disco (DERP only); a different key means it restarted, so every
  // path and candidate learned from the old one is forgotten.
  void SetDiscoKey(const crypto::PublicKey& disco_key, TimePoint now, Actions& out);
  // The peer's endpoints from the netmap.
  void SetEndpoints(const std::vector<AddrPort>& endpoints, TimePoint now, Actions& out);
  // Whether the peer has a home relay region to send a CallMeMaybe to.
  void SetHasHomeDerp(bool has) { has_home_derp_ = has; }

  // An outgoing WireGuard packet.
  Route OnSend(TimePoint now, Actions& out);
  // A Ping from the peer that came over UDP from `from`. Returns whether to
  // answer it with a Pong to `from` (not for a repeat of the last one).
  bool OnUdpPing(TimePoint now, const AddrPort& from, const TxId& tx_id, Actions& out);
  // A Pong that came over UDP from `from`; false when it answers no ping we
  // sent to that endpoint. Pongs over DERP never make a path: do not pass them.
  bool OnPong(TimePoint now, const TxId& tx_id, const AddrPort& from, Actions& out);
  // A CallMeMaybe, already known to come over DERP from this peer.
  void OnCallMeMaybe(TimePoint now, const std::vector<AddrPort>& endpoints, Actions& out);
  // Runs what is due: ping timeouts, the end of trust, the heartbeat.
  void OnTimer(TimePoint now, Actions& out);
  // When OnTimer next has something to do.
  std::optional<TimePoint> NextWakeup() const;
  // A UDP send to `addr` failed as unreachable: stop using it.
  void NoteBadEndpoint(const AddrPort& addr, TimePoint now, Actions& out);
  // The network changed under us: every path and history is stale.
  void Reset(TimePoint now, Actions& out);

  std::optional<AddrPort> best() const;
  bool Trusted(TimePoint now) const { return best_ && now < trust_until_; }
  size_t candidate_count() const { return candidates_.size(); }

 private:
  enum Origin : uint8_t { kFromNetmap = 1, kFromCallMeMaybe = 2, kFromPing = 4 };
  struct Candidate {
    uint8_t origins = 0;
    std::optional<TimePoint> last_ping;
    std::optional<TimePoint> last_got_ping;
    std::optional<TxId> last_got_ping_tx;
    std::optional<TimePoint> last_ping_back;
    std::optional<Duration> latency;  // of the last pong
  };
  struct SentPing {
    AddrPort to;
    TimePoint at;
  };
  struct Best {
    AddrPort addr;
    Duration latency;
  };

  void SendPing(const AddrPort& to, TimePoint now, Actions& out);
  void FullPing(TimePoint now, bool call_me_maybe, Actions& out);
  void Heartbeat(TimePoint now, Actions& out);
  bool WantFullPing(TimePoint now) const;
  void DropOrigin(uint8_t origin, const std::vector<AddrPort>& keep);
  void Remove(std::map<AddrPort, Candidate>::iterator it);
  Candidate* AddCandidate(const AddrPort& addr, uint8_t origin);
  void ForgetAll();
  // Reports a change of where packets go.
  void Report(TimePoint now, Actions& out);

  PathTimings timings_;
  TxIdSource tx_ids_;
  crypto::PublicKey disco_key_;
  bool has_home_derp_ = true;
  std::map<AddrPort, Candidate> candidates_;
  std::map<TxId, SentPing> sent_;
  std::optional<Best> best_;
  TimePoint trust_until_{};
  std::optional<TimePoint> last_send_;
  std::optional<TimePoint> last_full_ping_;
  std::optional<TimePoint> heartbeat_at_;
  std::optional<AddrPort> reported_;  // the direct path last reported; none: DERP
};

// Whether path a should replace path b: the faster one scores how much
// faster it is in percent, with bonuses for loopback, link-local, private and
// IPv6 addresses; near-ties keep b.
bool BetterPath(const AddrPort& a, Duration a_latency, const AddrPort& b, Duration b_latency);

}  // namespace kiv::mesh::disco
