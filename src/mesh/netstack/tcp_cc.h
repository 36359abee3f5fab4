// Congestion control of the stack's TCP senders: a BbrModel per connection
// (bbr_model.h) in place of lwIP's loss-based window. lwIP counts the bytes
// delivered and lost per connection and calls in after every ACK, at the
// start of fast recovery and at a retransmission timeout (our patch
// scripts/deps/lwip-patches/0002-tcp-congestion-control-hook.patch); the
// model's window then becomes lwIP's cwnd, and also its ssthresh, which
// bounds what loss recovery keeps in flight, so a random loss costs no
// window. The interface paces the connection at the model's rate and
// measures its RTT where packets really leave and arrive: lwIP's own
// estimate counts time queued in the pacer, and only in 10 ms ticks.
//
// All of it runs on the stack's loop thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "mesh/netstack/bbr_model.h"

struct tcp_pcb;

namespace kiv::mesh::netstack {

// Installs the controller for every connection of the stack (once, from
// the stack's start-up).
void InstallTcpCongestionControl();

// The connection's model, or null while it has none (no data sent yet).
const BbrModel* TcpCcModel(const tcp_pcb* pcb);

// A segment of the connection left the interface (after pacing): seq and
// length of its data.
void TcpCcOnSegmentSent(tcp_pcb* pcb, uint32_t seq, uint32_t len, std::chrono::steady_clock::time_point now);
// The application hands the connection new data (before lwIP takes it);
// host_queue_empty: nothing of this node waits in the interface's pacer.
// If the connection has run out of data to send while its window, the
// peer's window and its send buffer all have room and no lost data waits
// for a repair, the data sent from now on (for a round trip) is marked
// application-limited (BbrAppLimited).
void TcpCcOnWrite(tcp_pcb* pcb, bool host_queue_empty);
// The application's data waits for room in the send buffer (lwIP's send
// buffer is full or refused it): until the next write, the connection is
// not application-limited.
void TcpCcOnSendBufferFull(tcp_pcb* pcb);
// A segment of the connection arrived with this acknowledgment number
// (before lwIP processes it).
void TcpCcOnAckArrived(tcp_pcb* pcb, uint32_t ackno, std::chrono::steady_clock::time_point now);

}  // namespace kiv::mesh::netstack
