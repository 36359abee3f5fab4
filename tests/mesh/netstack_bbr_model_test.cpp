// The TCP sender's congestion controller (BbrModel) on a simulated path with
// a fake clock: a bottleneck of a given rate and queue, a base RTT, losses
// chosen by packet number.
#include "mesh/netstack/bbr_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace kiv::mesh::netstack {
namespace {

using namespace std::chrono_literals;
using Clock = BbrModel::Clock;
using Phase = BbrModel::Phase;

constexpr uint32_t kMss = 1200;
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A sender driven by the model over one bottleneck: packets leave as the
// pacing rate and window allow, queue at the bottleneck (dropped beyond
// queue_packets or when drop(n) says so), and are acked RTT later. A lost
// packet is detected one RTT after it was sent and retransmitted then,
// through the same bottleneck, as SACK recovery would; with pace_repairs the
// retransmissions wait for the sender's pacing instead, ahead of new data,
// as they do in the netstack (whose pacer spaces every data segment).
class Path {
 public:
  Path(double rate, Clock::duration rtt, size_t queue_packets = 100000)
      : rate_(rate), rtt_(rtt), queue_packets_(queue_packets), model_(kMss, 10 * kMss) {}

  std::function<bool(uint64_t)> drop = [](uint64_t) { return false; };
  bool pace_repairs = false;
  // Called after every ACK the model processed.
  std::function<void(const BbrModel&, Clock::time_point)> on_ack;

  void set_rate(double rate) { rate_ = rate; }
  // From now on the application writes rate bytes a second (0: it always
  // has data); the sender marks itself idle (BbrAppLimited) when it has
  // nothing to send and the window has room.
  void set_app_rate(double rate) {
    app_rate_ = rate;
    app_base_ = sent_;
    app_since_ = now_;
  }
  // The application runs dry for a moment this often (and writes again at
  // once), and the sender finds itself idle then.
  Clock::duration idle_every{0};
  BbrModel& model() { return model_; }
  Clock::time_point now() const { return now_; }
  uint64_t delivered() const { return delivered_; }
  uint64_t lost() const { return lost_; }

  // Runs for d of simulated time.
  void Run(Clock::duration d) {
    const auto until = now_ + d;
    while (now_ < until) {
      Send();
      Clock::time_point next = until;
      if (!events_.empty()) next = std::min(next, events_.begin()->first);
      if (repairs_ > 0 || sent_ - delivered_ < model_.cwnd()) {
        next = std::min(next, std::max({next_send_, now_ + 1us, AppReady()}));
      }
      now_ = std::max(next, now_ + 1us);
      Deliver();
    }
  }

  // An event for the model: what is on the wire now.
  BbrAck Ack() const { return BbrAck{now_, sent_, delivered_, lost_, repairs_ * kMss, false}; }

 private:
  struct Event {
    enum Kind { kAck, kLossDetected, kRepair } kind;
    Clock::time_point sent_at;
  };

  // When the application has the next segment written.
  Clock::time_point AppReady() const {
    if (app_rate_ <= 0 || app_base_ + AppWritten(now_) >= sent_ + kMss) return now_;
    const double wait = static_cast<double>(sent_ + kMss - app_base_) / app_rate_ - Seconds(now_ - app_since_);
    return now_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  }
  uint64_t AppWritten(Clock::time_point t) const { return static_cast<uint64_t>(app_rate_ * Seconds(t - app_since_)); }
  bool WindowHasRoom() const { return repairs_ == 0 && sent_ - delivered_ + kMss < model_.cwnd(); }

  void Send() {
    if (idle_every > Clock::duration::zero() && now_ >= next_idle_) {
      next_idle_ = now_ + idle_every;
      app_limited_.OnIdle(sent_);
    }
    while (now_ >= next_send_ && repairs_ > 0) {
      --repairs_;
      Transmit(false, Event::kRepair);
      Paced();
    }
    while (now_ >= next_send_ && sent_ - delivered_ + kMss <= model_.cwnd()) {
      if (AppReady() > now_) break;
      const uint64_t n = packets_++;
      sent_ += kMss;
      Transmit(drop(n), Event::kAck);
      Paced();
    }
    if (AppReady() > now_ && WindowHasRoom()) app_limited_.OnIdle(sent_);
  }

