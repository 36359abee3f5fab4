/*
 * Runs nghttp2 over a Conn so that several threads can share one connection. Start sends the
 * settings and launches the reader; Do queues a request, enters its state in the stream table and
 * sleeps until a callback reports the response head. Body bytes collect in that state until
 * H2Response::Read takes them. One mutex in H2Core covers the session, the table and the stream
 * states, and one condition variable wakes the waiters, which recheck their own stream.
 */
#include "mesh/control/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace kiv::mesh {

// Shared by the stream table, Do and the H2Response, so unread body bytes and the final error
// outlive the table entry that OnStreamClose erases. ended means the server finished sending; err
// means the stream failed.
struct H2StreamState {
  int32_t id = -1;
  std::string request_body;
  size_t request_off = 0;
  int status = 0;
  bool head_done = false;
  std::string body;  // received and not yet read
  bool ended = false;
  Error err;
};

struct H2Core {
  std::unique_ptr<Conn> conn;
  std::string authority;
  std::mutex mu;  // guards everything below, and every call on session
  std::condition_variable cv;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2StreamState>> streams;
  Error broken;
  std::thread reader;

  ~H2Core() {
    if (session) nghttp2_session_del(session);
  }

  // Needs mu held. Only the first failure is stored, so a read error that follows Close does not
  // replace its reason.
  void FailLocked(const Error& err) {
    if (!broken) broken = err ? err : Error::New("http2: connection closed");
    for (auto& [id, s] : streams) {
      if (!s->ended && !s->err) s->err = broken;
    }
    cv.notify_all();
  }

  // Writes everything nghttp2 has queued. Called with mu held.
  void FlushLocked() {
    if (broken) return;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        FailLocked(Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
        return;
      }
      if (n == 0) return;
      auto wrote = conn->Write(data, static_cast<size_t>(n));
      if (!wrote) {
        FailLocked(Error::Wrap(wrote.error(), "http2 write"));
        conn->Close();
        return;
      }
    }
  }

  void ReadLoop() {
    uint8_t buf[16384];
    for (;;) {
      // The blocking read runs without mu, so other threads can submit requests and take body
      // bytes meanwhile.
      auto n = conn->Read(buf, sizeof buf);
      std::lock_guard lock(mu);
      if (!n) {
        FailLocked(n.error().Is(Eof()) ? Error::New("http2: connection closed by server") : Error::Wrap(n.error(), "http2 read"));
        return;
      }
      // Runs the callbacks below on this thread with mu already held, so they must not lock it
      // again.
      ssize_t rc = nghttp2_session_mem_recv(session, buf, *n);
      if (rc < 0) {
        FailLocked(Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rc))));
        conn->Close();
        return;
      }
      FlushLocked();
      if (broken) return;
    }
  }

  std::shared_ptr<H2StreamState> Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
};

namespace {

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* core = static_cast<H2Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = core->Find(frame->hd.stream_id);
  if (!s) return 0;
  if (namelen == 7 && std::memcmp(name, ":status", 7) == 0) {
    int st = 0;
    for (size_t i = 0; i < valuelen; ++i) st = st * 10 + (value[i] - '0');
    s->status = st;
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* core = static_cast<H2Core*>(user);
  auto s = core->Find(frame->hd.stream_id);
  if (!s) return 0;
  // A 1xx status is interim: 103 leaves head_done false, and the later HEADERS frame with the
  // final status sets it.
  if (frame->hd.type == NGHTTP2_HEADERS && s->status >= 200) s->head_done = true;
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    s->head_done = true;
    s->ended = true;
  }
  core->cv.notify_all();
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  auto* core = static_cast<H2Core*>(user);
  if (auto s = core->Find(stream_id)) {
    s->body.append(reinterpret_cast<const char*>(data), len);
    core->cv.notify_all();
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* core = static_cast<H2Core*>(user);
  if (auto s = core->Find(stream_id)) {
    // A stream closed before END_STREAM gets an error even with code 0, so a cut-off body is not
    // taken for a complete one.
    if (!s->ended && !s->err) {
      s->err = error_code ? Error::New(std::string("http2: stream reset: ") + nghttp2_http2_strerror(error_code))
                          : Error::New("http2: stream closed");
    }
    s->head_done = true;
    core->streams.erase(stream_id);
  }
  core->cv.notify_all();
  return 0;
}

// nghttp2 may call this several times for one body. With 20000 bytes and a length of 16384 it
// copies 16384, then 3616 and sets EOF; an empty body sets EOF at once. source->ptr is a raw
// pointer, kept valid by the entry in streams.
ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2StreamState*>(source->ptr);
  size_t n = std::min(length, s->request_body.size() - s->request_off);
  std::memcpy(buf, s->request_body.data() + s->request_off, n);
  s->request_off += n;
  if (s->request_off == s->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Waits on the core's condition until done() or the scope ends. The scope's
// callback may run at once on this thread, so mu is released around it.
template <class Pred>
Error WaitLocked(const std::shared_ptr<H2Core>& core, std::unique_lock<std::mutex>& lock, const Scope& scope,
                 Pred done) {
  if (done()) return {};
  lock.unlock();
  auto reg = scope.OnDone([w = std::weak_ptr<H2Core>(core)] {
    // The weak pointer lets the callback fire after the core is gone. Taking mu before notifying
    // prevents a lost wake-up between a waiter's check of scope.Done() and its sleep.
    if (auto c = w.lock()) {
      std::lock_guard l(c->mu);
      c->cv.notify_all();
    }
  });
  lock.lock();
  core->cv.wait(lock, [&] { return done() || scope.Done(); });
  if (done()) return {};
  return scope.Err();
}

}  // namespace

H2Response::H2Response(std::shared_ptr<H2Core> core, std::shared_ptr<H2StreamState> stream)
    : core_(std::move(core)), stream_(std::move(stream)), status_(stream_->status) {}

H2Response::~H2Response() { Cancel(); }

void H2Response::Cancel() {
  std::lock_guard lock(core_->mu);
  if (stream_->ended || stream_->err || core_->broken) return;
  nghttp2_submit_rst_stream(core_->session, NGHTTP2_FLAG_NONE, stream_->id, NGHTTP2_CANCEL);
  // Set before the flush so that OnStreamClose, should it run while the reset is sent, keeps this
  // message.
  stream_->err = Error::New("http2: stream cancelled");
  core_->FlushLocked();
}

Result<size_t> H2Response::Read(const Scope& scope, void* buf, size_t n) {
  std::unique_lock lock(core_->mu);
  auto& s = *stream_;
  Error err = WaitLocked(core_, lock, scope, [&] { return !s.body.empty() || s.ended || s.err; });
  // Buffered bytes go out first; an end, a stream error or a finished scope shows only once the
  // body is drained.
  if (!s.body.empty()) {
    size_t take = std::min(n, s.body.size());
    std::memcpy(buf, s.body.data(), take);
    s.body.erase(0, take);
    return take;
  }
  if (s.ended) return Eof();
  if (s.err) return s.err;
  return err;
}

Result<std::string> H2Response::ReadAll(const Scope& scope, size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(scope, buf, sizeof buf);
    if (!n) {
      if (n.error().Is(Eof())) return out;
      return n.error();
    }
    out.append(buf, *n);
    if (out.size() > max) return Error::New("http2: response body too large");
  }
}

