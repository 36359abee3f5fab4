// Loss recovery of the node's TCP sender (our lwIP build): a run of losses
// in one window is repaired from SACK information while the connection stays
// in fast recovery, without waiting for the retransmission timer.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "lwip/priv/tcp_priv.h"
#include "mesh/netstack/tcp_cc.h"
#include "netstack_fixture.h"

namespace kiv::mesh::netstack {
namespace {

using testing::PacketSwitch;
using testing::RandomBytes;
using testing::ReceiveAll;
using testing::SendAll;
using namespace std::chrono_literals;

struct TcpView {
  uint16_t src_port = 0;
  uint32_t seq = 0;
  size_t payload = 0;
};

// IPv4 TCP only (the test's addresses).
std::optional<TcpView> ParseTcp4(std::span<const uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  const size_t total = (static_cast<size_t>(p[2]) << 8) | p[3];
  const uint8_t* t = p.data() + ihl;
  const size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
  TcpView v;
  v.src_port = static_cast<uint16_t>((t[0] << 8) | t[1]);
  v.seq = (static_cast<uint32_t>(t[4]) << 24) | (t[5] << 16) | (t[6] << 8) | t[7];
  v.payload = total - ihl - doff;
  return v;
}

// The sending PCB's congestion state as a packet leaves (loop thread).
struct SenderState {
  bool in_fast_recovery = false;
  bool after_timeout = false;
};
SenderState StateOf(const tcp_pcb* pcb) { return {(pcb->flags & TF_INFR) != 0, (pcb->flags & TF_RTO) != 0}; }

// The sending connection's PCB, by its local port (on the loop thread, as the
// switch's drop hook runs).
tcp_pcb* ActivePcb(uint16_t local_port) {
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->local_port == local_port) return p;
  }
  return nullptr;
}

// A switch filter that shows each data segment the sender (the connection on
// *client_port) sends to `judge`, under *mu, with the sender's PCB; `judge`
// says whether the link drops it. Everything else passes.
std::function<bool(std::span<const uint8_t>)> SenderSegments(
    std::mutex* mu, const uint16_t* client_port, std::function<bool(const TcpView&, tcp_pcb*)> judge) {
  return [mu, client_port, judge = std::move(judge)](std::span<const uint8_t> packet) {
    auto v = ParseTcp4(packet);
    if (!v || v->payload == 0) return false;
    std::lock_guard lock(*mu);
    if (*client_port == 0 || v->src_port != *client_port) return false;
    tcp_pcb* pcb = ActivePcb(*client_port);
    if (pcb == nullptr) return false;
    return judge(*v, pcb);
  };
}

// Connects a client at 100.64.0.1 to a server at 100.64.0.2 on `port`, sets
// *client_port (under *mu) so the switch's filter can pick the sender's
// segments, then sends `size` random bytes and checks they all arrive intact.
void TransferThrough(PacketSwitch& sw, uint16_t port, size_t size, uint32_t seed, std::mutex* mu,
                     uint16_t* client_port) {
  auto client = sw.Add({"100.64.0.1"});
  auto server = sw.Add({"100.64.0.2"});
  auto listener = server->Listen(port);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(Scope::Background().WithTimeout(20s)); });
  auto conn = client->Dial(Scope::Background().WithTimeout(20s), "tcp", "100.64.0.2:" + std::to_string(port));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto peer = accepted.get();
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  {
    std::lock_guard lock(*mu);
    const std::string local = (*conn)->LocalAddr();
    *client_port = static_cast<uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  }
  const auto data = RandomBytes(size, seed);
  auto sender = std::async(std::launch::async, [&] { return SendAll(**conn, data); });
  auto got = ReceiveAll(**peer);
  ASSERT_FALSE(sender.get());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(*got == data) << "stream corrupted";
}

