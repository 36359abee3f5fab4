#include "mesh/netstack/stack.h"

#include "lwip/init.h"
#include "lwip/timeouts.h"
#include "mesh/netstack/tcp_cc.h"

namespace kiv::mesh::netstack {

Stack::Stack() {
  loop_.RunSync([this] {
    lwip_init();
    InstallTcpCongestionControl();
    loop_.AddRoundHook([]() -> std::optional<Loop::Clock::time_point> {
      sys_check_timeouts();
      u32_t ms = sys_timeouts_sleeptime();
      if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return std::nullopt;
      return Loop::Clock::now() + std::chrono::milliseconds(ms);
    });
  });
}

Stack& Stack::Get() {
  // Never destroyed: lwIP cannot be torn down and started again, and
  // connections may still be closing while static destructors run.
  static Stack* stack = new Stack();
  return *stack;
}

}  // namespace kiv::mesh::netstack
