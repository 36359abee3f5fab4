// What lwIP's TCP connections of this process did during a transfer: a
// thread samples every connection with data in flight or waiting (on the
// stack's loop thread, every N ms) and the loop thread's CPU and run
// queue time, and prints their spread at the end, with lwIP's loss-recovery
// counters when the build keeps them (-DKIV_LWIP_STATS=ON). For finding
// what limits a transfer; switched on by KIV_BENCH_TCP_TRACE=N (N: sampling interval in ms).
#pragma once

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kiv_lwip_stats.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "mesh/netstack/stack.h"

namespace kivbench {

// Turns a benchmark run into a printed report of what lwIP did meanwhile. Constructing the tracer
// takes a baseline of CPU time, run queue wait and counters, then starts a sampling thread.
// Stopping it joins that thread, reads the same figures again and prints the differences beside
// the spread of the samples. lwIP state is read through RunSync on the stack's loop thread, which
// also fills the sample vectors. Tracing is off when the variable is unset, empty or exactly "0".
inline bool TcpTraceWanted() {
  const char* v = std::getenv("KIV_BENCH_TCP_TRACE");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

class TcpTrace {
 public:
  explicit TcpTrace(std::string name) : name_(std::move(name)) {
    auto& loop = kiv::mesh::netstack::Stack::Get().loop();
    // gettid and the thread CPU clock describe whichever thread calls them, so they have to run on
    // the loop thread to measure it.
    loop.RunSync([&] {
      tid_ = ::syscall(SYS_gettid);
      cpu0_ = ThreadCpu();
      auto c = kiv_lwip_tcp_counters();
      rto0_ = c.rto_expiries;
      fr0_ = c.fast_retransmits;
      rr0_ = c.recovery_retransmits;
      kiv_lwip_tcp_segments(&sent0_, &recv0_);
    });
    // Reads the schedstat of tid_, so it must follow the RunSync that sets it.
    sched0_ = Sched();
    t0_ = Clock::now();
    thread_ = std::thread([this] { Sample(); });
  }
  ~TcpTrace() { Stop(); }

  void Stop() {
    // A second call, such as the destructor's after an explicit Stop, finds the thread already
    // joined and prints nothing.
    if (!thread_.joinable()) return;
    stop_ = true;
    // Once the sampler is joined nothing appends to the vectors, so they are read below without a
    // lock.
    thread_.join();
    double cpu = 0;
    struct kiv_lwip_tcp_counters c {};
    unsigned long long sent = 0, recv = 0;
    kiv::mesh::netstack::Stack::Get().loop().RunSync([&] {
      cpu = ThreadCpu();
      c = kiv_lwip_tcp_counters();
      kiv_lwip_tcp_segments(&sent, &recv);
    });
    const double wall = MsSince(t0_, Clock::now()) / 1000;
    const double waited = Sched() - sched0_;
    std::printf("   [%s] loop thread on a CPU %.0f%%, queued for one %.0f%%; lwIP segments out %llu in %llu; "
                "RTO %llu, fast retransmits %llu, recovery retransmits %llu\n",
                name_.c_str(), 100 * (cpu - cpu0_) / wall, 100 * waited / wall, sent - sent0_, recv - recv0_,
                c.rto_expiries - rto0_, c.fast_retransmits - fr0_, c.recovery_retransmits - rr0_);
    auto line = [&](const char* what, std::vector<double> v, double scale, const char* unit) {
      if (v.empty()) return;
      auto s = Summarize(std::move(v));
      std::printf("   [%s]   %-26s min %8.1f  median %8.1f  p90 %8.1f  max %8.1f %s (%zu samples)\n", name_.c_str(),
                  what, s.min / scale, s.median / scale, s.p90 / scale, s.max / scale, unit, s.n);
    };
    line("sender cwnd", cwnd_, 1024, "KiB");
    line("sender ssthresh", ssthresh_, 1024, "KiB");
    line("sender peer window", snd_wnd_, 1024, "KiB");
    line("sender in flight", flight_, 1024, "KiB");
    line("sender unsent", unsent_, 1024, "KiB");
    line("sender srtt (sa/8 ticks)", srtt_ms_, 1, "ms");
    line("receiver window left", rcv_wnd_, 1024, "KiB");
    std::fflush(stdout);
  }

 private:
  static double ThreadCpu() {
    timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // The second schedstat field is the time in nanoseconds the thread was runnable but waiting for
  // a CPU. An unreadable file gives 0.
  double Sched() const {
    std::ifstream f("/proc/self/task/" + std::to_string(tid_) + "/schedstat");
    double run_ns = 0, wait_ns = 0;
    f >> run_ns >> wait_ns;
    return wait_ns / 1e9;
  }

  void Sample() {
    auto& loop = kiv::mesh::netstack::Stack::Get().loop();
    while (!stop_) {
      loop.RunSync([&] {
        for (const tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
          if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != FIN_WAIT_1) continue;
          // Data unacknowledged or unsent makes the connection a sender, even if it also receives.
          // Otherwise a window below TCP_WND marks a receiver, and an idle connection adds no
          // sample.
          if (pcb->unacked != nullptr || pcb->unsent != nullptr) {
            cwnd_.push_back(pcb->cwnd);
            ssthresh_.push_back(pcb->ssthresh);
            snd_wnd_.push_back(pcb->snd_wnd);
            // Subtracting as 32-bit sequence numbers before the cast survives wrap-around: 0x100 -
            // 0xFFFFFF00 gives 512 bytes.
            flight_.push_back(static_cast<double>(pcb->snd_nxt - pcb->lastack));
            unsent_.push_back(static_cast<double>(pcb->snd_lbb - pcb->snd_nxt));
            // sa is eight times the smoothed round trip in slow-timer ticks of 2 *
            // TCP_TMR_INTERVAL. With an interval of 250 ms, sa = 12 is 1.5 ticks, or 750 ms.
            srtt_ms_.push_back(pcb->sa / 8.0 * 2 * TCP_TMR_INTERVAL);
          } else if (pcb->rcv_wnd < TCP_WND) {
            rcv_wnd_.push_back(pcb->rcv_wnd);
          }
        }
      });
      // Text without a leading number parses as 0, which is raised to 1 ms so the loop still
      // pauses.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, std::atoi(std::getenv("KIV_BENCH_TCP_TRACE")))));
    }
  }

  std::string name_;
  long tid_ = 0;
  double cpu0_ = 0, sched0_ = 0;
  unsigned long long rto0_ = 0, fr0_ = 0, rr0_ = 0, sent0_ = 0, recv0_ = 0;
  Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<double> cwnd_, ssthresh_, snd_wnd_, flight_, unsent_, srtt_ms_, rcv_wnd_;
};

}  // namespace kivbench
