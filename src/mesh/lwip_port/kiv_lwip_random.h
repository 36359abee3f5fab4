/* Randomness for lwIP's port and ID choices. */
#ifndef KIV_LWIP_RANDOM_H
#define KIV_LWIP_RANDOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t kiv_lwip_rand(void);

#ifdef __cplusplus
}
#endif

#endif /* KIV_LWIP_RANDOM_H */
