// What a TcpListener shares with the loop: the listening PCBs and the queue
// of accepted connections. Internal to the netstack.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lwip/tcp.h"

namespace kiv::mesh::netstack {

class Interface;
class TcpStream;

struct ListenState : std::enable_shared_from_this<ListenState> {
  // Connections a slow Accept lets pile up before new ones are reset.
  static constexpr size_t kBacklog = 64;

  static err_t OnAccept(void* arg, tcp_pcb* newpcb, err_t err);
  // Loop thread: closes the PCBs and resets connections nobody accepted.
  void CloseOnLoop();

  // Set once before the listener is handed out.
  uint16_t port = 0;
  std::string addr;

  // Loop thread only.
  Interface* iface = nullptr;
  std::vector<tcp_pcb*> pcbs;
  std::shared_ptr<ListenState> self;  // while registered with the interface

  std::mutex mu;  // guards pending and closed
  std::condition_variable cv;
  std::deque<std::shared_ptr<TcpStream>> pending;
  bool closed = false;
};

}  // namespace kiv::mesh::netstack