Result<std::unique_ptr<H2Client>> H2Client::Start(std::unique_ptr<Conn> conn, std::string authority) {
  auto core = std::make_shared<H2Core>();
  core->conn = std::move(conn);
  core->authority = std::move(authority);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  int rc = nghttp2_session_client_new(&core->session, cbs, core.get());
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) return Error::New("http2: cannot create session");
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  {
    std::lock_guard lock(core->mu);
    nghttp2_submit_settings(core->session, NGHTTP2_FLAG_NONE, settings, 2);
    // SETTINGS sets the window of each stream (1 << 20, 1 MiB) but not the connection's, so stream
    // 0 is raised to 4 MiB separately.
    nghttp2_session_set_local_window_size(core->session, NGHTTP2_FLAG_NONE, 0, 4 << 20);
    core->FlushLocked();
    if (core->broken) return core->broken;
  }
  // Captures a raw pointer: with a shared_ptr the reader could drop the last reference and destroy
  // the core from inside its own thread.
  core->reader = std::thread([c = core.get()] { c->ReadLoop(); });
  return std::unique_ptr<H2Client>(new H2Client(core));
}

H2Client::~H2Client() { Close(); }

// Fails the streams first, so waiters wake with this reason, then closes the conn to unblock the
// reader. The join runs without mu because the reader needs it to leave ReadLoop.
void H2Client::Close() {
  {
    std::lock_guard lock(core_->mu);
    core_->FailLocked(Error::New("http2: connection closed"));
  }
  core_->conn->Close();
  if (core_->reader.joinable()) core_->reader.join();
}

Error H2Client::Broken() const {
  std::lock_guard lock(core_->mu);
  return core_->broken;
}

Result<std::unique_ptr<H2Response>> H2Client::Do(const Scope& scope, const std::string& method,
                                                 const std::string& path,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 std::string body) {
  auto s = std::make_shared<H2StreamState>();
  s->request_body = std::move(body);
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method}, {":scheme", "https"}, {":authority", core_->authority}, {":path", path}};
  all.insert(all.end(), headers.begin(), headers.end());
  all.emplace_back("content-length", std::to_string(s->request_body.size()));
  std::vector<nghttp2_nv> nv;
  for (auto& [k, v] : all) {
    nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = ReadRequestBody;

  std::unique_lock lock(core_->mu);
  if (core_->broken) return core_->broken;
  int32_t id = nghttp2_submit_request(core_->session, nullptr, nv.data(), nv.size(), &provider, nullptr);
  if (id < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(id));
  s->id = id;
  // Entered before the flush, so that a failed write reaches this stream through FailLocked and
  // ends the wait below.
  core_->streams[id] = s;
  core_->FlushLocked();
  Error err = WaitLocked(core_, lock, scope, [&] { return s->head_done || s->err; });
  if (err || (s->err && !s->head_done)) {
    // Saved before the reset, because sending it can make OnStreamClose write its own error into
    // s. The reset tells the server to stop work on a request nobody awaits.
    Error why = err ? err : s->err;
    if (!s->ended && !core_->broken && core_->streams.count(id)) {
      nghttp2_submit_rst_stream(core_->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      core_->FlushLocked();
    }
    s->err = why;
    return why;
  }
  // Status 0 means the stream closed before any status came. With a status the response is still
  // returned, and Read reports the error later.
  if (s->err && s->status == 0) return s->err;
  lock.unlock();
  return std::make_unique<H2Response>(core_, s);
}

}  // namespace kiv::mesh
