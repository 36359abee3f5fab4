/*
 * Turns HTTP requests into camera operations and writes the replies. The constructor fills
 * routes_, and Handle then runs the guard and looks the path up there, with HandleIndex taking
 * whatever is left over. Camera handlers call SessionFor, which settles the address and gets the
 * shared session from GetOrConnect; when it gives nullptr the error reply is already written, so
 * they just return. Handlers share cameras_ under mu_, and connecting and camera operations happen
 * with that lock released.
 */
#include "webui/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/json_read.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/scope.h"
#include "common/tcp.h"
#include "webui/json_body.h"
#include "webui/page.h"

namespace kiv::webui {

namespace {

using camera::Camera;
using camera::Frame;
using camera::FramePtr;

constexpr int64_t kDefaultCameraPort = 8080;
// How often an idle stream looks whether its viewer has gone away.
constexpr auto kGoneCheckEvery = std::chrono::milliseconds(200);
// Used both in the stream's Content-Type header and before each part, which must agree or the
// viewer cannot find where a picture starts. The dashes in front of it belong only to the parts.
constexpr std::string_view kBoundary = "frameboundary";

// A failure as a one-line plain-text reply. The length is left out on
// purpose: the body goes out chunked.
void HttpError(ResponseWriter& w, int status, std::string_view text) {
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type, such as HTML, from the text of the message.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string line(text);
  line.push_back('\n');
  (void)w.Write(line);
}

// Sets no Content-Type, so a caller has to set it first; Reply sends the headers along with the
// body.
void WriteJson(ResponseWriter& w, const json::Value& value) {
  std::string body = CompactJSON(value);
  body.push_back('\n');
  (void)w.Reply(200, body);
}

void WriteFrame(ResponseWriter& w, const Frame& frame) {
  w.SetHeader("Content-Type", "image/jpeg");
  w.SetHeader("X-Frame-Index", std::to_string(frame.Index()));
  w.SetHeader("X-Resolution", frame.Resolution());
  (void)w.Reply(200, frame.Data());
}

// One part of the MJPEG stream, flushed at once. False when the viewer can
// no longer be written to.
bool WritePart(ResponseWriter& w, const Frame& frame) {
  auto data = frame.Data();
  char head[128];
  // made.size is the untruncated length, so head must hold the longest result or the view below
  // would run past the array. With this boundary and a 20-digit length the text takes 85 bytes of
  // the 128.
  auto made = fmt::format_to_n(head, sizeof head, "\r\n--{}\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n",
                               kBoundary, data.size());
  return !w.WriteFlushed(std::string_view(head, made.size), data);
}

}  // namespace

struct Server::SettingRoute {
  std::string_view path;  // "/api/set-fps"
  std::string_view name;  // named in "set NAME failed: ..."
  std::string_view key;   // the body's field, echoed in the reply
  bool boolean;           // a JSON boolean; otherwise an integer in [min, max]
  int64_t min;
  int64_t max;
  // HandleSetting calls this only with a value of the type that boolean selects, so the get<>() in
  // each route needs no type check.
  Error (*apply)(Camera& cam, const json::Value& value);
};

namespace {

// The routes that change one camera setting: POST {"KEY": value}, answered
// with {"KEY": value, "ok": true} once the camera has taken it.
constexpr Server::SettingRoute kSettingRoutes[] = {
    {"/api/set-fps", "fps", "fps", false, 1, 30,
     [](Camera& cam, const json::Value& v) { return cam.SetFPS(v.get<int64_t>()); }},
    {"/api/set-quality", "quality", "quality", false, 1, 100,
     [](Camera& cam, const json::Value& v) { return cam.SetQuality(v.get<int64_t>()); }},
    {"/api/set-privacy", "privacy", "enabled", true, 0, 0,
     [](Camera& cam, const json::Value& v) { return cam.SetPrivacy(v.get<bool>()); }},
};

}  // namespace

std::unique_ptr<Server> Server::New(const Config& cfg, Tuning tuning) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(cfg, std::move(tuning)));
}