  void Paced() {
    const double rate = model_.pacing_rate();
    next_send_ = rate > 0
                     ? now_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMss / rate))
                     : now_;
  }

  // One packet onto the bottleneck: serialised at rate_, queued behind what
  // is waiting, dropped when the queue is full or `lose`.
  void Transmit(bool lose, Event::Kind kind) {
    const auto serialise = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMss / rate_));
    const auto start = std::max(now_ + rtt_ / 2, link_free_);
    const auto queued = static_cast<size_t>((start - (now_ + rtt_ / 2)) / serialise);
    if (lose || queued >= queue_packets_) {
      events_.emplace(now_ + rtt_, Event{Event::kLossDetected, now_});
      return;
    }
    link_free_ = start + serialise;
    events_.emplace(link_free_ + rtt_ / 2, Event{kind, now_});
  }

  void Deliver() {
    while (!events_.empty() && events_.begin()->first <= now_) {
      const Event e = events_.begin()->second;
      events_.erase(events_.begin());
      if (e.kind == Event::kLossDetected) {
        lost_ += kMss;
        if (pace_repairs) {
          ++repairs_;
        } else {
          Transmit(false, Event::kRepair);
        }
        continue;
      }
      delivered_ += kMss;
      if (e.kind == Event::kAck) model_.OnRttSample(now_ - e.sent_at, now_);
      BbrAck ack = Ack();
      ack.app_limited = app_limited_.OnAck(delivered_, sent_);
      model_.OnAck(ack);
      if (on_ack) on_ack(model_, now_);
    }
  }

  double rate_;
  Clock::duration rtt_;
  size_t queue_packets_;
  BbrModel model_;
  Clock::time_point now_ = kT0;
  Clock::time_point next_send_ = kT0;
  Clock::time_point link_free_ = kT0;
  uint64_t packets_ = 0, sent_ = 0, delivered_ = 0, lost_ = 0;
  uint64_t repairs_ = 0;  // lost packets waiting for their pacing slot
  double app_rate_ = 0;
  uint64_t app_base_ = 0;  // sent when app_rate_ was set
  Clock::time_point app_since_{};
  Clock::time_point next_idle_ = kT0;
  BbrAppLimited app_limited_;
  std::multimap<Clock::time_point, Event> events_;
};

struct PathCase {
  const char* name;
  double rate;  // bytes a second
  Clock::duration rtt;
};
const PathCase kPaths[] = {{"10 MB/s, 10 ms", 10e6, 10ms}, {"20 MB/s, 40 ms", 20e6, 40ms}, {"5 MB/s, 120 ms", 5e6, 120ms}};

TEST(BbrModel, EstimatesBandwidthAndMinRttAndMovesThroughStartupAndDrain) {
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.name);
    Path path(c.rate, c.rtt);
    std::vector<Phase> phases;
    path.on_ack = [&](const BbrModel& m, Clock::time_point) {
      if (phases.empty() || phases.back() != m.phase()) phases.push_back(m.phase());
    };
    path.Run(3s);
    const BbrModel& m = path.model();
    ASSERT_TRUE(m.min_rtt());
    EXPECT_NEAR(Seconds(*m.min_rtt()), Seconds(c.rtt), Seconds(c.rtt) * 0.05);
    EXPECT_NEAR(m.bandwidth(), c.rate, c.rate * 0.1);
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases[0], Phase::kStartup);
    EXPECT_EQ(phases[1], Phase::kDrain);
    EXPECT_EQ(phases[2], Phase::kProbeBw);
    EXPECT_TRUE(m.filled_pipe());
    // The window stays near twice the bandwidth-delay product.
    const double bdp = c.rate * Seconds(c.rtt);
    EXPECT_LE(m.cwnd(), 2.1 * bdp + 4 * kMss);
    EXPECT_GE(m.cwnd(), 1.5 * bdp);
    // Most of the run went at the path's rate (slow start included).
    EXPECT_GT(static_cast<double>(path.delivered()), 0.7 * c.rate * 3);
  }
}

TEST(BbrModel, BandwidthEstimateForgetsAFasterPathAfterItsWindow) {
  Path path(20e6, 20ms);
  path.Run(2s);
  EXPECT_NEAR(path.model().bandwidth(), 20e6, 2e6);
  path.set_rate(5e6);
  // A few rounds later the old samples still count (windowed maximum) ...
  path.Run(60ms);
  EXPECT_GT(path.model().bandwidth(), 15e6);
  // ... after the window of ten rounds (longer now: the queue built up at
  // the old rate lengthens them) they do not.
  path.Run(3s);
  EXPECT_LT(path.model().bandwidth(), 5e6 * 1.3);
  EXPECT_GT(path.model().bandwidth(), 5e6 * 0.8);
}

