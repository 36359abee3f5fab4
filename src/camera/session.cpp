#include "camera/session.h"

#include <fmt/format.h>

#include "common/tcp.h"

namespace kiv::camera {

namespace {

std::atomic<uint32_t> g_request_counter{0};

// What a waiter receives when the connection goes away under it.
constexpr std::string_view kDisconnectedAnswer =
    R"({"type":"error","code":"DISCONNECTED","message":"connection lost"})";

Error ErrorAnswer(const std::string& header_json) {
  auto h = ParseErrorHeader(header_json);
  ErrorHeader eh = h.ok() ? *h : ErrorHeader{};
  return Error::New(fmt::format("{}: {}", eh.code, eh.message));
}

}  // namespace

uint32_t NextReqID() {
  uint32_t id = g_request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (id == 0) id = g_request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

namespace internal {
// Lets tests move the process-wide counter next to its wrap.
void SetRequestCounterForTest(uint32_t value) { g_request_counter.store(value); }
}  // namespace internal

Camera::Camera(std::string name, std::string ip, int port) : name(std::move(name)), ip(std::move(ip)), port(port) {}

std::shared_ptr<Camera> Camera::New(std::string name, std::string ip, int port) {
  return std::shared_ptr<Camera>(new Camera(std::move(name), std::move(ip), port));
}

Camera::~Camera() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (heartbeat_.joinable()) heartbeat_.join();
}

void Camera::SetDialer(Dialer* dialer) { dialer_ = dialer; }
void Camera::SetTimings(const Timings& timings) { timings_ = timings; }
void Camera::SetFrameQueue(bool enabled) { frame_queue_ = enabled; }

std::unique_ptr<FrameSubscription> Camera::Subscribe(size_t capacity) { return fanout_->Subscribe(capacity); }

Error Camera::ConnectContext(const Scope& scope) {
  const std::string address = JoinHostPort(ip, port);
  if (close_ch_.IsSet()) return Error::New("connection closed");
  if (conn_.load() != nullptr) return Error::New("already connected");

  Scope dial_scope = scope.WithTimeout(timings_.dial);
  static TcpDialer os_dialer;
  Dialer& d = dialer_ != nullptr ? *dialer_ : os_dialer;
  auto dialed = d.DialContext(dial_scope, "tcp", address);
  dial_scope.Cancel();
  if (!dialed.ok()) return Error::Wrap(dialed.error(), fmt::format("connect to {}", address));

  conn_owner_ = std::move(dialed).value();
  batched_ = conn_owner_->SetReadWaitHook([this] { WakeConsumers(); });
  conn_.store(conn_owner_.get());
  // A Close that ran while we dialled found no connection to close; the
  // reader started below sees closeCh and winds the session down.
  const bool closed_meanwhile = close_ch_.IsSet();
  if (closed_meanwhile) conn_owner_->Close();
  reader_ = std::thread([this] { ReadLoop(); });
  heartbeat_ = std::thread([this] { HeartbeatLoop(); });
  if (closed_meanwhile) return Error::New("connection closed");
  return Error();
}

Error Camera::Connect() { return ConnectContext(Scope::Background()); }

bool Camera::IsConnected() const { return conn_.load() != nullptr && !close_ch_.IsSet() && !read_done_.IsSet(); }

void Camera::CloseOnce() {
  if (!close_ch_.Set()) return;
  if (Conn* c = conn_.load()) c->Close();
}

void Camera::Close() {
  CloseOnce();
  if (conn_.load() != nullptr) read_done_.Wait();
}

Error Camera::send(uint8_t flags, uint32_t request_id, const nlohmann::ordered_json& header) {
  if (close_ch_.IsSet()) return Error::New("connection closed");
  std::lock_guard lock(mu_);
  Conn* c = conn_.load();
  if (c == nullptr) return Error::New("not connected");
  c->SetWriteDeadline(Clock::now() + timings_.write);
  Error err = WriteMessageJSON(*c, flags, request_id, header);
  c->SetWriteDeadline(std::nullopt);
  if (!err) return err;
  // A half-written message leaves the stream unusable; closing makes the
  // reader fail and end the session.
  c->Close();
  // When the session ended under the write (the camera hung up and the
  // reader closed the connection), the end is the cause, not the socket.
  if (close_ch_.IsSet()) return Error::New("connection closed");
  return err;
}

std::shared_ptr<Camera::PendingRequest> Camera::RegisterPending(uint32_t request_id) {
  auto req = std::make_shared<PendingRequest>();
  std::lock_guard lock(pending_mu_);
  pending_[request_id] = req;
  return req;
}

std::shared_ptr<Camera::PendingRequest> Camera::RemovePending(uint32_t request_id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return nullptr;
  auto req = std::move(it->second);
  pending_.erase(it);
  return req;
}

Result<Camera::PendingResponse> Camera::SendAndWait(uint32_t request_id, const nlohmann::ordered_json& header,
                                                    std::chrono::nanoseconds timeout) {
  auto req = RegisterPending(request_id);
  if (Error err = send(0, request_id, header)) {
    RemovePending(request_id);
    return err;
  }
  int which = Signal::WaitAny({&req->arrived, &close_ch_}, timeout);
  if (which == 0) {
    if (auto resp = req->ch.TryTake()) return std::move(*resp);
  }
  RemovePending(request_id);
  if (which == 1) return Error::New("connection closed");
  return Error::New(fmt::format("timeout waiting for response (reqID={})", request_id));
}

Error Camera::SendAndWaitAck(uint32_t request_id, const nlohmann::ordered_json& header,
                             std::chrono::nanoseconds timeout) {
  auto resp = SendAndWait(request_id, header, timeout);
  if (!resp.ok()) return resp.error();
  if (resp->flags & kFlagError) return ErrorAnswer(resp->header_json);
  return Error();
}

Result<FramePtr> Camera::Capture() {
  auto resp = SendAndWait(NextReqID(), ToJSON(CmdCaptureHeader{}), timings_.request);
  if (!resp.ok()) return Error::Wrap(resp.error(), "capture");
  if (resp->flags & kFlagError) return Error::Wrap(ErrorAnswer(resp->header_json), "capture error");
  auto header = ParseFrameHeader(resp->header_json);
  if (!header.ok()) return Error::Wrap(header.error(), "parse frame header");
  return MakeFrame(*header, std::move(resp->body));
}

Result<std::string> Camera::GetStatus() {
  auto resp = SendAndWait(NextReqID(), ToJSON(CmdGetStatusHeader{}), timings_.request);
  if (!resp.ok()) return Error::Wrap(resp.error(), "get_status");
  if (resp->flags & kFlagError) return Error::Wrap(ErrorAnswer(resp->header_json), "status error");
  return std::move(resp->header_json);
}

Error Camera::SetFPS(int64_t fps) {
  CmdSetFPSHeader h;
  h.fps = fps;
  return SendAndWaitAck(NextReqID(), ToJSON(h), timings_.request);
}

Error Camera::SetQuality(int64_t quality) {
  CmdSetQualityHeader h;
  h.quality = quality;
  return SendAndWaitAck(NextReqID(), ToJSON(h), timings_.request);
}

Error Camera::SetPrivacy(bool enabled) {
  CmdPrivacyHeader h;
  h.enabled = enabled;
  return SendAndWaitAck(NextReqID(), ToJSON(h), timings_.request);
}

void Camera::ReadLoop() {
  Conn& conn = *conn_.load();
  MessageReader reader(conn, MessageProgress{timings_.stall, kMessageProgressBytes});
  Message message;  // reused: its header text keeps its storage from one message to the next
  while (!close_ch_.IsSet()) {
    if (reader.Next(message)) break;
    if (message.request_id != 0 && (message.flags & (kFlagResponse | kFlagError))) {
      if (auto req = RemovePending(message.request_id)) {
        req->ch.TryPut(PendingResponse{message.flags, std::move(message.header_json), std::move(message.body)});
        req->arrived.Set();
        continue;
      }
    }
    std::string type;
    nlohmann::ordered_json header;
    if (!message.header_json.empty()) {
      auto parsed = ParseHeaderJSON(message.header_json);
      if (parsed.ok()) {
        header = std::move(*parsed);
        auto base = BaseHeaderFrom(header);
        if (base.ok()) type = std::move(base->type);
      }
    }
    if (type == "frame") {
      HandleFrame(header, std::move(message.body));
    } else if (type == "event") {
      HandleEvent(header);
    }
  }
  CloseOnce();
  FailAllPending();
  frames_.Close();
  fanout_->Close();
  read_done_.Set();
}

void Camera::HandleFrame(const nlohmann::ordered_json& header_json, SharedBytes body) {
  auto header = FrameHeaderFrom(header_json);
  if (!header.ok()) return;
  FramePtr frame = MakeFrame(*header, std::move(body));
  // Frames that go out of use here are released after the locks, so their
  // buffers never return to the body pool under a lock of ours.
  FramePtr replaced;
  {
    std::unique_lock lock(latest_frame_mu_);
    replaced = std::exchange(latest_frame_, frame);
  }
  if (!batched_) {
    fanout_->Publish(frame);
  } else if (fanout_->PublishBatched(frame)) {
    unwoken_viewers_ = true;
  }
  const FrameFanOut::PublishCounts viewers = fanout_->LastPublish();
  bool queue_full = false;
  if (frame_queue_) {
    unwoken_frames_ = batched_;
    const size_t wake_at = batched_ ? kFrameQueueCapacity / 4 : 1;
    if (!frames_.TryPutBatched(frame, wake_at)) {
      queue_full = true;
      std::optional<FramePtr> oldest = frames_.TryTake();
      // A consumer that raced in between has made room; if not, this frame is dropped.
      frames_.TryPutBatched(std::move(frame), wake_at);
    }
  }
  // When every consumer of frames is behind (each has just lost its oldest
  // frame), the reader gives up its core before reading on: a consumer that
  // has been woken but waits for a core then runs, instead of the reader
  // reading frames that only push more of them out. Nothing queued or
  // dropped changes; it only makes the reader yield to consumers.
  const size_t takers = viewers.subscribers + (frame_queue_ ? 1 : 0);
  const size_t behind = viewers.full + (queue_full ? 1 : 0);
  if (takers > 0 && behind == takers) std::this_thread::yield();
}

void Camera::WakeConsumers() {
  if (unwoken_frames_) frames_.Wake();
  if (unwoken_viewers_) fanout_->Wake();
  unwoken_frames_ = unwoken_viewers_ = false;
}

void Camera::HandleEvent(const nlohmann::ordered_json& header_json) {
  auto header = EventHeaderFrom(header_json);
  if (!header.ok()) return;
  std::vector<EventCallback> callbacks;
  {
    std::lock_guard lock(event_mu_);
    callbacks = event_cbs_;
  }
  // A callback may take its time: the frames before it go to their
  // consumers first.
  WakeConsumers();
  Event ev{header->event_type, header->ts_ms, header->detail};
  for (auto& cb : callbacks) cb(ev);
}

void Camera::FailAllPending() {
  std::lock_guard lock(pending_mu_);
  for (auto& [id, req] : pending_) {
    req->ch.TryPut(PendingResponse{kFlagError, std::string(kDisconnectedAnswer), SharedBytes()});
    req->arrived.Set();
  }
  pending_.clear();
}

void Camera::HeartbeatLoop() {
  const auto interval = timings_.heartbeat;
  auto next = Clock::now() + interval;
  while (!close_ch_.WaitFor(next - Clock::now())) {
    send(0, 0, ToJSON(HeartbeatHeader{}));
    next += interval;
    // A tick missed while a write stalled is skipped, as a ticker would.
    while (next <= Clock::now()) next += interval;
  }
}

FramePtr Camera::LatestFrame() const {
  std::shared_lock lock(latest_frame_mu_);
  return latest_frame_;
}

void Camera::OnEvent(EventCallback callback) {
  std::lock_guard lock(event_mu_);
  event_cbs_.push_back(std::move(callback));
}

}  // namespace kiv::camera
