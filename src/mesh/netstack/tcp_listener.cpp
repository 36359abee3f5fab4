/*
 * Hands incoming connections from the loop thread to Accept through ListenState's locked queue.
 * OnAccept wraps each new PCB in a TcpStream and Accept later wraps that in a TcpConn. Close marks
 * the state closed and wakes waiters, then posts CloseOnLoop because lwIP runs only on the loop
 * thread.
 */
#include "mesh/netstack/tcp_listener.h"

#include "mesh/netstack/interface.h"
#include "mesh/netstack/listen_state.h"
#include "mesh/netstack/stack.h"
#include "mesh/netstack/tcp_conn.h"
#include "mesh/netstack/tcp_stream.h"

namespace kiv::mesh::netstack {

err_t ListenState::OnAccept(void* arg, tcp_pcb* newpcb, err_t err) {
  auto* self = static_cast<ListenState*>(arg);
  if (err != ERR_OK || newpcb == nullptr) return ERR_VAL;
  bool refuse;
  {
    std::lock_guard lock(self->mu);
    refuse = self->closed || self->iface == nullptr || self->pending.size() >= kBacklog;
  }
  if (refuse) {
    tcp_abort(newpcb);
    // ERR_ABRT tells lwIP the PCB is already freed, so it must not touch it again.
    return ERR_ABRT;
  }
  auto stream = std::make_shared<TcpStream>(self->iface);
  stream->Attach(newpcb, true);
  // Close may have set closed since the check; CloseOnLoop, running later on this thread, aborts
  // this stream unless Accept takes it first.
  std::lock_guard lock(self->mu);
  self->pending.push_back(std::move(stream));
  self->cv.notify_all();
  return ERR_OK;
}

void ListenState::CloseOnLoop() {
  for (tcp_pcb* pcb : pcbs) {
    tcp_arg(pcb, nullptr);
    tcp_accept(pcb, nullptr);
    tcp_close(pcb);  // never fails for a listening PCB
  }
  pcbs.clear();
  std::deque<std::shared_ptr<TcpStream>> orphans;
  {
    std::lock_guard lock(mu);
    closed = true;
    orphans.swap(pending);
    cv.notify_all();
  }
  for (auto& stream : orphans) stream->Abort(ClosedError());
  if (iface != nullptr) {
    iface->Untrack(this);
    iface = nullptr;
  }
  // self may be the last reference: the local keeps this object alive until the function returns.
  auto keep = std::move(self);
}

TcpListener::TcpListener(std::shared_ptr<ListenState> state) : state_(std::move(state)) {}

TcpListener::~TcpListener() { (void)Close(); }

Result<std::unique_ptr<Conn>> TcpListener::Accept(const Scope& scope) {
  auto& st = *state_;
  auto wake = scope.OnDone([&st] {
    // Holding the mutex keeps the wakeup from falling between Accept's predicate check and its
    // sleep.
    std::lock_guard lock(st.mu);
    st.cv.notify_all();
  });
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return !st.pending.empty() || st.closed || scope.Done(); });
  // Checked before closed, so a queued connection wins over closing or an ended scope.
  if (!st.pending.empty()) {
    auto stream = std::move(st.pending.front());
    st.pending.pop_front();
    return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(stream)));
  }
  if (st.closed) return Error::Wrap(ClosedError(), "accept tcp " + st.addr);
  return Error::Wrap(scope.Err(), "accept tcp " + st.addr);
}

Error TcpListener::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return ClosedError();
    state_->closed = true;
    state_->cv.notify_all();
  }
  Stack::Get().loop().Post([st = state_] { st->CloseOnLoop(); });
  return Error();
}

uint16_t TcpListener::Port() const { return state_->port; }
std::string TcpListener::Addr() const { return state_->addr; }

}  // namespace kiv::mesh::netstack
