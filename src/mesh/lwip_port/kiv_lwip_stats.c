/* See kiv_lwip_stats.h. */
#include "kiv_lwip_stats.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwip/opt.h"
#include "lwip/stats.h"

#ifdef KIV_LWIP_STATS
/* Changed without a lock, which is why readers belong on the loop thread too. */
static struct kiv_lwip_tcp_counters counters;

void kiv_lwip_diag(const char* format, ...) {
  /* The only debug messages switched on (lwipopts.h) are TCP_RTO_DEBUG and
   * TCP_FR_DEBUG; of those, these two mark the events we count. */
  static const char rto[] = "tcp_slowtmr: rtime";
  static const char fast[] = "tcp_receive: dupacks";
  static const char recovery[] = "tcp_recovery: retransmit";
  /* -1 until the first message, then 0 or 1, so the environment is looked up once. */
  static int trace = -1;
  if (trace < 0) trace = getenv("KIV_LWIP_TRACE") != NULL;
  if (trace) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
  }
  /* The prefix is compared with the format string itself, before any values are filled in. sizeof
     counts the closing NUL, which the format does not have at that place, hence the - 1. */
  if (strncmp(format, rto, sizeof rto - 1) == 0) {
    ++counters.rto_expiries;
  } else if (strncmp(format, fast, sizeof fast - 1) == 0) {
    ++counters.fast_retransmits;
  } else if (strncmp(format, recovery, sizeof recovery - 1) == 0) {
    ++counters.recovery_retransmits;
  }
}

int kiv_lwip_stats_enabled(void) { return 1; }
/* Returns a copy, so a caller can subtract an earlier snapshot from a later one. */
struct kiv_lwip_tcp_counters kiv_lwip_tcp_counters(void) { return counters; }
void kiv_lwip_tcp_segments(unsigned long long* sent, unsigned long long* received) {
  *sent = lwip_stats.tcp.xmit;
  *received = lwip_stats.tcp.recv;
}
#else
/* Same signatures as above, so callers build unchanged and read zeros. */
void kiv_lwip_diag(const char* format, ...) { (void)format; }
int kiv_lwip_stats_enabled(void) { return 0; }
struct kiv_lwip_tcp_counters kiv_lwip_tcp_counters(void) {
  struct kiv_lwip_tcp_counters none = {0, 0, 0};
  return none;
}
void kiv_lwip_tcp_segments(unsigned long long* sent, unsigned long long* received) {
  *sent = *received = 0;
}
#endif
