// The direct-path state machine against a fake clock and a fake network of
// endpoints that answer pings after a round trip (or not at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "mesh/disco/path_log.h"
#include "mesh/disco/peer_path.h"

namespace kiv::mesh::disco {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = PathEvent::Kind;

// Also initializes the constants below, before main runs, so the text must be one that parses.
AddrPort Ep(const char* text) { return *AddrPort::Parse(text); }

// The 10.x address counts as private when paths are compared, while the two 198.18.x addresses are
// treated as public.
const AddrPort kLan = Ep("10.2.0.2:41641");
const AddrPort kPublic = Ep("198.18.2.2:41641");
const AddrPort kOther = Ep("198.18.9.9:5000");

crypto::PublicKey Key(uint8_t b) {
  crypto::PublicKey k;
  k.bytes.fill(b);
  return k;
}

// A peer behind a fake network: endpoints in `reachable` answer each ping
// after their round trip; the rest stay silent.
class PathSim {
 public:
  // PeerPath does no I/O: each call fills an Actions, and Take records it and schedules the pongs
  // of endpoints that answer. The transaction ids come from a counter instead of a random source,
  // so runs repeat exactly and no two pings of a simulation share an id.
  explicit PathSim(std::vector<AddrPort> endpoints = {kLan, kPublic}, PathTimings timings = {})
      : path_(timings, [this] {
          TxId tx{};
          uint32_t n = ++tx_counter_;
          // Spreads the counter over the first four bytes, lowest first: 258 becomes 2, 1, 0, 0.
          // The other eight bytes stay zero.
          for (int i = 0; i < 4; ++i) tx[i] = static_cast<uint8_t>(n >> (8 * i));
          return tx;
        }) {
    Actions a;
    path_.SetDiscoKey(Key(7), now_, a);
    path_.SetEndpoints(endpoints, now_, a);
    Take(a);
  }

  TimePoint now() const { return now_; }
  Duration since_start() const { return now_ - start_; }
  PeerPath& path() { return path_; }

  Route Send() {
    Actions a;
    Route r = path_.OnSend(now_, a);
    Take(a);
    return r;
  }
  // The result says whether the peer's ping deserves a pong. A ping that PeerPath sends back in
  // return goes through Take like any other.
  bool PingUdp(const AddrPort& from, const TxId& tx) {
    Actions a;
    bool answer = path_.OnUdpPing(now_, from, tx, a);
    Take(a);
    return answer;
  }
  void CallMeMaybe(const std::vector<AddrPort>& eps) {
    Actions a;
    path_.OnCallMeMaybe(now_, eps, a);
    Take(a);
  }
  // Moves the clock to t, delivering pongs and timer ticks on the way.
  void AdvanceTo(TimePoint t) {
    // Each round handles the one earliest thing due, a pong or a wakeup, and then looks again,
    // because handling it can add pings and move the next wakeup. Things due exactly at t are
    // still handled.
    for (;;) {
      std::optional<TimePoint> next = path_.NextWakeup();
      // Pongs are queued in the order of their pings, not of their arrival, since round trips
      // differ; hence the search for the earliest.
      auto pong = std::min_element(in_flight_.begin(), in_flight_.end(),
                                   [](const auto& x, const auto& y) { return x.first < y.first; });
      // On a tie the pong goes first, so an answer that arrives in the very moment of a timeout
      // still counts.
      bool pong_first = pong != in_flight_.end() && (!next || pong->first <= *next);
      if (pong_first) next = pong->first;
      if (!next || *next > t) break;
      // A wakeup may lie in the past; the clock must not run backwards to meet it.
      now_ = std::max(now_, *next);
      Actions a;
      if (pong_first) {
        // Copied before the erase, which invalidates the iterator.
        PingToSend p = pong->second;
        in_flight_.erase(pong);
        // Fails the test if PeerPath no longer waits for this ping, for example when a round trip
        // is set longer than its ping timeout.
        EXPECT_TRUE(path_.OnPong(now_, p.tx_id, p.to, a));
      } else {
        // This has to move NextWakeup onwards, or the loop would come back to the same instant for
        // ever.
        path_.OnTimer(now_, a);
      }
      Take(a);
    }
    now_ = t;
  }
  void Advance(Duration d) { AdvanceTo(now_ + d); }
  // Sends one packet every `every` for `d`.
  void Stream(Duration d, Duration every) {
    // The first packet goes one interval from now, not at once: 4.9 s at 100 ms makes 49 packets,
    // the last one at the end. Time left over after the last whole interval passes without a send.
    TimePoint end = now_ + d;
    while (now_ + every <= end) {
      Advance(every);
      Send();
    }
    AdvanceTo(end);
  }

