/*
 * Plays a network camera for tests: it accepts TCP clients and runs two threads for each, one that
 * reads commands and answers them, and one that pushes frames, events and heartbeats. Both write
 * under the client's write lock, which keeps messages whole, and both end once the client's done
 * signal is set. Settings, the frame counter and the cached pictures are shared by the clients
 * behind mutexes or atomics. The fault options branch off at fixed points on these paths. Start
 * comes first; Stop ends the clients and joins the threads.
 */
#include "camera/simulator.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "camera/picture.h"
#include "camera/protocol.h"

namespace kivlab::camera {

namespace proto = kiv::camera;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// One connection with its two threads. The threads hold the Client by shared_ptr, and whoever
// drops it from clients_ joins them first, because destroying a std::thread that is still joinable
// ends the process.
struct CameraSimulator::Client {
  std::unique_ptr<kiv::TcpConn> conn;
  std::mutex write_mu;  // makes whole messages go out one at a time
  kiv::Signal done;
  std::thread reader;
  std::thread pusher;
  std::atomic<int> exited{0};
  std::atomic<bool> cut{false};

  // Sends one whole message (or the first `limit` bytes of it); false when
  // the connection has failed, which ends the client.
  bool Send(const std::string& bytes, size_t limit = SIZE_MAX) { return Send2(bytes, {}, limit); }
  // A message whose body is written straight from a buffer kept elsewhere.
  bool Send2(std::string_view head, std::string_view body, size_t limit = SIZE_MAX) {
    std::lock_guard lock(write_mu);
    if (done.IsSet()) return false;
    // The limit is spent on the head first and the rest goes to the body. With a 100-byte head, a
    // 1000-byte body and a limit of 600, the whole head and 500 body bytes go out. head_n is at
    // most limit, so the subtraction cannot wrap.
    const size_t head_n = std::min(limit, head.size());
    const size_t body_n = std::min(limit - head_n, body.size());
    bool ok = conn->Write(head.data(), head_n).ok();
    if (ok && body_n > 0) ok = conn->Write(body.data(), body_n).ok();
    // A failed write may have left part of a message on the wire, so nothing can follow it; done
    // stops both threads.
    if (!ok) {
      done.Set();
      conn->Close();
      return false;
    }
    return true;
  }
  // Does not take write_mu: StallBody keeps that lock until done is set, so an End that waited for
  // it would hang.
  void End() {
    done.Set();
    conn->Close();
  }
};

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Encode(uint8_t flags, uint32_t id, const ordered_json& header, std::string_view body = {}) {
  auto m =
      proto::EncodeMessage(flags, id, header, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  return m.ok() ? std::move(*m) : std::string();
}

std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return proto::EncodeJSON(proto::ToJSON(proto::ErrorHeader{"error", code, message})).value();
}

// A prefix by hand, for the faults the real encoder cannot make.
std::string RawPrefix(uint8_t m0, uint8_t m1, uint16_t header_len, uint32_t body_len) {
  // Bytes not set below stay zero: the flags at 3, the pair at 6 and 7, and the id from 12.
  // RawMessage fills in flags and id afterwards.
  std::string p(proto::kPrefixSize, '\0');
  p[0] = static_cast<char>(m0);
  p[1] = static_cast<char>(m1);
  p[2] = static_cast<char>(proto::kProtocolVersion);
  p[4] = static_cast<char>(header_len >> 8);
  p[5] = static_cast<char>(header_len);
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(body_len >> (24 - 8 * i));
  return p;
}

// A whole message whose header is given as bytes, JSON or not.
std::string RawMessage(uint8_t flags, uint32_t id, std::string_view header) {
  std::string m = RawPrefix(proto::kMagicByte0, proto::kMagicByte1, static_cast<uint16_t>(header.size()), 0);
  m[3] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<char>(id >> (24 - 8 * i));
  return m.append(header);
}

}  // namespace