TEST(BbrModel, ProbeRttEveryTenSecondsHoldsFourSegmentsThenRestoresTheWindow) {
  Path path(10e6, 30ms);
  bool in_probe = false;
  int probes = 0;
  Clock::time_point entered{};
  uint32_t cwnd_before = 0, last_cwnd = 0;
  std::vector<Clock::duration> lengths;
  std::vector<uint32_t> restored;
  path.on_ack = [&](const BbrModel& m, Clock::time_point now) {
    if (m.phase() == Phase::kProbeRtt) {
      if (!in_probe) {
        in_probe = true;
        ++probes;
        entered = now;
        cwnd_before = last_cwnd;
      }
      EXPECT_LE(m.cwnd(), 4 * kMss);
    } else if (in_probe) {
      in_probe = false;
      lengths.push_back(now - entered);
      restored.push_back(m.cwnd());
      EXPECT_EQ(m.phase(), Phase::kProbeBw);
      EXPECT_GE(m.cwnd(), cwnd_before);
    }
    last_cwnd = m.cwnd();
  };
  path.Run(9s);
  EXPECT_EQ(probes, 0);
  path.Run(3s);
  EXPECT_EQ(probes, 1);
  ASSERT_EQ(lengths.size(), 1u);
  EXPECT_GE(lengths[0], 200ms);
  EXPECT_LT(lengths[0], 400ms);
  // The minimum is confirmed, not forgotten.
  ASSERT_TRUE(path.model().min_rtt());
  EXPECT_NEAR(Seconds(*path.model().min_rtt()), 0.030, 0.002);
}

TEST(BbrModel, MinRttTakesLowerSamplesAtOnceAndHigherOnesOnlyAfterItsWindow) {
  BbrModel m(kMss, 10 * kMss);
  m.OnRttSample(50ms, kT0);
  m.OnRttSample(80ms, kT0 + 1s);
  EXPECT_EQ(*m.min_rtt(), 50ms);
  m.OnRttSample(40ms, kT0 + 2s);
  EXPECT_EQ(*m.min_rtt(), 40ms);
  m.OnRttSample(90ms, kT0 + 11s);  // 9 s after the last minimum: still valid
  EXPECT_EQ(*m.min_rtt(), 40ms);
  m.OnRttSample(90ms, kT0 + 12500ms);  // expired: taken, and ProbeRTT is due
  EXPECT_EQ(*m.min_rtt(), 90ms);
  m.OnAck(BbrAck{kT0 + 12500ms, 100 * kMss, 50 * kMss, 0, 0, false});
  EXPECT_EQ(m.phase(), Phase::kProbeRtt);
}

// Isolated random losses leave the rate and the window alone; a loss-based
// sender would cut its window at each.
TEST(BbrModel, RandomLossDoesNotCollapseTheRate) {
  struct Case {
    const char* name;
    double loss;
  };
  for (Case c : {Case{"one loss", -1}, Case{"0.1 %", 0.001}, Case{"1 %", 0.01}}) {
    SCOPED_TRACE(c.name);
    Path path(20e6, 40ms);
    std::mt19937_64 rng(7);
    std::bernoulli_distribution lose(std::max(c.loss, 0.0));
    const uint64_t single = 4000;  // well into ProbeBW
    path.drop = [&](uint64_t n) { return c.loss < 0 ? n == single : lose(rng); };
    path.Run(2s);
    const uint64_t d0 = path.delivered();
    const uint32_t cwnd0 = path.model().cwnd();
    uint32_t min_cwnd = cwnd0;
    path.on_ack = [&](const BbrModel& m, Clock::time_point) { min_cwnd = std::min(min_cwnd, m.cwnd()); };
    path.Run(3s);
    EXPECT_GT(path.lost(), 0u);
    // The window never fell below what ProbeBW's own cycle keeps.
    EXPECT_GE(min_cwnd, cwnd0 * 0.8);
    EXPECT_GT(static_cast<double>(path.delivered() - d0), 0.85 * 20e6 * 3);
    EXPECT_NEAR(path.model().bandwidth(), 20e6, 2.5e6);
  }
}