  // Looked up when a ping is sent, so a change affects later pings only; a pong already on its way
  // still arrives after the map is cleared.
  std::map<AddrPort, Duration> reachable;
  std::vector<std::pair<Duration, PingToSend>> pings;  // all pings, with the time since start
  std::vector<std::pair<Duration, PathEvent>> events;
  std::vector<Duration> call_me_maybes;

  // The time is counted from the start of the simulation and is inclusive; the default counts the
  // pings of the whole run.
  size_t PingsTo(const AddrPort& a, Duration from = Duration::min()) const {
    return std::count_if(pings.begin(), pings.end(),
                         [&](const auto& p) { return p.second.to == a && p.first >= from; });
  }
  // Timeouts are left out unless asked otherwise, since silent endpoints produce them and the
  // tests are about changes of path.
  std::vector<Kind> EventKinds(Kind skip = Kind::kPingTimedOut) const {
    std::vector<Kind> out;
    for (const auto& [t, e] : events) {
      if (e.kind != skip) out.push_back(e.kind);
    }
    return out;
  }

 private:
  // Must run while now_ is still the time of the call that filled the actions, as both the records
  // and the pong times are built from it. Tests that call path() directly with their own Actions
  // bypass it, so nothing from those calls appears in pings or events.
  void Take(const Actions& a) {
    for (const auto& p : a.pings) {
      pings.push_back({since_start(), p});
      if (auto r = reachable.find(p.to); r != reachable.end()) in_flight_.push_back({now_ + r->second, p});
    }
    for (const auto& e : a.events) events.push_back({since_start(), e});
    if (a.call_me_maybe) call_me_maybes.push_back(since_start());
  }