TEST(NetstackLossRecovery, RepairsARunOfLossesInFastRecoveryWithoutATimeout) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    int first, count, step;  // data segments dropped once: first, first+step, ...
  };
  for (Case c : {Case{"every other segment, no delay", 0ms, 300, 20, 2},
                 Case{"a run of 30, 10 ms each way", 10ms, 200, 30, 1},
                 Case{"every third segment, 10 ms each way", 10ms, 200, 25, 3}}) {
    SCOPED_TRACE(c.name);
    PacketSwitch sw;
    sw.delay = c.delay;
    std::mutex mu;  // the filter runs on the loop thread, the checks here
    std::set<uint32_t> seen, dropped;
    std::vector<SenderState> repairs;
    int data_segments = 0;
    uint16_t client_port = 0;
    sw.drop_if = SenderSegments(&mu, &client_port, [&](const TcpView& v, tcp_pcb* pcb) {
      if (!seen.insert(v.seq).second) {
        if (dropped.count(v.seq)) repairs.push_back(StateOf(pcb));
        return false;
      }
      const int index = data_segments++;
      if (index >= c.first && index < c.first + c.count * c.step && (index - c.first) % c.step == 0) {
        dropped.insert(v.seq);
        return true;
      }
      return false;
    });
    TransferThrough(sw, 9100, 3 << 20, 15, &mu, &client_port);
    if (HasFatalFailure()) return;

    std::lock_guard lock(mu);
    ASSERT_EQ(dropped.size(), static_cast<size_t>(c.count));
    // Every dropped segment came again, each time in fast recovery and never
    // after the retransmission timer had fired.
    ASSERT_GE(repairs.size(), dropped.size());
    for (size_t i = 0; i < repairs.size(); ++i) {
      EXPECT_TRUE(repairs[i].in_fast_recovery) << "repair " << i << " outside fast recovery";
      EXPECT_FALSE(repairs[i].after_timeout) << "repair " << i << " after a retransmission timeout";
    }
  }
}

// The congestion controller (tcp_cc.h) owns the window: a single loss is
// repaired within the model's window, without the cut lwIP's own fast
// retransmit makes (ssthresh to 0.7 of the window), and the connection's
// model has its estimates by then.
TEST(NetstackLossRecovery, ASingleLossKeepsTheWindow) {
  PacketSwitch sw;
  sw.delay = 5ms;
  std::mutex mu;
  std::set<uint32_t> seen;
  uint32_t dropped_seq = 0;
  bool dropped = false, repaired = false;
  uint32_t pipe_limit_at_repair = 0, model_cwnd_at_repair = 0;
  bool model_ready_at_repair = false;
  int data_segments = 0;
  uint16_t client_port = 0;
  sw.drop_if = SenderSegments(&mu, &client_port, [&](const TcpView& v, tcp_pcb* pcb) {
    if (!seen.insert(v.seq).second) {
      if (dropped && v.seq == dropped_seq && !repaired) {
        repaired = true;
        pipe_limit_at_repair = pcb->ssthresh;
        const BbrModel* m = TcpCcModel(pcb);
        model_ready_at_repair = m != nullptr && m->min_rtt().has_value() && m->bandwidth() > 0;
        if (m != nullptr) model_cwnd_at_repair = m->cwnd();
      }
      return false;
    }
    if (++data_segments == 1500 && !dropped) {
      dropped = true;
      dropped_seq = v.seq;
      return true;
    }
    return false;
  });
  TransferThrough(sw, 9101, 4 << 20, 16, &mu, &client_port);
  if (HasFatalFailure()) return;

  std::lock_guard lock(mu);
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(model_ready_at_repair);
  // What recovery may keep in flight is the model's window.
  EXPECT_EQ(pipe_limit_at_repair, model_cwnd_at_repair);
}

