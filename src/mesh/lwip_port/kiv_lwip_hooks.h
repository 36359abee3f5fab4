/* Hooks lwIP calls into (see lwipopts.h); implemented in port.c. */
#ifndef KIV_LWIP_HOOKS_H
#define KIV_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif;
struct tcp_pcb;

struct netif* kiv_lwip_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* kiv_lwip_route6(const ip6_addr_t* src, const ip6_addr_t* dest);
u32_t kiv_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                       u16_t remote_port);

/* Congestion control (LWIP_HOOK_TCP_CC, see our lwIP patches): lwIP calls
 * kiv_lwip_tcp_cc after its own window update for an event (TCP_CC_EVENT_*);
 * it passes the call on to the controller set with kiv_lwip_set_tcp_cc, and
 * leaves lwIP's own behaviour while none is set. */
typedef void (*kiv_lwip_tcp_cc_fn)(struct tcp_pcb* pcb, u8_t event);
void kiv_lwip_set_tcp_cc(kiv_lwip_tcp_cc_fn fn);
void kiv_lwip_tcp_cc(struct tcp_pcb* pcb, u8_t event);

#ifdef __cplusplus
}
#endif

#endif /* KIV_LWIP_HOOKS_H */
