// A camera played by the test itself over loopback: it accepts one
// connection and the test decides, message by message, what comes back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "camera/protocol.h"
#include "common/tcp.h"

namespace kiv::testing {

class FakePeer {
 public:
  FakePeer() {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(l).value();
  }
  int Port() const { return listener_->Port(); }

  // Takes the session's connection; call after the session has connected.
  void Accept() {
    auto c = listener_->Accept(Scope::Background().WithTimeout(std::chrono::seconds(5)));
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_ = std::move(c).value();
  }
  // The next message from the session, skipping heartbeats.
  camera::Message ReadRequest() {
    for (;;) {
      auto m = camera::ReadMessage(*conn_);
      EXPECT_TRUE(m.ok()) << m.error().message();
      if (!m.ok()) return {};
      if (m->header_json != R"({"type":"heartbeat"})") return std::move(*m);
    }
  }
  Result<camera::Message> ReadAny() { return camera::ReadMessage(*conn_); }
  void Send(uint8_t flags, uint32_t id, const std::string& header_json, const std::string& body = {}) {
    std::string msg(camera::kPrefixSize, '\0');
    msg[0] = 0x4B;
    msg[1] = 0x49;
    msg[2] = 1;
    msg[3] = static_cast<char>(flags);
    msg[4] = static_cast<char>(header_json.size() >> 8);
    msg[5] = static_cast<char>(header_json.size());
    for (int i = 0; i < 4; ++i) msg[8 + i] = static_cast<char>(body.size() >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) msg[12 + i] = static_cast<char>(id >> (24 - 8 * i));
    msg += header_json;
    msg += body;
    ASSERT_TRUE(conn_->Write(msg.data(), msg.size()).ok());
  }
  void Close() { conn_->Close(); }
  TcpConn& conn() { return *conn_; }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<TcpConn> conn_;
};

}  // namespace kiv::testing
