/*
 * Adapts a shared TcpStream to the Conn interface: calls are forwarded to the stream and their
 * results returned unchanged, so this class holds no connection state besides the pointer.
 */
#include "mesh/netstack/tcp_conn.h"

#include "mesh/netstack/tcp_stream.h"

namespace kiv::mesh::netstack {

TcpConn::TcpConn(std::shared_ptr<TcpStream> stream) : stream_(std::move(stream)) {}

// Closes the stream even if others still share it; the result is dropped because a destructor
// cannot return it.
TcpConn::~TcpConn() { (void)stream_->Close(); }

Result<size_t> TcpConn::Read(void* buf, size_t n) { return stream_->Read(buf, n); }
Result<size_t> TcpConn::Write(const void* buf, size_t n) { return stream_->Write(buf, n); }
void TcpConn::SetReadDeadline(std::optional<Clock::time_point> deadline) { stream_->SetReadDeadline(deadline); }
void TcpConn::SetWriteDeadline(std::optional<Clock::time_point> deadline) { stream_->SetWriteDeadline(deadline); }
Error TcpConn::Close() { return stream_->Close(); }
Error TcpConn::CloseWrite() { return stream_->CloseWrite(); }
std::string TcpConn::LocalAddr() const { return stream_->local_addr(); }
std::string TcpConn::RemoteAddr() const { return stream_->remote_addr(); }

}  // namespace kiv::mesh::netstack