// The s suffix on the literals that hold a NUL gives the string its full length; built from a
// plain char pointer it would end at the NUL.
std::string HostileStatusHeader(SimulatorOptions::HostileText mode) {
  using namespace std::literals;
  switch (mode) {
    case SimulatorOptions::HostileText::kNone:
      return "";
    case SimulatorOptions::HostileText::kHeader:
      // Window title, clear screen, a NUL, a carriage return over the line,
      // colour by ESC and by the one-byte CSI; newline, tab and K\u00fcche stay.
      return "\x1b]0;pwned\x07\x1b[2J\x1b[Hcamera status\0after the NUL\rover\x1b[31mred\xc2\x9b"
             "0m\n\tK\xc3\xbc" "che\x7f"s;
    case SimulatorOptions::HostileText::kJson:
      return "{\"type\":\"status\",\"note\":\"\x1b]0;pwned\x07\x1b[2J\",\"name\":\"cam\0era\",\"line\":\"a\rb\"}"s;
    // Some literals here are split after a hex escape because such an escape takes in every hex
    // digit that follows, so \x9b with 31m directly behind it would be read as one number.
    case SimulatorOptions::HostileText::kUnicode:
      // Valid JSON: DEL, the C1 controls CSI and NEL, a right-to-left
      // override, a line separator and an escape spelled as JSON escapes it.
      return "{\"type\":\"status\",\"name\":\"del\x7f csi\xc2\x9b" "31m nel\xc2\x85 rlo\xe2\x80\xae" "gpj.exe "
             "sep\xe2\x80\xa8 K\xc3\xbc" "che\",\"escaped\":\"\\u001b[31m\"}";
  }
  return "";
}

// Reads options_ rather than the parameter, which has been moved from by then; options_ is
// declared before settings_, so it is already built.
CameraSimulator::CameraSimulator(SimulatorOptions options)
    : options_(std::move(options)), settings_{options_.fps, options_.quality, false} {}

CameraSimulator::~CameraSimulator() { Stop(); }

