/* lwIP build options for the mesh node's userspace TCP/IP stack.
 *
 * One lwIP instance serves every node of the process: each node adds its
 * own netif, and everything runs on one event-loop thread (NO_SYS, raw API),
 * so nothing here needs locks. Packets reach lwIP only after WireGuard has
 * authenticated them. */
#ifndef KIV_LWIPOPTS_H
#define KIV_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_IGMP 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 0 /* TCP sizes its segments to the tunnel MTU */

/* Tunnel addresses are fixed /128s: no autoconfiguration, no neighbour
 * discovery traffic, no multicast listener reports into the tunnel. */
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_ADDRESS_LIFETIMES 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 1
#define IPV6_FRAG_COPYHEADER 1 /* required with 64-bit pointers */
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SCOPES 0

/* Memory comes from malloc: the pools' sizes below are then no limits. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 256
#define MEMP_NUM_TCP_PCB_LISTEN 64

/* Throughput over WAN round trips is window / RTT: 64 KiB windows cap a
 * 50 ms path at about 1.3 MB/s, 1 MiB ones a 120 ms path at 8.7 MB/s; 20 MB/s
 * over 120 ms needs 2.4 MB in flight, and more while a loss holds data out
 * of order. 4 MiB needs a window scale of 7 (65535 << 7 = 8 MiB). The memory
 * is taken only while data waits: unread by the application, or unacked. */
#define TCP_MSS 1460 /* upper bound only; the netif MTU sets the real MSS */
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / 1200)
#define TCP_SNDLOWAT (32 * 1024) /* must stay below 0xFFFF - 4 * TCP_MSS */
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 4)
#define TCP_OVERSIZE TCP_MSS
/* lwIP counts its retransmission timeout in ticks of twice this interval
 * and never below one tick: at the default 250 ms every segment a busy peer's
 * socket drops stalled the sender for half a second or more (upload to
 * wireguard-go ran at 3 MB/s). 5 ms ticks also bound the delayed ACK. */
#define TCP_TMR_INTERVAL 5
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
/* SACK both ways: lwIP sends SACK blocks; the SACK blocks it receives drive
 * loss recovery through our patch (scripts/deps/lwip-patches), which keys
 * on this option as well. */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 8
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 64
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_SINGLE_NETIF 0

#ifdef KIV_LWIP_STATS
/* Benchmark builds: segment counters, and the retransmission-timer and
 * fast-retransmit events counted from their debug messages (port layer,
 * kiv_lwip_stats.c); no other debug output. Only lwIP's own files see
 * these (the definition is private to its library), so nothing here may
 * change a structure other code shares: no MIB2_STATS (struct netif). */
#define LWIP_STATS 1
#define LWIP_STATS_LARGE 1 /* 32-bit counters: a 32 MiB transfer is ~27k segments */
#define TCP_STATS 1
#define LINK_STATS 0
#define ETHARP_STATS 0
#define IP_STATS 0
#define IPFRAG_STATS 0
#define IP6_STATS 0
#define IP6_FRAG_STATS 0
#define ICMP_STATS 0
#define ICMP6_STATS 0
#define ND6_STATS 0
#define MLD6_STATS 0
#define MEM_STATS 0
#define MEMP_STATS 0
#define SYS_STATS 0
#define LWIP_DEBUG 1
#define LWIP_DBG_MIN_LEVEL LWIP_DBG_LEVEL_ALL
#define LWIP_DBG_TYPES_ON LWIP_DBG_ON
#define TCP_RTO_DEBUG LWIP_DBG_ON
#define TCP_FR_DEBUG LWIP_DBG_ON
#else
#define LWIP_STATS 0
#endif
#define LWIP_STATS_DISPLAY 0

/* A predictable first port and ISN would let an old connection's segments
 * land in a new one when a restarted node reuses a 4-tuple. */
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_RAND() kiv_lwip_rand()

/* Several nodes share one lwIP: every packet leaves through the netif that
 * owns its source address, and initial sequence numbers follow RFC 6528. */
#define LWIP_HOOK_FILENAME "kiv_lwip_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) kiv_lwip_route4(src, dest)
#define LWIP_HOOK_IP6_ROUTE(src, dest) kiv_lwip_route6(src, dest)
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  kiv_lwip_tcp_isn(local_ip, local_port, remote_ip, remote_port)

/* Congestion control is the netstack's (src/mesh/netstack/tcp_cc.h: a
 * BBR-style model per connection, one extension-argument slot for its
 * state): lwIP counts what was delivered and lost and lets it set cwnd and
 * ssthresh (scripts/deps/lwip-patches/0002-*). The first flight is ten
 * segments, as RFC 6928 and Linux have it (lwIP's default is about three):
 * at 120 ms that saves two round trips of slow start. */
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1
#define LWIP_HOOK_TCP_CC(pcb, event) kiv_lwip_tcp_cc(pcb, event)
#define LWIP_TCP_CALC_INITIAL_CWND(mss) ((tcpwnd_size_t)(10U * (mss)))

#include "kiv_lwip_random.h"

#endif /* KIV_LWIPOPTS_H */
