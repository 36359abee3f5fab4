/* Compiler and platform glue for lwIP on Linux/glibc (own code, not the
 * Debian port headers). */
#ifndef KIV_LWIP_ARCH_CC_H
#define KIV_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/types.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
/* lwip/def.h would otherwise #define htons & co, which clashes with
 * <arpa/inet.h> in C++ files. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

#ifdef KIV_LWIP_STATS
/* The statistics build turns on two debug message kinds to count events. */
#include "kiv_lwip_stats.h"
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    kiv_lwip_diag x;          \
  } while (0)
#else
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
#endif
/* An internal inconsistency in the stack: stop rather than corrupt data. */
#define LWIP_PLATFORM_ASSERT(x)                                                      \
  do {                                                                               \
    fprintf(stderr, "lwIP assertion \"%s\" failed at line %d in %s\n", x, __LINE__, \
            __FILE__);                                                               \
    fflush(stderr);                                                                  \
    abort();                                                                         \
  } while (0)

#endif /* KIV_LWIP_ARCH_CC_H */