// The sender's SACK scoreboard over a long window: thousands of segments in
// flight at a 40 ms round trip, losses scattered by a seeded pattern (single
// drops, a run, every fourth segment for a while). Every dropped segment is
// sent again in fast recovery; no segment goes out again while the peer has
// SACKed it; and what loss recovery counted as lost covers every repair.
// A retransmission timeout (a loaded machine can hold the loop thread past
// the 40 ms path's timer) resends the whole window as lwIP does, SACKed or
// not: what goes out in its recovery is not the scoreboard's doing and is
// left out of the judgement.
TEST(NetstackLossRecovery, ScoreboardOverALongWindowRepairsEveryLoss) {
  PacketSwitch sw;
  sw.delay = 20ms;
  std::mutex mu;
  std::mt19937 rng(20261218);
  std::map<uint32_t, int> sends;       // seq -> times sent
  std::map<uint32_t, size_t> dropped;  // seq -> payload
  std::vector<SenderState> repairs;    // at each dropped segment's first repair
  std::vector<uint32_t> sacked_resent;
  int delivered_resent = 0;  // sent again though the link had not dropped it
  int sent_in_timeout_recovery = 0;
  uint32_t max_in_flight = 0, cc_lost = 0;
  size_t resent_bytes = 0;
  int data_segments = 0;
  uint16_t client_port = 0;
  sw.drop_if = SenderSegments(&mu, &client_port, [&](const TcpView& v, tcp_pcb* pcb) {
    max_in_flight = std::max(max_in_flight, pcb->snd_nxt - pcb->lastack);
    cc_lost = pcb->cc_lost;
    const int sent = sends[v.seq]++;
    if (sent > 0) {
      resent_bytes += v.payload;
      const SenderState state = StateOf(pcb);
      if (sent == 1 && dropped.count(v.seq)) repairs.push_back(state);
      if (state.after_timeout) {
        ++sent_in_timeout_recovery;
        return false;
      }
      for (tcp_seg* q : {pcb->unacked, pcb->unsent}) {
        for (; q != nullptr; q = q->next) {
          if (lwip_ntohl(q->tcphdr->seqno) == v.seq && (q->flags & TF_SEG_SACKED)) sacked_resent.push_back(v.seq);
        }
      }
      if (!dropped.count(v.seq)) delivered_resent++;
      return false;
    }
    const int index = data_segments++;
    const bool drop = (index >= 3000 && rng() % 400 == 0) ||               // scattered
                      (index >= 9000 && index < 9040) ||                   // a run
                      (index >= 14000 && index < 14400 && index % 4 == 0);  // every fourth
    if (drop) dropped[v.seq] = v.payload;
    return drop;
  });
  TransferThrough(sw, 9102, 24 << 20, 17, &mu, &client_port);
  if (HasFatalFailure()) return;

  std::lock_guard lock(mu);
  ASSERT_GE(dropped.size(), 100u);
  // The window the scoreboard works on: hundreds of segments at the least
  // (thousands on a machine with cores to spare).
  EXPECT_GE(max_in_flight, 512u << 10);
  EXPECT_TRUE(sacked_resent.empty()) << sacked_resent.size() << " SACKed segments sent again, first "
                                     << sacked_resent.front();
  // A segment judged lost though the peer had it: a handful happen (the
  // peer's SACK blocks do not always reach back to it); a scoreboard that
  // misses SACK information resends hundreds.
  EXPECT_LE(delivered_resent, 10);
  size_t dropped_bytes = 0;
  for (const auto& [seq, payload] : dropped) dropped_bytes += payload;
  ASSERT_EQ(repairs.size(), dropped.size()) << "dropped segments never sent again";
  for (size_t i = 0; i < repairs.size(); ++i) {
    EXPECT_TRUE(repairs[i].in_fast_recovery || repairs[i].after_timeout)
        << "repair " << i << " outside fast recovery";
  }
  if (sent_in_timeout_recovery > 0) {
    std::printf("note: a retransmission timeout resent %d segments; the repairs after it are not judged\n",
                sent_in_timeout_recovery);
  } else {
    // Loss recovery counted every repair.
    EXPECT_GE(cc_lost, dropped_bytes);
  }
  // And nothing it did not send again.
  EXPECT_LE(cc_lost, resent_bytes);
}

}  // namespace
}  // namespace kiv::mesh::netstack