// Members are initialized in the order the header declares them: guard_ reads tuning_.host_names,
// so tuning_ must stay declared ahead of it.
Server::Server(const Config& cfg, Tuning tuning)
    : cfg_([&] {
        // cfg_ is const, so the default port is filled in on a copy before the member is made.
        Config c = cfg;
        if (c.camera_port == 0) c.camera_port = kDefaultCameraPort;
        return c;
      }()),
      tuning_(std::move(tuning)),
      guard_(tuning_.host_names),
      http_([this](const HttpRequest& req, ResponseWriter& w) { Handle(req, w); }) {
  const std::pair<std::string_view, void (Server::*)(const HttpRequest&, ResponseWriter&)> plain[] = {
      {"/api/cameras", &Server::HandleCameras}, {"/api/frame", &Server::HandleFrame},
      {"/api/capture", &Server::HandleCapture}, {"/api/status", &Server::HandleStatus},
      {"/api/stream", &Server::HandleStream},
  };
  for (const auto& route : plain) {
    // The handler is copied into the lambda because the plain array is gone once the constructor
    // returns.
    routes_.emplace(route.first, [this, handler = route.second](const HttpRequest& req, ResponseWriter& w) {
      (this->*handler)(req, w);
    });
  }
  for (const SettingRoute& route : kSettingRoutes) {
    // Capturing route by reference works here because kSettingRoutes has static storage and
    // outlives the server.
    routes_.emplace(route.path,
                    [this, &route](const HttpRequest& req, ResponseWriter& w) { HandleSetting(route, req, w); });
  }
}

// Serving stops before any member is destroyed, since running handlers use cameras_, cfg_ and the
// rest.
Server::~Server() { Shutdown(); }

Error Server::ListenAndServe() {
  log::Printf("Web UI listening on http://localhost:{}", cfg_.port);
  if (auto err = Listen()) return err;
  return Serve();
}

Error Server::Listen() { return http_.Listen(tuning_.listen_host, cfg_.port); }

Error Server::Serve() { return http_.Serve(); }

void Server::Shutdown() { http_.Shutdown(); }

void Server::Handle(const HttpRequest& req, ResponseWriter& w) {
  // Checked ahead of routing, so a refused request never reaches a handler or opens a camera
  // connection.
  if (auto refused = guard_.Check(req)) {
    HttpError(w, 403, *refused);
    return;
  }
  // The whole path must match: "/api/frame/" is not "/api/frame" and ends as a 404 from
  // HandleIndex.
  auto route = routes_.find(req.path);
  // Every path that is not an API route belongs to the page route.
  if (route == routes_.end()) {
    HandleIndex(req, w);
    return;
  }
  route->second(req, w);
}

// The query's camera wins over the configured one; the result is empty when neither names an
// address.
std::string Server::CameraIp(const HttpRequest& req) const {
  std::string ip = req.QueryValue("camera");
  return ip.empty() ? cfg_.camera_ip : ip;
}