kiv::Error CameraSimulator::Start() {
  auto l = kiv::TcpListener::Listen(options_.listen);
  if (!l.ok()) return l.error();
  listener_ = std::move(l).value();
  if (options_.stall) {
    // Small buffers make a client that keeps writing hit its deadline soon.
    int small = 4096;
    // Set on the listening socket because accepted sockets take their buffer size from it.
    setsockopt(listener_->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  started_ = Clock::now();
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return kiv::Error();
}

void CameraSimulator::Stop() {
  if (!listener_) return;
  stopping_.Set();
  listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(clients_mu_);
    // The clients are joined outside the lock, since a reader answering cmd_get_status takes
    // clients_mu_ and would otherwise wait for the thread that waits for it.
    clients.swap(clients_);
  }
  for (auto& c : clients) {
    c->End();
    if (c->reader.joinable()) c->reader.join();
    if (c->pusher.joinable()) c->pusher.join();
  }
}

std::string CameraSimulator::Addr() const { return listener_ ? listener_->Addr() : std::string(); }
int CameraSimulator::Port() const { return listener_ ? listener_->Port() : 0; }

std::vector<ReceivedMessage> CameraSimulator::Received() const {
  std::lock_guard lock(received_mu_);
  return received_;
}

// Only ends the clients; their entries stay until AcceptLoop takes in the next connection or Stop
// runs, and new clients are still accepted.
void CameraSimulator::DisconnectAll() {
  std::lock_guard lock(clients_mu_);
  for (auto& c : clients_) c->End();
}

CameraSimulator::Settings CameraSimulator::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

void CameraSimulator::AcceptLoop() {
  while (!stopping_.IsSet()) {
    auto conn = listener_->Accept(kiv::Scope::Background());
    if (!conn.ok()) break;
    clients_accepted_.fetch_add(1);
    auto client = std::make_shared<Client>();
    client->conn = std::move(conn).value();
    std::lock_guard lock(clients_mu_);
    // Clients whose tasks have both finished are let go here.
    std::erase_if(clients_, [](const std::shared_ptr<Client>& c) {
      if (c->exited.load() < 2) return false;
      c->reader.join();
      c->pusher.join();
      return true;
    });
    if (stopping_.IsSet()) {
      client->End();
      break;
    }
    client->reader = std::thread([this, client] {
      ServeClient(client);
      client->exited.fetch_add(1);
    });
    client->pusher = std::thread([this, client] {
      PushLoop(client);
      client->exited.fetch_add(1);
    });
    clients_.push_back(client);
  }
}

void CameraSimulator::ServeClient(const std::shared_ptr<Client>& client) {
  if (options_.stall) {
    client->done.Wait();
    return;
  }
  if (options_.bad_magic) {
    std::string header = R"({"type":"heartbeat"})";
    client->Send(RawPrefix('G', 'E', static_cast<uint16_t>(header.size()), 0) + header);
  } else if (options_.oversized) {
    // Announces one byte more than the limit and sends no body at all; bad_magic wins when both
    // options are set.
    client->Send(RawPrefix(proto::kMagicByte0, proto::kMagicByte1, 2, proto::kMaxBodySize + 1) + "{}");
  }
  while (!client->done.IsSet()) {
    auto msg = proto::ReadMessage(*client->conn);
    if (!msg.ok()) break;
    auto base = proto::ParseBaseHeader(msg->header_json);
    std::string type = base.ok() ? base->type : std::string();
    {
      std::lock_guard lock(received_mu_);
      // Recorded before the delay and the answer, so a test can see a command whose answer is
      // still held back. A header that cannot be parsed is recorded with an empty type.
      received_.push_back({msg->flags, msg->request_id, type});
    }
    if (type == "heartbeat") continue;
    // The wait happens in the reading thread, so delays add up: with 100 ms, two commands sent
    // together are answered after about 100 and 200 ms. It returns true once the client is done.
    if (options_.answer_delay.count() > 0 && client->done.WaitFor(options_.answer_delay)) break;
    if (options_.error_answer_flags != 0) {
      const bool hostile = options_.hostile_text != SimulatorOptions::HostileText::kNone;
      client->Send(Encode(options_.error_answer_flags, msg->request_id,
                          ordered_json::parse(hostile ? ErrorAnswer(std::string(kHostileErrorCode),
                                                                    std::string(kHostileErrorMessage))
                                                      : ErrorAnswer("SIMULATED_FAULT", "error answers are switched on"))));
      continue;
    }
    answer(*client, msg->request_id, msg->header_json);
  }
  client->End();
}

void CameraSimulator::answer(Client& client, uint32_t id, const std::string& header_json) {
  const uint8_t ok = proto::kFlagResponse;
  const uint8_t fail = proto::kFlagResponse | proto::kFlagError;
  const bool hostile = options_.hostile_text != SimulatorOptions::HostileText::kNone;
  auto error = [&](const std::string& code, const std::string& message) {
    client.Send(Encode(fail, id,
                       ordered_json::parse(hostile ? ErrorAnswer(std::string(kHostileErrorCode),
                                                                 std::string(kHostileErrorMessage))
                                                   : ErrorAnswer(code, message))));
  };
  auto ack = [&](ordered_json extra) {
    ordered_json h = {{"type", "ack"}};
    for (auto& [k, v] : extra.items()) h[k] = v;
    client.Send(Encode(ok, id, h));
  };
  auto base = proto::ParseBaseHeader(header_json);
  if (!base.ok()) return error("BAD_REQUEST", "header is not readable JSON");
  const std::string& type = base->type;

  if (type == "cmd_capture") {
    if (settings().privacy) return error("PRIVACY_MODE", "privacy mode is on");
    // Sent as not pushed, so bad_frame_headers leaves capture answers alone.
    SendFrame(client, ok, id, false);
  } else if (type == "cmd_get_status" && hostile) {
    client.Send(RawMessage(ok, id, HostileStatusHeader(options_.hostile_text)));
  } else if (type == "cmd_get_status") {
    Settings s = settings();
    size_t clients;
    {
      std::lock_guard lock(clients_mu_);
      clients = clients_.size();
    }
    ordered_json status = {
        {"type", "status"},
        {"online", true},
        {"camera_id", options_.camera_id},
        {"firmware", "kiv-lab camera 1.0"},
        {"resolution", fmt::format("{}x{}", options_.width, options_.height)},
        {"fps", s.fps},
        {"quality", s.quality},
        {"privacy", s.privacy},
        {"uptime_s", std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count()},
        {"clients", clients},
        {"frames_sent", next_index_.load() - 1},
        {"note", "<lab> & co"},
    };
    client.Send(Encode(ok, id, status));
  } else if (type == "cmd_set_fps") {
    auto h = proto::ParseCmdSetFPSHeader(header_json);
    if (!h.ok()) return error("BAD_REQUEST", h.error().message());
    // Checked before the cast to int, on the value as parsed: 1 and 30 pass, 0 and 31 are refused.
    if (h->fps < 1 || h->fps > 30) return error("INVALID_ARGUMENT", "fps must be between 1 and 30");
    {
      std::lock_guard lock(settings_mu_);
      settings_.fps = static_cast<int>(h->fps);
    }
    ack({{"fps", h->fps}});
  } else if (type == "cmd_set_quality") {
    auto h = proto::ParseCmdSetQualityHeader(header_json);
    if (!h.ok()) return error("BAD_REQUEST", h.error().message());
    if (h->quality < 1 || h->quality > 100) return error("INVALID_ARGUMENT", "quality must be between 1 and 100");
    {
      std::lock_guard lock(settings_mu_);
      settings_.quality = static_cast<int>(h->quality);
    }
    ack({{"quality", h->quality}});
  } else if (type == "cmd_privacy") {
    auto h = proto::ParseCmdPrivacyHeader(header_json);
    if (!h.ok()) return error("BAD_REQUEST", h.error().message());
    {
      std::lock_guard lock(settings_mu_);
      settings_.privacy = h->enabled;
    }
    ack({{"enabled", h->enabled}});
  } else {
    error("UNKNOWN_COMMAND", fmt::format("unknown command type \"{}\"", type));
  }
}

bool CameraSimulator::SendFrame(Client& client, uint8_t flags, uint32_t id, bool pushed) {
  // The counter is shared by all clients and starts at 1, so after three frames it is 4 and the
  // status answer reports 3. An index is used up even if the send fails.
  const uint64_t index = next_index_.fetch_add(1);
  std::shared_ptr<const std::string> picture;
  if (options_.flood) {
    // The same picture every time: flood mode measures transport, not the encoder.
    std::lock_guard lock(flood_mu_);
    // Made under the lock, so clients that start together wait for one picture instead of each
    // encoding their own.
    if (!flood_picture_) {
      auto jpeg = EncodeJPEG(RenderTestPattern(options_.width, options_.height, 0), options_.width, options_.height,
                             settings().quality);
      std::string p = jpeg.ok() ? std::move(*jpeg) : std::string();
      if (p.size() < options_.frame_bytes) p.resize(options_.frame_bytes, '\0');
      flood_picture_ = std::make_shared<const std::string>(std::move(p));
    }
    picture = flood_picture_;
  } else {
    // With pictures set to 4, indexes 1 to 5 use slots 1, 2, 3, 0 and 1, so the fifth frame is the
    // first to reuse one. A reused picture keeps the quality it was encoded with.
    const size_t slot = options_.pictures > 0 ? index % static_cast<size_t>(options_.pictures) : 0;
    if (options_.pictures > 0) {
      std::lock_guard lock(pictures_mu_);
      if (pictures_.size() > slot) picture = pictures_[slot];
    }
    // Encoding runs without pictures_mu_, so two threads can make a picture for the same slot; the
    // first one stored stays and the other is sent once.
    if (!picture) {
      auto jpeg = EncodeJPEG(RenderTestPattern(options_.width, options_.height, index), options_.width,
                             options_.height, settings().quality);
      if (!jpeg.ok()) return false;
      std::string p = std::move(*jpeg);
      if (p.size() < options_.frame_bytes) p.resize(options_.frame_bytes, '\0');
      picture = std::make_shared<const std::string>(std::move(p));
      if (options_.pictures > 0) {
        std::lock_guard lock(pictures_mu_);
        if (pictures_.size() <= slot) pictures_.resize(slot + 1);
        if (!pictures_[slot]) pictures_[slot] = picture;
      }
    }
  }
  const std::string& body = *picture;

  ordered_json header;
  // With the option on, pushed index 1 gets the header that is not JSON, 2 a good one, 3 the wrong
  // type and 4 a good one again. The prefix still gives the true lengths, so a reader can step
  // over the message.
  if (pushed && options_.bad_frame_headers && index % 2 == 1) {
    // Two kinds of unreadable header: one that is not JSON at all, and one
    // that names a frame but carries a field of the wrong type.
    if (index % 4 == 1) {
      std::string bad = "{not json";
      return client.Send2(RawPrefix(proto::kMagicByte0, proto::kMagicByte1, static_cast<uint16_t>(bad.size()),
                                    static_cast<uint32_t>(body.size())) +
                              bad,
                          body);
    }
    header = {{"type", "frame"}, {"ts_ms", NowMs()}, {"index", std::to_string(index)}};
  } else {
    header = proto::ToJSON(
        proto::FrameHeader{"frame", NowMs(), static_cast<int64_t>(index), options_.width, options_.height, "jpeg"});
  }
  // The prefix and header are encoded alone and the body length patched in,
  // so the picture itself is never copied.
  std::string head = Encode(flags, id, header);
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>(body.size() >> (24 - 8 * i));
  // One flag for the whole simulator, unlike cut, which is per client, so the stall plays once.
  if (options_.stalled_body && !body_stalled_.exchange(true)) {
    StallBody(client, std::move(head));
    return false;
  }
  if (options_.close_mid_body && !client.cut.exchange(true)) {
    // The limit lets the head and half the body through: of 1001 body bytes 500 go out, while the
    // prefix still announces 1001.
    client.Send2(head, body, head.size() + body.size() / 2);
    client.End();
    return false;
  }
  return client.Send2(head, body);
}

void CameraSimulator::StallBody(Client& client, std::string head) {
  // Replaces the length SendFrame wrote with the largest one allowed; only the 1024 zero bytes
  // below follow it at once.
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>(proto::kMaxBodySize >> (24 - 8 * i));
  head.append(1024, '\0');
  // The write lock stays taken: no heartbeat, frame or answer gets past the
  // body that never ends.
  std::lock_guard lock(client.write_mu);
  if (client.done.IsSet() || !client.conn->Write(head.data(), head.size()).ok()) return;
  if (options_.stalled_body_trickle.count() <= 0) {
    client.done.Wait();
    return;
  }
  const char byte = 0;
  while (!client.done.WaitFor(options_.stalled_body_trickle)) {
    if (!client.conn->Write(&byte, 1).ok()) return;
  }
}

void CameraSimulator::PushLoop(const std::shared_ptr<Client>& client) {
  if (options_.stall) return;
  for (int i = 0; i < options_.burst; ++i) {
    if (!SendFrame(*client, 0, 0, true)) return;
  }
  auto now = Clock::now();
  // Settings are read anew for each frame, so cmd_set_fps takes effect with the next frame time. 5
  // fps gives 200000 microseconds; the clamp keeps a zero from the options out of the division.
  auto period = [&] { return std::chrono::microseconds(1000000 / std::clamp(settings().fps, 1, 1000)); };
  auto next_frame = now + period();
  auto next_event = now + options_.event_every;
  auto next_heartbeat = now + options_.heartbeat_every;
  const bool events = options_.event_every.count() > 0;
  const bool heartbeats = options_.heartbeat_every.count() > 0;
  while (!client->done.IsSet()) {
    now = Clock::now();
    const bool streaming = options_.push && !settings().privacy;
    if (streaming && (options_.flood || now >= next_frame)) {
      if (!SendFrame(*client, 0, 0, true)) return;
      // Keeps a steady beat when on time but drops missed frames: with a 200 ms period, a frame
      // due at 1000 and sent at 1650 makes the next one due at 1650, not 1200.
      next_frame = std::max(next_frame + period(), now);
    }
    if (events && now >= next_event) {
      proto::EventHeader ev{"event", "motion", NowMs(), R"({"zone":"entrance","score":0.87})"};
      if (!client->Send(Encode(0, 0, proto::ToJSON(ev)))) return;
      // Counts on from the due time, so events held up by a slow write are made up one per turn.
      next_event += options_.event_every;
    }
    if (heartbeats && now >= next_heartbeat) {
      if (!client->Send(Encode(0, 0, proto::ToJSON(proto::HeartbeatHeader{})))) return;
      next_heartbeat += options_.heartbeat_every;
    }
    if (streaming && options_.flood) continue;
    // The one-second cap bounds how long a change of privacy goes unnoticed while nothing else is
    // due.
    auto wake = now + std::chrono::seconds(1);
    if (streaming) wake = std::min(wake, next_frame);
    if (events) wake = std::min(wake, next_event);
    if (heartbeats) wake = std::min(wake, next_heartbeat);
    client->done.WaitFor(wake - Clock::now());
  }
}

}  // namespace kivlab::camera
