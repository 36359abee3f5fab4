// A listening TCP socket of one node on the netstack: Accept hands out the
// connections that peers opened, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"

namespace kiv::mesh::netstack {

struct ListenState;

class TcpListener {
 public:
  explicit TcpListener(std::shared_ptr<ListenState> state);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection; fails once closed or when the scope ends.
  Result<std::unique_ptr<Conn>> Accept(const Scope& scope);
  // Stops listening and wakes Accept; connections already accepted stay open.
  Error Close();
  uint16_t Port() const;
  // "ip:port" of the first address listened on.
  std::string Addr() const;

 private:
  std::shared_ptr<ListenState> state_;
};

}  // namespace kiv::mesh::netstack