// Startup into a short queue loses much of a round: that ends Startup at the
// path's rate rather than after three more rounds at 2.9 times it; a path
// that slows down (losing most of what is sent) brings the estimate down
// round by round, not only after the ten-round window.
TEST(BbrModel, HeavyLossEndsStartupAndResetsTheBandwidthEstimate) {
  {
    Path path(10e6, 40ms, 20);
    uint64_t lost_at_fill = 0;
    path.on_ack = [&](const BbrModel& m, Clock::time_point) {
      if (m.filled_pipe() && lost_at_fill == 0) lost_at_fill = path.lost() + 1;
    };
    path.Run(3s);
    EXPECT_TRUE(path.model().filled_pipe());
    EXPECT_NEAR(path.model().bandwidth(), 10e6, 1.5e6);
    // Startup ended within the round that overflowed the queue (less than
    // a BDP lost by then), and ProbeBW's probing loses little after.
    EXPECT_GT(lost_at_fill, 0u);
    EXPECT_LT(lost_at_fill, 10e6 * 0.040);
    EXPECT_LT(path.lost(), path.delivered() / 10);
  }
  {
    Path path(20e6, 20ms, 20);
    path.Run(2s);
    ASSERT_NEAR(path.model().bandwidth(), 20e6, 3e6);
    path.set_rate(4e6);
    // The filter alone would keep the old estimate for ten rounds, each
    // stretched by the recovery of its losses: 600 ms or more.
    path.Run(500ms);
    EXPECT_LT(path.model().bandwidth(), 20e6 * 0.6);
    EXPECT_GE(path.model().bandwidth(), 4e6);
  }
}

// Startup overflowing a short queue (the peer's socket) loses a few hundred
// segments in a round, repaired through the sender's pacer. Lost data
// waiting to go again is not in flight: Drain ends once the rest fits the
// BDP, not after the repairs trickled out at Drain's third of the rate;
// and the repair of the overshoot, spread over the rounds after Startup,
// is no heavy loss of theirs that would cut the estimate by 30 %.
TEST(BbrModel, StartupOvershootIsRepairedAtThePathsRateKeepingTheEstimate) {
  for (const auto& c : {PathCase{"20 MB/s, 40 ms", 20e6, 40ms}, PathCase{"30 MB/s, 40 ms", 30e6, 40ms},
                        PathCase{"10 MB/s, 120 ms", 10e6, 120ms}}) {
    SCOPED_TRACE(c.name);
    Path path(c.rate, c.rtt, 90);
    path.pace_repairs = true;
    std::optional<Clock::time_point> drain_at, probe_bw_at;
    double lowest_bw = 1e12;
    path.on_ack = [&](const BbrModel& m, Clock::time_point now) {
      if (m.phase() == Phase::kDrain && !drain_at) drain_at = now;
      if (m.phase() == Phase::kProbeBw && !probe_bw_at) probe_bw_at = now;
      if (probe_bw_at && now - *probe_bw_at < 1s) lowest_bw = std::min(lowest_bw, m.bandwidth());
    };
    path.Run(3s);
    ASSERT_TRUE(drain_at && probe_bw_at);
    // The overshoot did lose a good part of a window.
    EXPECT_GT(path.lost(), 1000 * kMss);
    // Queued repairs counted in flight keep Drain for 1.4-1.6 round trips.
    EXPECT_LT(*probe_bw_at - *drain_at, c.rtt);
    EXPECT_GT(lowest_bw, 0.85 * c.rate);
  }
}

// A host-local peer: a BDP of a segment or two (2 x BDP + 3 segments would
// be under ten) still leaves room for SACK recovery to see a loss.
TEST(BbrModel, ATinyBdpKeepsAFirstWindow) {
  Path path(2e6, 200us);
  path.Run(1s);
  ASSERT_TRUE(path.model().filled_pipe());
  EXPECT_LT(path.model().bandwidth() * Seconds(*path.model().min_rtt()), 3 * kMss);
  EXPECT_GE(path.model().cwnd(), 10 * kMss);
}

TEST(BbrModel, RetransmissionTimeoutRestartsTheWindowFromOneSegmentKeepingTheModel) {
  Path path(10e6, 40ms);
  path.Run(2s);
  BbrModel& m = path.model();
  const double bw = m.bandwidth();
  const auto rtt = *m.min_rtt();
  const double rate = m.pacing_rate();
  ASSERT_GT(m.cwnd(), 100 * kMss);
  BbrAck ack = path.Ack();
  m.OnRetransmissionTimeout(ack);
  EXPECT_EQ(m.cwnd(), kMss);
  EXPECT_EQ(m.bandwidth(), bw);
  EXPECT_EQ(*m.min_rtt(), rtt);
  EXPECT_EQ(m.pacing_rate(), rate);
  // Regrowth by what is delivered, from the four-segment floor.
  ack.now += 1ms;
  ack.delivered += 2 * kMss;
  m.OnAck(ack);
  EXPECT_EQ(m.cwnd(), 4 * kMss);
  ack.now += 1ms;
  ack.delivered += 8 * kMss;
  m.OnAck(ack);
  EXPECT_EQ(m.cwnd(), 12 * kMss);
}

