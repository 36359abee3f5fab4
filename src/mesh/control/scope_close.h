// Ties a blocking connection to a scope: while the guard lives, the scope's
// deadline is the connection's deadline and ending the scope closes the
// connection. The guard's destructor waits for a close in progress, so the
// connection may be destroyed right after it.
#pragma once

#include <memory>
#include <mutex>

#include "common/conn.h"
#include "common/scope.h"

namespace kiv::mesh {

class CloseOnScopeEnd {
 public:
  CloseOnScopeEnd(const Scope& scope, Conn& conn) : conn_(conn), state_(std::make_shared<State>()) {
    state_->conn = &conn;
    conn.SetReadDeadline(scope.Deadline());
    conn.SetWriteDeadline(scope.Deadline());
    reg_ = scope.OnDone([s = state_] {
      std::lock_guard lock(s->mu);
      if (s->conn) s->conn->Close();
    });
  }
  ~CloseOnScopeEnd() {
    reg_ = {};
    {
      std::lock_guard lock(state_->mu);
      state_->conn = nullptr;
    }
    conn_.SetReadDeadline(std::nullopt);
    conn_.SetWriteDeadline(std::nullopt);
  }
  CloseOnScopeEnd(const CloseOnScopeEnd&) = delete;
  CloseOnScopeEnd& operator=(const CloseOnScopeEnd&) = delete;

 private:
  struct State {
    std::mutex mu;  // guards conn
    Conn* conn = nullptr;
  };
  Conn& conn_;
  std::shared_ptr<State> state_;
  Scope::Registration reg_;
};

}  // namespace kiv::mesh