// Gives the live session for ip or makes one, with at most one connect per address at a time. If
// three requests ask for an unconnected address together, the first creates the ConnectAttempt and
// dials, while the other two find it in the slot, wait, and return the same session or the same
// error.
Result<std::shared_ptr<Camera>> Server::GetOrConnect(const std::string& ip) {
  std::shared_ptr<ConnectAttempt> attempt;
  std::shared_ptr<Camera> dead;
  bool connect_here = false;
  {
    std::lock_guard lock(mu_);
    // An unknown address gets an empty slot here, which holds the attempt until the connect ends.
    CameraSlot& slot = cameras_[ip];
    if (slot.session && slot.session->IsConnected()) return slot.session;
    if (!slot.connecting) {
      slot.connecting = std::make_shared<ConnectAttempt>();
      // Taken out of the slot under the lock but closed after it is released, so closing delays no
      // request for another camera.
      dead = std::move(slot.session);
      connect_here = true;
    }
    // A shared copy, because the slot drops its own pointer to the attempt before the waiters have
    // read the result.
    attempt = slot.connecting;
  }
  if (!connect_here) {
    // A connect to this address is under way: its outcome is ours too.
    attempt->done.Wait();
    return attempt->result;
  }

  if (dead) {
    log::Printf("cached connection to {} is dead; reconnecting", ip);
    dead->Close();
    dead.reset();
  }
  auto cam = Camera::New("camera", ip, static_cast<int>(cfg_.camera_port));
  // The dialer, timings and queue setting are all given before Connect, so they hold from the
  // session's first use.
  if (cfg_.dialer) cam->SetDialer(cfg_.dialer);
  if (tuning_.session_timings) cam->SetTimings(*tuning_.session_timings);
  // Streams take frames through subscriptions; nobody takes from the
  // session's own queue.
  cam->SetFrameQueue(false);
  Error err = cam->Connect();
  {
    std::lock_guard lock(mu_);
    // The entry is sure to be there: only the thread that connects erases it, and connecting kept
    // any second thread from starting for this address.
    auto slot = cameras_.find(ip);
    // Cleared in the same locked step that stores the session or erases the slot, so a new request
    // sees either a usable session or a fresh start, never a finished attempt.
    slot->second.connecting.reset();
    if (err) {
      // A failed connect leaves nothing behind.
      cameras_.erase(slot);
    } else {
      slot->second.session = cam;
    }
  }
  if (err) {
    attempt->result = err;
  } else {
    log::Printf("TCP connected to {}", JoinHostPort(ip, static_cast<int>(cfg_.camera_port)));
    attempt->result = cam;
  }
  // Must follow the write to result, which waiters read without taking mu_.
  attempt->done.Set();
  return attempt->result;
}

std::shared_ptr<Camera> Server::SessionFor(const HttpRequest& req, ResponseWriter& w) {
  std::string ip = CameraIp(req);
  if (ip.empty()) {
    HttpError(w, 400, "no camera specified");
    return nullptr;
  }
  auto cam = GetOrConnect(ip);
  if (!cam.ok()) {
    HttpError(w, 502, "connect failed: " + cam.error().message());
    return nullptr;
  }
  return *cam;
}

