// The web bridge: a local HTTP server that serves the page and turns API
// requests into operations on camera sessions, one shared session per camera
// address, replaced when a later request finds it dead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/frame.h"
#include "camera/session.h"
#include "common/conn.h"
#include "common/error.h"
#include "common/queue.h"
#include "webui/camera_lister.h"
#include "webui/http_server.h"
#include "webui/request_guard.h"

namespace kiv::webui {

struct Config {
  int64_t port = 0;                  // TCP port the bridge listens on
  std::string camera_ip;              // the configured camera; empty when there is none
  int64_t camera_port = 0;            // TCP port of every camera; New turns 0 into 8080
  CameraLister* registry = nullptr;  // set only in discovery mode; must outlive the server
  kiv::Dialer* dialer = nullptr;     // given to every new session; nullptr dials plain TCP
};

// Settings the command line never changes; tests and benchmarks do.
struct Tuning {
  // Where to listen; empty means every interface.
  std::string listen_host;
  // How long a stream waits for a new frame before it sends the latest again.
  std::chrono::nanoseconds stream_repeat = std::chrono::seconds(10);
  // Names of this machine accepted in the Host header, besides loopback
  // names, IP literals and the system's host name.
  std::vector<std::string> host_names;
  // Pushed frames a stream keeps for its viewer; beyond them the oldest is
  // dropped, for that viewer only.
  size_t viewer_frames = 4;
  // Session time limits; the session's own defaults when unset.
  std::optional<camera::Timings> session_timings;
};

class Server {
 public:
  static std::unique_ptr<Server> New(const Config& cfg, Tuning tuning = {});
  ~Server();  // stops serving; the sessions end with the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs the address and serves on every interface at Port until serving
  // fails (the port is taken, say); returns only with that error.
  Error ListenAndServe();

  // The two halves of ListenAndServe, for embedding and tests: Listen binds
  // (Port 0 picks a free port, then BoundPort tells which), Serve accepts
  // until Shutdown. Shutdown cuts open requests and waits for them.
  Error Listen();
  int BoundPort() const { return http_.Port(); }
  Error Serve();
  void Shutdown();
  // HTTP connections open right now (a stream holds one until it ends).
  size_t OpenConnections() { return http_.ActiveConnections(); }

  // Every request comes through here: the safety checks, then the route.
  void Handle(const HttpRequest& req, ResponseWriter& w);

  // A route that sets one camera setting from one field of a JSON body;
  // the table of them is server.cpp's.
  struct SettingRoute;

 private:
  using RouteHandler = std::function<void(const HttpRequest&, ResponseWriter&)>;

  Server(const Config& cfg, Tuning tuning);

  std::string CameraIp(const HttpRequest& req) const;
  Result<std::shared_ptr<camera::Camera>> GetOrConnect(const std::string& ip);
  // Steps 2 and 3 of every camera route: the address, then the session.
  // Replies with the error itself and gives nullptr on failure.
  std::shared_ptr<camera::Camera> SessionFor(const HttpRequest& req, ResponseWriter& w);

  void HandleIndex(const HttpRequest& req, ResponseWriter& w);
  void HandleCameras(const HttpRequest& req, ResponseWriter& w);
  void HandleFrame(const HttpRequest& req, ResponseWriter& w);
  void HandleCapture(const HttpRequest& req, ResponseWriter& w);
  void HandleStatus(const HttpRequest& req, ResponseWriter& w);
  void HandleStream(const HttpRequest& req, ResponseWriter& w);
  // 405 for anything but POST, then the session, the body, the range, the
  // camera; each failure replies with its own error.
  void HandleSetting(const SettingRoute& route, const HttpRequest& req, ResponseWriter& w);

  const Config cfg_;
  const Tuning tuning_;
  const RequestGuard guard_;
  std::map<std::string, RouteHandler, std::less<>> routes_;

  // One connect under way for one address: those who ask for the address
  // meanwhile wait for it and share its outcome.
  struct ConnectAttempt {
    Signal done;  // set once result is written
    Result<std::shared_ptr<camera::Camera>> result = Error::New("connect did not finish");
  };
  // What the bridge holds for one camera address.
  struct CameraSlot {
    std::shared_ptr<camera::Camera> session;      // alive, or dead until the next request replaces it
    std::shared_ptr<ConnectAttempt> connecting;  // the connect under way, if any
  };

  // Guards cameras_. Held only to look up and update, never across a
  // connect, so one camera that is slow to answer holds up no other.
  std::mutex mu_;
  std::map<std::string, CameraSlot> cameras_;

  HttpServer http_;
};

}  // namespace kiv::webui