  // Far from zero, so that a default TimePoint lies much further back than the intervals tested
  // here.
  TimePoint start_ = TimePoint{} + std::chrono::hours(1000);
  TimePoint now_ = start_;
  uint32_t tx_counter_ = 0;
  PeerPath path_;
  std::vector<std::pair<TimePoint, PingToSend>> in_flight_;
};

// The second half of a Route says whether a copy goes over DERP. The 49 packets up to 4.9 s bring
// no new ping; the one at exactly 5 s does, so the limit itself is already enough.
TEST(DiscoPeerPathTest, SendsWithoutPathGoOverDerpAndPingEachEndpointAtMostEveryFiveSeconds) {
  PathSim sim;  // nothing answers
  EXPECT_EQ(sim.Send(), (Route{std::nullopt, true}));
  EXPECT_EQ(sim.PingsTo(kLan), 1u);
  EXPECT_EQ(sim.PingsTo(kPublic), 1u);
  EXPECT_EQ(sim.call_me_maybes, std::vector<Duration>{Duration::zero()});
  sim.Stream(milliseconds(4900), milliseconds(100));
  EXPECT_EQ(sim.PingsTo(kLan), 1u) << "pinged again within 5 s";
  EXPECT_EQ(sim.call_me_maybes.size(), 1u) << "CallMeMaybe only goes with pings";
  sim.Stream(milliseconds(100), milliseconds(100));  // t = 5 s
  EXPECT_EQ(sim.PingsTo(kLan), 2u);
  EXPECT_EQ(sim.call_me_maybes.size(), 2u);
  EXPECT_EQ(sim.EventKinds(), std::vector<Kind>{});  // never direct
}

// Three peers that each lack one thing. Without endpoints or without a disco key there are no
// pings at all, while a missing home relay stops only the CallMeMaybe.
TEST(DiscoPeerPathTest, NoEndpointsNoDiscoKeyOrNoHomeRelayLimitDiscovery) {
  PathSim bare(std::vector<AddrPort>{});
  EXPECT_EQ(bare.Send(), (Route{std::nullopt, true}));
  EXPECT_TRUE(bare.pings.empty());
  EXPECT_TRUE(bare.call_me_maybes.empty()) << "no pings, no CallMeMaybe";

  PathSim no_disco;
  Actions a;
  no_disco.path().SetDiscoKey(crypto::PublicKey(), no_disco.now(), a);
  EXPECT_EQ(no_disco.Send(), (Route{std::nullopt, true}));
  EXPECT_TRUE(no_disco.pings.empty());
  // Without a disco key for the peer, its pings are not answered either.
  EXPECT_FALSE(no_disco.path().OnUdpPing(no_disco.now(), kLan, TxId{1}, a));

  PathSim no_relay;
  no_relay.path().SetHasHomeDerp(false);
  no_relay.Send();
  EXPECT_EQ(no_relay.pings.size(), 2u);
  EXPECT_TRUE(no_relay.call_me_maybes.empty()) << "CallMeMaybe travels only over DERP";
}

// No endpoint is reachable in the simulation, so the pongs are fed in by hand, first three wrong
// ones and then the right one. The refused pongs must not use up the transaction, or the right one
// would fail too.
TEST(DiscoPeerPathTest, PongInstallsThePathOnlyFromThePingedEndpointAndTransaction) {
  PathSim sim;
  sim.Send();
  ASSERT_EQ(sim.pings.size(), 2u);
  PingToSend to_public = sim.pings[1].second;
  ASSERT_EQ(to_public.to, kPublic);
  PeerPath& p = sim.path();
  Actions a;
  EXPECT_FALSE(p.OnPong(sim.now(), to_public.tx_id, kOther, a)) << "pong from elsewhere";
  EXPECT_FALSE(p.OnPong(sim.now(), TxId{0xee}, kPublic, a)) << "unknown transaction";
  EXPECT_FALSE(p.OnPong(sim.now(), sim.pings[0].second.tx_id, kPublic, a)) << "transaction of another endpoint";
  EXPECT_TRUE(a.events.empty());
  EXPECT_FALSE(p.best().has_value());

  sim.Advance(milliseconds(30));
  EXPECT_TRUE(p.OnPong(sim.now(), to_public.tx_id, kPublic, a));
  // The round trip is the time since that ping was sent, 30 ms here. Since a was not cleared, the
  // single event also shows that the refused pongs reported nothing.
  EXPECT_EQ(a.events, (std::vector<PathEvent>{{Kind::kDirect, kPublic, milliseconds(30)}}));
  EXPECT_FALSE(p.OnPong(sim.now(), to_public.tx_id, kPublic, a)) << "a replayed pong";
  EXPECT_EQ(sim.Send(), (Route{kPublic, false}));
}

// The pong arrives at 20 ms, so trust ends at 20 + 6500 = 6520 ms. The test stops at 6519 ms,
// still trusted, and one millisecond later, no longer trusted, so the end itself is outside.
TEST(DiscoPeerPathTest, TrustLastsSixAndAHalfSecondsAfterAPong) {
  PathSim sim;
  sim.reachable[kPublic] = milliseconds(20);
  sim.Send();
  sim.Advance(milliseconds(20));  // the pong: trusted until 6.52 s
  ASSERT_EQ(sim.path().best(), kPublic);
  // Heartbeats sent after this stay unanswered, so nothing extends the trust gained from the first
  // pong.
  sim.reachable.clear();  // the path dies right after
  sim.AdvanceTo(sim.now() + milliseconds(6499));
  EXPECT_TRUE(sim.path().Trusted(sim.now()));
  EXPECT_EQ(sim.EventKinds(), std::vector<Kind>{Kind::kDirect});
  sim.Advance(milliseconds(1));
  EXPECT_FALSE(sim.path().Trusted(sim.now()));
  ASSERT_EQ(sim.EventKinds(), (std::vector<Kind>{Kind::kDirect, Kind::kDerp}));
  EXPECT_EQ(sim.events.back().first, milliseconds(6520)) << "the fall back is reported the moment trust ends";
  // Untrusted: both copies, and discovery resumes.
  size_t before = sim.pings.size();
  // The old address is still tried, but DERP carries a copy as well, so the packet does not depend
  // on a path that may be dead.
  EXPECT_EQ(sim.Send(), (Route{kPublic, true}));
  EXPECT_GT(sim.pings.size(), before);
}

// Trust of 6.5 s spans two heartbeat intervals of 3 s, so with pongs coming back it is renewed
// well before it ends.
TEST(DiscoPeerPathTest, HeartbeatsKeepAFlowingPathTrustedAndStopAfter45SecondsIdle) {
  PathSim sim;
  sim.reachable[kPublic] = milliseconds(40);
  sim.Send();
  sim.Stream(seconds(30), milliseconds(500));
  EXPECT_EQ(sim.EventKinds(), std::vector<Kind>{Kind::kDirect}) << "never fell back while pongs came";
  EXPECT_EQ(sim.Send(), (Route{kPublic, false}));
  // Heartbeat pings: every 3 s to the path.
  size_t hb = sim.PingsTo(kPublic, seconds(1));
  // From 1 s to 30 s there is room for 9 or 10 heartbeats at 3 s each; the bounds leave one to
  // spare. Starting at 1 s leaves out the discovery ping of the first send.
  EXPECT_GE(hb, 9u);
  EXPECT_LE(hb, 11u);

  // Idle from here: heartbeats continue for 45 s after the last send, then stop.
  Duration last_send = sim.since_start();
  sim.Advance(seconds(120));
  Duration last_ping = sim.pings.back().first;
  EXPECT_LE(last_ping - last_send, seconds(45));
  // With 3 s between heartbeats, the last one falls within the final 3 s before the 45 s mark,
  // thus after 42 s.
  EXPECT_GT(last_ping - last_send, seconds(42));
  EXPECT_EQ(sim.EventKinds(), (std::vector<Kind>{Kind::kDirect, Kind::kDerp})) << "trust lapses once idle";
  EXPECT_FALSE(sim.path().NextWakeup().has_value()) << "nothing left to do while idle";
  // The next packet finds the path untrusted: both copies, and heartbeats restart.
  EXPECT_EQ(sim.Send(), (Route{kPublic, true}));
  EXPECT_TRUE(sim.path().NextWakeup().has_value());
}

// Traffic flows throughout, so the fall back comes from missing pongs and not from idleness. It
// has two stages: first trust ends and DERP gets a copy, then a ping that times out removes the
// direct address altogether.
TEST(DiscoPeerPathTest, FallsBackToDerpWhenThePathStopsAnsweringAndComesBack) {
  PathSim sim;
  sim.reachable[kPublic] = milliseconds(10);
  sim.Send();
  sim.Stream(seconds(10), milliseconds(100));
  ASSERT_EQ(sim.EventKinds(), std::vector<Kind>{Kind::kDirect});
  Duration cut = sim.since_start();
  sim.reachable.clear();
  sim.Stream(seconds(15), milliseconds(100));
  ASSERT_GE(sim.EventKinds().size(), 2u);
  EXPECT_EQ(sim.EventKinds()[1], Kind::kDerp);
  Duration fallback = sim.events[1].first;
  EXPECT_LE(fallback - cut, milliseconds(6500)) << "at the latest trust after the last pong";
  EXPECT_FALSE(sim.path().best().has_value()) << "a timed-out ping to the untrusted path drops it";
  EXPECT_EQ(sim.Send(), (Route{std::nullopt, true}));
  // The path answers again: the next round of pings upgrades.
  sim.reachable[kPublic] = milliseconds(10);
  Duration back = sim.since_start();
  sim.Stream(seconds(10), milliseconds(100));
  ASSERT_EQ(sim.EventKinds(), (std::vector<Kind>{Kind::kDirect, Kind::kDerp, Kind::kDirect}));
  // Searches from the back, because the first kDirect event belongs to the original path and not
  // to the return.
  auto upgrade = std::find_if(sim.events.rbegin(), sim.events.rend(),
                              [](const auto& e) { return e.second.kind == Kind::kDirect; });
  // Discovery is driven by sends, so up to one 100 ms packet interval is added to the 5 s between
  // pings.
  EXPECT_LE(upgrade->first - back, seconds(5) + milliseconds(100)) << "within one ping interval";
}

// kOther does not answer, so pings to it come from discovery rounds and not from heartbeats. At 20
// ms a new round is due 60 s after the first one; at 2 ms the path is fast enough to be left
// alone.
TEST(DiscoPeerPathTest, LooksForABetterPathEverySixtySecondsUnlessFastEnough) {
  for (auto [rtt, expect_upgrade_pings] : {std::pair{milliseconds(20), true}, std::pair{milliseconds(2), false}}) {
    PathSim sim({kPublic, kOther});
    sim.reachable[kPublic] = rtt;
    sim.Send();
    sim.Stream(seconds(30), seconds(1));
    size_t other_before = sim.PingsTo(kOther);
    size_t cmm_before = sim.call_me_maybes.size();
    // Runs from 30 s to 65 s, across the 60 s mark, with a packet each second to set off the
    // round.
    sim.Stream(seconds(35), seconds(1));  // past 60 s since the first full ping
    EXPECT_EQ(sim.PingsTo(kOther) > other_before, expect_upgrade_pings) << "rtt " << rtt.count();
    EXPECT_EQ(sim.call_me_maybes.size() > cmm_before, expect_upgrade_pings) << "rtt " << rtt.count();
    EXPECT_EQ(sim.EventKinds(), std::vector<Kind>{Kind::kDirect});
  }
}

// The public pong comes first, at 10 ms, and is used at once; the private one follows at 11 ms and
// replaces it. Each switch is reported as its own kDirect event.
TEST(DiscoPeerPathTest, BetterPathReplacesTheCurrentOne) {
  PathSim sim;
  sim.reachable[kPublic] = milliseconds(10);
  sim.reachable[kLan] = milliseconds(11);  // private: +20 beats 10% slower
  sim.Send();
  sim.Advance(milliseconds(50));
  ASSERT_EQ(sim.EventKinds(), (std::vector<Kind>{Kind::kDirect, Kind::kDirect}));
  EXPECT_EQ(sim.events[0].second.addr, kPublic);
  EXPECT_EQ(sim.events[1].second.addr, kLan);
  EXPECT_EQ(sim.events[1].second.rtt, milliseconds(11));
  EXPECT_EQ(sim.path().best(), kLan);
}

// The result says whether a should replace b, so false means that b stays. Speed counts as the
// percentage saved of the slower time: at 12 against 10 ms the public address gains about 17, less
// than the private bonus of 20; at 13 against 10 ms it gains 23 and wins.
TEST(DiscoPeerPathTest, BetterPathScoring) {
  struct Case {
    const char* a;
    int a_ms;
    const char* b;
    int b_ms;
    bool a_wins;
  } cases[] = {
      {"198.18.0.1:1", 10, "198.18.0.2:1", 20, true},    // 50% faster
      {"198.18.0.1:1", 99, "198.18.0.2:1", 100, false},  // 1%: hysteresis
      {"198.18.0.1:1", 98, "198.18.0.2:1", 100, true},
      {"10.0.0.1:1", 12, "198.18.0.2:1", 10, true},  // private beats public unless 20% slower
      {"10.0.0.1:1", 13, "198.18.0.2:1", 10, false},
      {"192.168.1.1:1", 10, "172.16.0.1:1", 10, false},   // both private, same speed
      {"[2001:db8::1]:1", 10, "198.18.0.2:1", 10, true},  // IPv6 bonus on a tie
      {"127.0.0.1:1", 50, "10.0.0.1:1", 10, false},       // loopback +50 vs 80% faster +20
      {"169.254.1.1:1", 10, "10.0.0.1:1", 10, true},
      {"198.18.0.1:1", 10, "198.18.0.1:1", 1, false},  // the same address never replaces itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BetterPath(Ep(c.a), milliseconds(c.a_ms), Ep(c.b), milliseconds(c.b_ms)), c.a_wins)
        << c.a << " " << c.a_ms << " ms vs " << c.b << " " << c.b_ms << " ms";
  }
}

// A CallMeMaybe from the peer overrides the 5 s limit, for the netmap's endpoints as well as the
// listed ones. It sends none in return, which would only prompt the other side again.
TEST(DiscoPeerPathTest, CallMeMaybePingsListedEndpointsAtOnceWithoutAskingBack) {
  PathSim sim({kLan});
  sim.Send();  // pings kLan, asks for a CallMeMaybe
  ASSERT_EQ(sim.call_me_maybes.size(), 1u);
  sim.Advance(milliseconds(200));
  sim.CallMeMaybe({kPublic, Ep("[fe80::1]:41641")});
  EXPECT_EQ(sim.PingsTo(kLan), 2u) << "pinged again although 5 s have not passed";
  EXPECT_EQ(sim.PingsTo(kPublic), 1u);
  EXPECT_EQ(sim.PingsTo(Ep("[fe80::1]:41641")), 0u) << "link-local endpoints are skipped";
  EXPECT_EQ(sim.call_me_maybes.size(), 1u);
  EXPECT_EQ(sim.path().candidate_count(), 2u);
  // The next CallMeMaybe replaces the endpoints of the last one, not the netmap's.
  sim.CallMeMaybe({kOther});
  // The two are kLan from the netmap and kOther from the latest list; kPublic came with the
  // earlier list and is gone.
  EXPECT_EQ(sim.path().candidate_count(), 2u);
  EXPECT_EQ(sim.PingsTo(kOther), 1u);
  EXPECT_EQ(sim.PingsTo(kLan), 3u);
  // Longer than the 5 s limit, so the next send pings each endpoint that is still a candidate, and
  // the counts show which ones are.
  sim.Advance(seconds(6));
  sim.Send();
  EXPECT_EQ(sim.PingsTo(kPublic), 1u) << "no longer a candidate";
  EXPECT_GE(sim.PingsTo(kOther), 2u);
}

// The netmap gives no endpoints here, so the address is known only from the pings that came from
// it. Whether a ping is answered and whether it is pinged back are separate questions: new
// transactions get an answer, a ping back is limited.
TEST(DiscoPeerPathTest, PingSourcesBecomeCandidatesForAWhile) {
  PathSim sim(std::vector<AddrPort>{});
  const AddrPort seen = Ep("198.18.2.2:61000");  // the peer's NAT mapping toward us
  sim.reachable[seen] = milliseconds(5);
  EXPECT_TRUE(sim.PingUdp(seen, TxId{1}));
  EXPECT_FALSE(sim.PingUdp(seen, TxId{1})) << "a repeat is not answered twice";
  EXPECT_TRUE(sim.PingUdp(seen, TxId{2}));
  EXPECT_EQ(sim.PingsTo(seen), 1u) << "pinged back at once, and only once";
  sim.Advance(milliseconds(5));
  EXPECT_EQ(sim.path().best(), seen);
  EXPECT_TRUE(sim.PingUdp(seen, TxId{3}));
  EXPECT_EQ(sim.PingsTo(seen), 1u) << "no ping back while the path is trusted";
  // Nothing was sent in this simulation, so no heartbeats renewed the trust of 6.5 s, and the 5 s
  // between pings have passed as well.
  sim.Advance(seconds(7));
  EXPECT_TRUE(sim.PingUdp(seen, TxId{4}));
  EXPECT_EQ(sim.PingsTo(seen), 2u) << "pinged back again once trust lapsed";

  PathSim quiet(std::vector<AddrPort>{});
  quiet.PingUdp(seen, TxId{1});
  EXPECT_EQ(quiet.PingsTo(seen), 1u);
  quiet.PingUdp(seen, TxId{2});
  quiet.Advance(seconds(4));
  quiet.PingUdp(seen, TxId{3});
  EXPECT_EQ(quiet.PingsTo(seen), 1u) << "at most one ping back per ping interval";
  // The last ping came at 4 s, so at 50 s it is 46 s old and past the 45 s limit. The send then
  // finds no candidate left to ping.
  quiet.Advance(seconds(46));
  quiet.Send();
  EXPECT_EQ(quiet.PingsTo(seen), 1u) << "forgotten 45 s after its last ping";
  EXPECT_EQ(quiet.path().candidate_count(), 0u);
}

// Both halves use their own Actions, so the single kDerp event can be checked apart from what the
// simulation has recorded.
TEST(DiscoPeerPathTest, NewDiscoKeyOrBadEndpointForgetsThePath) {
  PathSim sim;
  sim.reachable[kPublic] = milliseconds(10);
  sim.Send();
  sim.Advance(milliseconds(10));
  ASSERT_EQ(sim.path().best(), kPublic);
  Actions a;
  sim.path().SetDiscoKey(Key(8), sim.now(), a);  // the peer restarted
  EXPECT_EQ(a.events, (std::vector<PathEvent>{{Kind::kDerp, {}, {}}}));
  EXPECT_FALSE(sim.path().best().has_value());
  EXPECT_EQ(sim.path().candidate_count(), 2u) << "netmap endpoints stay";

  // Only 10 ms have passed since the first pings, yet the endpoints are pinged again: the new
  // disco key also clears the 5 s limit.
  sim.Send();
  sim.Advance(milliseconds(10));
  ASSERT_EQ(sim.path().best(), kPublic);
  Actions b;
  sim.path().NoteBadEndpoint(kPublic, sim.now(), b);
  EXPECT_EQ(b.events, (std::vector<PathEvent>{{Kind::kDerp, {}, {}}}));
  // No direct address is left after the endpoint was reported bad, so the packet goes over DERP
  // alone.
  EXPECT_EQ(sim.Send(), (Route{std::nullopt, true}));
}

// The path is in use and still trusted when its endpoint leaves the netmap; the removal counts for
// more than the trust, and the fall back is reported at once.
TEST(DiscoPeerPathTest, NetmapEndpointRemovalDropsThePathOnIt) {
  PathSim sim;
  sim.reachable[kPublic] = milliseconds(10);
  sim.Send();
  sim.Advance(milliseconds(10));
  Actions a;
  sim.path().SetEndpoints({kLan}, sim.now(), a);
  EXPECT_EQ(a.events, (std::vector<PathEvent>{{Kind::kDerp, {}, {}}}));
  EXPECT_EQ(sim.path().candidate_count(), 1u);
}

// The last argument is the home region and appears only in the DERP text. Round trips are printed
// in milliseconds with one decimal, so 400 microseconds read as 0.4 ms.
TEST(DiscoPathLogTest, DescribesPathChangesAsTheDebugLogShowsThem) {
  using std::chrono::microseconds;
  EXPECT_EQ(DescribePathEvent("100.64.0.2", {Kind::kDirect, Ep("10.1.0.2:41641"), microseconds(400)}, 2),
            "path to 100.64.0.2 now direct 10.1.0.2:41641, rtt 0.4 ms");
  EXPECT_EQ(DescribePathEvent("100.64.0.2", {Kind::kDirect, Ep("[fd00::2]:41641"), milliseconds(23)}, 2),
            "path to 100.64.0.2 now direct [fd00::2]:41641, rtt 23.0 ms");
  EXPECT_EQ(DescribePathEvent("100.64.0.2", {Kind::kDerp, {}, {}}, 2), "path to 100.64.0.2 now DERP region 2");
  EXPECT_EQ(DescribePathEvent("100.64.0.2", {Kind::kPingTimedOut, Ep("198.18.2.2:41641"), {}}, 2),
            "path to 100.64.0.2: ping to 198.18.2.2:41641 timed out");
}

}  // namespace
}  // namespace kiv::mesh::disco