void Server::HandleIndex(const HttpRequest& req, ResponseWriter& w) {
  // Unknown paths end up here too, so anything but the root is a 404.
  if (req.path != "/") {
    HttpError(w, 404, "404 page not found");
    return;
  }
  std::string_view page = IndexPage();
  if (page.empty()) {
    HttpError(w, 500, "internal error");
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  (void)w.Reply(200, page);
}

void Server::HandleCameras(const HttpRequest&, ResponseWriter& w) {
  w.SetHeader("Content-Type", "application/json");
  std::vector<CameraEntry> list;
  if (cfg_.registry) {
    auto found = cfg_.registry->DiscoverCameras();
    if (!found.ok()) {
      log::Printf("discover error: {}", found.error().message());
      // A failed discovery is still a 200, with an empty list.
      WriteJson(w, json::Value::array());
      return;
    }
    list = std::move(*found);
  }
  // The configured camera is listed first unless discovery found its address: configured B with A
  // found gives B, A.
  if (!cfg_.camera_ip.empty() &&
      std::none_of(list.begin(), list.end(), [&](const CameraEntry& c) { return c.ip == cfg_.camera_ip; })) {
    list.insert(list.begin(), CameraEntry{"camera", cfg_.camera_ip});
  }
  // Made an array explicitly so that no cameras gives [] and not null.
  json::Value out = json::Value::array();
  for (const auto& c : list) out.push_back(json::Value{{"name", c.name}, {"ip", c.ip}});
  WriteJson(w, out);
}

void Server::HandleFrame(const HttpRequest& req, ResponseWriter& w) {
  auto cam = SessionFor(req, w);
  if (!cam) return;
  FramePtr frame = cam->LatestFrame();
  // A session can be connected before its first picture has arrived.
  if (!frame) {
    HttpError(w, 503, "no frame available yet");
    return;
  }
  WriteFrame(w, *frame);
}

void Server::HandleCapture(const HttpRequest& req, ResponseWriter& w) {
  // Looked at before SessionFor, so a wrong method never causes a connect.
  if (req.method != "POST") {
    HttpError(w, 405, "method not allowed");
    return;
  }
  auto cam = SessionFor(req, w);
  if (!cam) return;
  auto frame = cam->Capture();
  if (!frame.ok()) {
    HttpError(w, 502, "capture failed: " + frame.error().message());
    return;
  }
  WriteFrame(w, **frame);
}

void Server::HandleStatus(const HttpRequest& req, ResponseWriter& w) {
  auto cam = SessionFor(req, w);
  if (!cam) return;
  auto status = cam->GetStatus();
  if (!status.ok()) {
    HttpError(w, 502, "status failed: " + status.error().message());
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  (void)w.Reply(200, *status);
}

// Runs until the viewer leaves, a write fails or the subscription closes.
void Server::HandleStream(const HttpRequest& req, ResponseWriter& w) {
  auto cam = SessionFor(req, w);
  if (!cam) return;
  w.SetHeader("Content-Type", fmt::format("multipart/x-mixed-replace; boundary={}", kBoundary));
  w.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  w.SetHeader("Connection", "keep-alive");
  // The status is sent from here on, so later trouble can only end the stream, not turn into an
  // error reply.
  w.WriteHeader(200);

  // This viewer's own queue: every pushed frame, starting with the latest;
  // falling behind loses its own oldest frames only.
  auto subscription = cam->Subscribe(tuning_.viewer_frames);
  // A reference into subscription, which must stay alive for the whole loop.
  camera::FrameQueue& frames = subscription->Frames();
  auto repeat_at = Clock::now() + tuning_.stream_repeat;
  // Looking costs a system call, so while frames flow it is done once per
  // kGoneCheckEvery rather than before every part.
  auto gone_check_at = Clock::now();
  for (;;) {
    if (Clock::now() >= gone_check_at) {
      if (w.ClientGone()) return;
      gone_check_at = Clock::now() + kGoneCheckEvery;
    }
    // With 10 s left until the repeat this waits 200 ms, with 50 ms left it waits 50 ms, and once
    // overdue it does not wait.
    auto wait = std::clamp<Clock::duration>(repeat_at - Clock::now(), Clock::duration::zero(), kGoneCheckEvery);
    bool closed = false;
    std::optional<FramePtr> frame = frames.TakeFor(wait, &closed);
    if (frame) {
      if (!WritePart(w, **frame)) return;
      repeat_at = Clock::now() + tuning_.stream_repeat;
      continue;
    }
    if (closed) return;
    // Only a 200 ms slice has passed, so go round again and look for the viewer.
    if (Clock::now() < repeat_at) continue;
    if (FramePtr latest = cam->LatestFrame()) {
      if (!WritePart(w, *latest)) return;
    }
    // Restarted even when there was no picture to repeat, or the loop would spin without waiting.
    repeat_at = Clock::now() + tuning_.stream_repeat;
  }
}

void Server::HandleSetting(const SettingRoute& route, const HttpRequest& req, ResponseWriter& w) {
  if (req.method != "POST") {
    HttpError(w, 405, "method not allowed");
    return;
  }
  // The session comes before the body, so a bad body sent for an unreachable camera gets 502, not
  // 400.
  auto cam = SessionFor(req, w);
  if (!cam) return;
  json::Value value;
  if (route.boolean) {
    bool enabled = false;
    if (!DecodeBooleanField(req.body, route.key, &enabled)) {
      HttpError(w, 400, "invalid JSON body");
      return;
    }
    value = enabled;
  } else {
    int64_t number = 0;
    if (!DecodeIntegerField(req.body, route.key, &number)) {
      HttpError(w, 400, "invalid JSON body");
      return;
    }
    // Both ends are allowed: fps 30 passes, while 31 is answered "fps must be 1-30" and the camera
    // is not asked.
    if (number < route.min || number > route.max) {
      HttpError(w, 400, fmt::format("{} must be {}-{}", route.key, route.min, route.max));
      return;
    }
    value = number;
  }
  if (auto err = route.apply(*cam, value)) {
    HttpError(w, 502, fmt::format("set {} failed: {}", route.name, err.message()));
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  // The reply's keys in byte order, as the page has always been sent them.
  WriteJson(w, json::Value(std::map<std::string, json::Value>{{std::string(route.key), value}, {"ok", true}}));
}

}  // namespace kiv::webui
