// The process's one lwIP instance and the event loop that drives it.
//
// lwIP built with NO_SYS keeps global state (its netif list, PCB lists,
// timers), so it cannot be instantiated per node. Instead every node of the
// process shares it: each node adds its own netif (Interface), packets leave
// through the netif that owns their source address (a routing hook), and all
// lwIP calls, the WireGuard devices and their transports run on this one loop
// thread. Nothing on the data path then needs locks; other threads only post
// work to the loop and wait on per-connection state. The stack is made on
// first use and lives until the process ends.
#pragma once

#include "mesh/loop.h"

namespace kiv::mesh::netstack {

class Stack {
 public:
  static Stack& Get();
  Loop& loop() { return loop_; }

 private:
  Stack();
  Loop loop_;
};

}  // namespace kiv::mesh::netstack
