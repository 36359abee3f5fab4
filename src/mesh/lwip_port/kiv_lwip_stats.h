/* Loss-recovery counters of the lwIP build, kept only when it is built with
 * KIV_LWIP_STATS (benchmarks): lwIP itself counts segments in and out
 * (lwip_stats.tcp), but not how often its retransmission timer fired or
 * fast retransmit started. Read them on the stack's loop thread. */
#ifndef KIV_LWIP_STATS_H
#define KIV_LWIP_STATS_H

#ifdef __cplusplus
extern "C" {
#endif

struct kiv_lwip_tcp_counters {
  unsigned long long rto_expiries;     /* retransmission timer fired */
  unsigned long long fast_retransmits; /* fast recovery started (third duplicate ACK or SACKs) */
  unsigned long long recovery_retransmits; /* further segments retransmitted in fast recovery */
};

/* Non-zero when this build keeps the counters. */
int kiv_lwip_stats_enabled(void);
/* The counters since the process started (zeros when not kept). */
struct kiv_lwip_tcp_counters kiv_lwip_tcp_counters(void);
/* lwIP's own counters: TCP segments sent and received (zeros when not kept). */
void kiv_lwip_tcp_segments(unsigned long long* sent, unsigned long long* received);

/* lwIP's diagnostic output in the statistics build: counts the events
 * above by their message; prints it to stderr only with KIV_LWIP_TRACE set
 * in the environment. */
void kiv_lwip_diag(const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif /* KIV_LWIP_STATS_H */
