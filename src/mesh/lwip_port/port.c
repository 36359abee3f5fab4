/* The platform functions and hooks our lwIP build calls. They run on the
 * stack's event-loop thread, except kiv_lwip_rand, which is safe anywhere. */
#include <sodium.h>
#include <string.h>
#include <time.h>

#include "kiv_lwip_hooks.h"
#include "lwip/netif.h"
#include "lwip/sys.h"

u32_t sys_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((u64_t)ts.tv_sec * 1000u + (u64_t)ts.tv_nsec / 1000000u);
}

uint32_t kiv_lwip_rand(void) {
  if (sodium_init() < 0) abort();
  return randombytes_random();
}

struct netif* kiv_lwip_route4(const ip4_addr_t* src, const ip4_addr_t* dest) {
  struct netif* netif;
  (void)dest;
  if (src == NULL || ip4_addr_isany(src)) return NULL;
  NETIF_FOREACH(netif) {
    if (netif_is_up(netif) && ip4_addr_cmp(src, netif_ip4_addr(netif))) return netif;
  }
  return NULL;
}

struct netif* kiv_lwip_route6(const ip6_addr_t* src, const ip6_addr_t* dest) {
  struct netif* netif;
  (void)dest;
  if (src == NULL || ip6_addr_isany(src)) return NULL;
  NETIF_FOREACH(netif) {
    if (netif_is_up(netif) && netif_get_ip6_addr_match(netif, src) >= 0) return netif;
  }
  return NULL;
}

static kiv_lwip_tcp_cc_fn tcp_cc;

void kiv_lwip_set_tcp_cc(kiv_lwip_tcp_cc_fn fn) { tcp_cc = fn; }

void kiv_lwip_tcp_cc(struct tcp_pcb* pcb, u8_t event) {
  if (tcp_cc != NULL) tcp_cc(pcb, event);
}

/* Only the address bytes: the rest of an ip_addr_t may be uninitialised. */
static size_t put_addr(unsigned char* out, const ip_addr_t* addr) {
  if (IP_IS_V4(addr)) {
    memcpy(out, &ip_2_ip4(addr)->addr, 4);
    return 4;
  }
  memcpy(out, ip_2_ip6(addr)->addr, 16);
  return 16;
}

/* RFC 6528: a clock that ticks every 4 microseconds plus a keyed hash of the
 * connection's 4-tuple under a secret made once per process. */
u32_t kiv_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                       u16_t remote_port) {
  static unsigned char secret[crypto_shorthash_KEYBYTES];
  static int have_secret;
  unsigned char tuple[2 * 16 + 4];
  size_t n = 0;
  unsigned char hash[crypto_shorthash_BYTES];
  struct timespec ts;
  u32_t f;
  u64_t ticks;

  if (!have_secret) {
    if (sodium_init() < 0) abort();
    randombytes_buf(secret, sizeof secret);
    have_secret = 1;
  }
  n += put_addr(tuple + n, local_ip);
  n += put_addr(tuple + n, remote_ip);
  tuple[n++] = (unsigned char)(local_port >> 8);
  tuple[n++] = (unsigned char)local_port;
  tuple[n++] = (unsigned char)(remote_port >> 8);
  tuple[n++] = (unsigned char)remote_port;
  crypto_shorthash(hash, tuple, n, secret);
  memcpy(&f, hash, sizeof f);

  clock_gettime(CLOCK_MONOTONIC, &ts);
  ticks = ((u64_t)ts.tv_sec * 1000000u + (u64_t)ts.tv_nsec / 1000u) / 4u;
  return (u32_t)ticks + f;
}