// Linux's marking of application-limited samples: the data sent after the
// sender found itself idle, until the peer has what was in flight then.
TEST(BbrAppLimited, MarksTheDataSentAfterTheSenderWentIdleForARoundTrip) {
  struct Step {
    bool idle;  // OnIdle(a), else OnAck(a = delivered, b = sent)
    uint64_t a, b;
    bool marked;  // what OnAck returns
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"never idle", {{false, 100, 200, false}, {false, 300, 400, false}}},
      {"one idle spell",
       {{true, 100, 0, false},
        {false, 50, 150, false},    // sent before the sender went idle
        {false, 100, 200, false},   // still
        {false, 150, 250, true},    // passes the mark: sent after 100 until 250
        {false, 250, 300, true},    // the last of it
        {false, 260, 300, false}}}, // sent after the mark went
      {"idle again while marking moves the mark",
       {{true, 100, 0, false},
        {true, 300, 0, false},
        {false, 150, 350, true},   // 150 < 300: still marking
        {false, 320, 400, true},   // passes 300: marked up to 400
        {false, 400, 450, true},
        {false, 420, 500, false}}},
      {"two spells leave the data between them unmarked",
       {{true, 100, 0, false},
        {false, 150, 200, true},   // marked (100, 200]
        {true, 300, 0, false},     // marked from 300
        {false, 250, 350, false},  // between the spells
        {false, 320, 400, true},
        {false, 450, 500, false}}},
      {"idle with nothing in flight marks what is sent next",
       {{true, 100, 0, false}, {false, 100, 100, false}, {false, 150, 200, true}, {false, 250, 300, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BbrAppLimited marker;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& st = c.steps[i];
      if (st.idle) {
        marker.OnIdle(st.a);
        EXPECT_TRUE(marker.marking());
      } else {
        EXPECT_EQ(marker.OnAck(st.a, st.b), st.marked);
      }
    }
  }
}

// A bulk sender whose application runs dry for a moment every five base
// round trips: the data sent in the round trip after each such moment is
// marked, and with Startup's queue lengthening the round trip every round
// sees some of it delivered. A round is judged by the data that ends it, so
// the ones ending on unmarked data still show the pipe full and Startup
// ends within a few rounds more than for a sender that never runs dry.
TEST(BbrModel, StartupEndsThoughSomeSamplesOfEveryRoundAreApplicationLimited) {
  for (const auto& c : {PathCase{"20 MB/s, 40 ms", 20e6, 40ms}, PathCase{"10 MB/s, 10 ms", 10e6, 10ms}}) {
    SCOPED_TRACE(c.name);
    Path path(c.rate, c.rtt);
    path.idle_every = 5 * c.rtt;
    std::optional<uint64_t> left_startup;
    path.on_ack = [&](const BbrModel& m, Clock::time_point) {
      if (m.phase() != Phase::kStartup && !left_startup) left_startup = m.rounds();
    };
    path.Run(60 * c.rtt);
    ASSERT_TRUE(left_startup) << "still in Startup after " << path.model().rounds() << " rounds";
    EXPECT_LE(*left_startup, 20u);
    EXPECT_NEAR(path.model().bandwidth(), c.rate, 0.1 * c.rate);
  }
}

// An application sending a tenth of what the path takes: its rounds
// deliver little, and its samples are marked, so the estimate keeps the
// path's rate (a burst may use it) beyond the filter's ten rounds.
TEST(BbrModel, AnApplicationLimitedSendersLowSamplesKeepTheBandwidthEstimate) {
  Path path(10e6, 40ms);
  path.Run(2s);
  ASSERT_EQ(path.model().phase(), Phase::kProbeBw);
  ASSERT_NEAR(path.model().bandwidth(), 10e6, 1e6);
  path.set_app_rate(1e6);
  path.Run(1s);
  const uint64_t rounds = path.model().rounds();
  const uint64_t delivered = path.delivered();
  path.Run(3s);
  EXPECT_GT(path.model().rounds(), rounds + 30);
  // The application's rate, not the path's, was delivered ...
  EXPECT_NEAR(static_cast<double>(path.delivered() - delivered), 3e6, 0.1e6);
  // ... and the estimate is still the path's.
  EXPECT_GT(path.model().bandwidth(), 0.9 * 10e6);
}

}  // namespace
}  // namespace kiv::mesh::netstack
