/* Hooks lwIP calls into (see lwipopts.h); implemented in port.c. */
#ifndef KIV_LWIP_HOOKS_H
#define KIV_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif;

struct netif* kiv_lwip_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* kiv_lwip_route6(const ip6_addr_t* src, const ip6_addr_t* dest);
u32_t kiv_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                       u16_t remote_port);

#ifdef __cplusplus
}
#endif

#endif /* KIV_LWIP_HOOKS_H */
