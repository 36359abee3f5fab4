// The bridge over real HTTP on loopback, in front of the simulated camera.
#include "webui/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "camera/protocol.h"
#include "camera/simulator.h"
#include "common/log.h"
#include "common/queue.h"
#include "common/tcp.h"
#include "http_test_client.h"

namespace kiv::webui {
namespace {

using namespace std::chrono_literals;
using kivlab::camera::CameraSimulator;
using kivlab::camera::SimulatorOptions;
using testing::Fetch;
using testing::HttpConn;
using testing::Response;

// The text the simulator puts in its error answers. ExpectErrorReply compares whole bodies, so
// this must match the simulator's wording to the letter.
constexpr char kErrorAnswer[] = "SIMULATED_FAULT: error answers are switched on";

// Plays the registry. A non-empty fail wins over list, so a case can fill both and show that no
// entry gets through when the lookup fails.
class FakeLister : public CameraLister {
 public:
  std::vector<CameraEntry> list;
  std::string fail;
  Result<std::vector<CameraEntry>> DiscoverCameras() override {
    if (!fail.empty()) return Error::New(fail);
    return list;
  }
};

// Waits up to 10 s for cond; the tests never depend on how fast it holds.
bool Eventually(const std::function<bool()>& cond) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// A camera played by the test: it takes the bridge's session and pushes
// exactly the frames the test asks for, when it asks.
class FakeCamera {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports. The check is an EXPECT
  // because gtest's fatal assertions cannot be used in a constructor; after a failure listener_
  // stays null and Port() gives 0.
  FakeCamera() {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (l.ok()) listener_ = std::move(l).value();
  }
  int Port() const { return listener_ ? listener_->Port() : 0; }
  int Accepted() const { return accepted_; }
  // Takes the bridge's connection (the bridge connects on its first request).
  bool Accept() {
    // The 10 s limit turns a bridge that never connects into a failed test instead of a hang. A
    // later success replaces conn_, which drops the connection held before.
    auto c = listener_->Accept(Scope::Background().WithTimeout(10s));
    if (!c.ok()) return false;
    conn_ = std::move(c).value();
    ++accepted_;
    return true;
  }
  // The picture of frame `index`: a JPEG start marker, the index, padding.
  static std::string Picture(int index, size_t size = 64) {
    // The index in the text makes each frame a different string, so a test can tell which one
    // arrived. Frame 1 at size 64 is 11 bytes of marker and text plus 53 dots. The text is never
    // cut: a size below its length has no effect.
    std::string p = fmt::format("\xFF\xD8 frame {} ", index);
    if (p.size() < size) p.resize(size, '.');
    return p;
  }
  // Needs a successful Accept first, as conn_ is null until then. A failed ASSERT in here returns
  // from Push alone; the calling test is marked failed but runs on.
  void Push(int index, size_t size = 64) {
    std::string body = Picture(index, size);
    // The JSON carries the index and size, and the picture follows as the message body. The span
    // only points into body, so body has to live until the call returns.
    auto msg = camera::EncodeMessage(
        0, 0, nlohmann::ordered_json{{"type", "frame"}, {"index", index}, {"width", 16}, {"height", 9}},
        std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(msg.ok());
    ASSERT_TRUE(conn_->Write(msg->data(), msg->size()).ok());
  }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<TcpConn> conn_;
  int accepted_ = 0;
};

// Dials the system's TCP stack, except that a dial to a held host waits
// until the test lets it go (then fails, or goes through) or its scope ends.
class GatedDialer : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialContext(const Scope& scope, std::string_view network,
                                            std::string_view address) override {
    auto hp = SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    std::shared_ptr<Gate> gate;
    {
      // The lock covers the counting and the gate lookup and is dropped before the wait. Held any
      // longer, it would block LetGo and LetGoAll, which need it to open the gate, and the dial
      // could not be released.
      std::lock_guard lock(mu_);
      ++dials_[hp->first];
      addresses_.emplace_back(address);
      // Copying the shared_ptr keeps the gate alive for this dial even if Hold puts another one in
      // the map meanwhile.
      if (auto it = gates_.find(hp->first); it != gates_.end()) gate = it->second;
    }
    if (gate) {
      ++gate->waiting;
      // The signal wakes the wait but the scope does not, so the wait is cut into 5 ms pieces with
      // a look at the scope between them. That lets a bridge shutdown or timeout end a held dial.
      while (!gate->open.WaitFor(5ms) && !scope.Done()) {
      }
      --gate->waiting;
      // The loop ends for either reason, so the signal is asked again. A gate that is open wins
      // over a scope that has ended; otherwise the dial fails with the scope's own error.
      if (!gate->open.IsSet()) return Error::Wrap(scope.Err(), "dial");
      // Tests expect this text at the end of the bridge's "connect failed" reply.
      if (!gate->pass) return Error::New("no route to camera");
    }
    return TcpDialer().DialContext(scope, network, address);
  }
  // Dials to host wait from now on; once let go they go through when pass.
  void Hold(const std::string& host, bool pass) {
    auto gate = std::make_shared<Gate>();
    // Set before the gate goes into the map, so no dial can see a gate whose outcome is still
    // undecided.
    gate->pass = pass;
    std::lock_guard lock(mu_);
    // A second Hold for a host replaces its gate. Dials already waiting on the old one are then
    // out of reach of LetGo and LetGoAll.
    gates_[host] = gate;
  }
  // The gate stays in the map, open, so later dials to the host go straight on with the same
  // outcome. The host must have been held before: the lookup uses at(), which throws for an
  // unknown one.
  void LetGo(const std::string& host) { GateOf(host)->open.Set(); }
  void LetGoAll() {
    std::lock_guard lock(mu_);
    for (auto& [host, gate] : gates_) gate->open.Set();
  }
  // Counts the dials inside the gate at this moment, not those so far; tests poll it to know that
  // a connect is really pending.
  int Waiting(const std::string& host) { return GateOf(host)->waiting.load(); }
  int Dials(const std::string& host) {
    std::lock_guard lock(mu_);
    // The index operator adds a zero for a host never dialled, so this writes to the map and needs
    // the lock even though it reads like a query.
    return dials_[host];
  }
  // Gives a copy, in the order the dials came in, of the full address strings with their ports.
  std::vector<std::string> Addresses() {
    std::lock_guard lock(mu_);
    return addresses_;
  }

 private:
  struct Gate {
    Signal open;
    bool pass = false;  // written before open is set
    // Changed by dialling threads and read by the test without mu_, hence atomic.
    std::atomic<int> waiting{0};
  };
  // Hands out a shared pointer, so callers can use the gate after the lock is gone.
  std::shared_ptr<Gate> GateOf(const std::string& host) {
    std::lock_guard lock(mu_);
    return gates_.at(host);
  }
  std::mutex mu_;  // guards the maps and the list
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::map<std::string, int> dials_;
  std::vector<std::string> addresses_;
};

// Gives each test its own bridge on loopback and, if asked for, a simulated camera. StartCamera
// has to come before StartBridge, which takes the simulator's port from it; Get and Post then talk
// to port_, each on a fresh connection. Log lines gather in log_ from SetUp on and are read
// through Logs().
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSinkForTest(&log_); }

  void TearDown() override {
    // A dial still held would keep its request, and the bridge's shutdown, waiting.
    dialer_.LetGoAll();
    // The bridge stops while its camera is still there, and the sink is taken away last, so that
    // lines logged on the way down still have a string to land in.
    StopBridge();
    if (sim_) sim_->Stop();
    log::SetSinkForTest(nullptr);
  }

  // Overwrites the size and the event interval in o, so a test cannot choose them here. The fixed
  // size is why replies are expected to say "160x90".
  void StartCamera(SimulatorOptions o = {}) {
    o.width = 160;
    o.height = 90;
    o.event_every = 0ms;
    sim_ = std::make_unique<CameraSimulator>(o);
    ASSERT_FALSE(sim_->Start()) << "simulator did not start";
  }

  // A bridge whose cameras are all on the simulator's port.
  void StartBridge(Config cfg = {}, Tuning tuning = {}) {
    // Only a port of 0 is filled in, so tests with a FakeCamera can pass its port instead.
    if (sim_ && cfg.camera_port == 0) cfg.camera_port = sim_->Port();
    tuning.listen_host = "127.0.0.1";
    server_ = Server::New(cfg, tuning);
    // Listening before the thread starts means the port is known and a test may connect as soon as
    // this returns; a connection made early waits in the system's queue until Serve takes it.
    Error err = server_->Listen();
    ASSERT_FALSE(err) << err.message();
    port_ = server_->BoundPort();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  void StopBridge() {
    // Without a running bridge this does nothing, so TearDown can call it after any test.
    if (!server_) return;
    server_->Shutdown();
    // Serve runs on the server object, so the thread has to be over before the object is
    // destroyed.
    serving_.join();
    server_.reset();
  }

  // Extra headers are given as whole lines, each with its own "\r\n". A Host line among them takes
  // the place of the default one.
  std::optional<Response> Get(std::string_view target, std::string_view headers = {}) {
    return Fetch(port_, "GET", target, {}, headers);
  }
  std::optional<Response> Post(std::string_view target, std::string_view body = {}, std::string_view headers = {}) {
    return Fetch(port_, "POST", target, body, headers);
  }

  // The log so far. Swapping the sink takes the logger's lock, which orders
  // every earlier line before this read.
  std::string Logs() {
    log::SetSinkForTest(nullptr);
    std::string copy = log_;
    log::SetSinkForTest(&log_);
    return copy;
  }

  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits would count too. Log
    // needles that end in a newline pin the end of the line: port 4000 then does not match inside
    // 40001.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  GatedDialer dialer_;  // outlives the bridge, which may be dialling through it
  std::unique_ptr<CameraSimulator> sim_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
  std::string log_;
};

// The shape shared by the bridge's plain-text errors: the text plus one newline, and no
// Content-Length, so the client finds the end by the chunks or by the close. The first ASSERT
// guards the dereferences below it, but it leaves this helper only, not the calling test.
void ExpectErrorReply(const std::optional<Response>& r, int status, const std::string& text) {
  ASSERT_TRUE(r) << "no reply";
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, text + "\n");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r->HasHeader("Content-Length"));
}

// Sets how long a stream waits without a new frame before it sends the last one again. Tests use a
// short interval to see repeats soon, and 10 s, longer than ReadPart's default wait of 5 s, to
// keep repeats out of a count of pushed frames.
Tuning RepeatEvery(std::chrono::nanoseconds interval) {
  Tuning t;
  t.stream_repeat = interval;
  return t;
}

bool IsJPEG(const std::string& b) {
  // The casts matter where char is signed: there 0xFF would be read as -1 and not equal 255. The
  // length is tested first, so both indexes exist. Only the start marker is looked at, not the
  // rest of the picture.
  return b.size() > 4 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8;
}

struct RouteCase {
  // Becomes part of the gtest name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* method;
  const char* target;  // "CAM" stands for the simulator's address, "DEAD" for one nobody listens on
  const char* body;
  int status;
  const char* reply;  // whole body; error texts get their newline added
};

// gtest builds a new fixture for each row, so a setting changed by one row cannot show up in
// another.
class RouteTable : public BridgeTest, public ::testing::WithParamInterface<RouteCase> {};

std::string Expand(std::string s) {
  for (auto [from, to] : {std::pair{"CAM", "127.0.0.1"}, std::pair{"DEAD", "127.0.0.2"}}) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from)) s.replace(p, strlen(from), to);
  }
  return s;
}

TEST_P(RouteTable, AnswersWithStatusAndExactBody) {
  StartCamera();
  StartBridge();
  const RouteCase& c = GetParam();
  auto r = Fetch(port_, c.method, Expand(c.target), c.body);
  ASSERT_TRUE(r);
  // JSON replies are listed with their newline and compared as they are; error texts are listed
  // without it, and ExpectErrorReply adds it.
  if (c.status == 200) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, c.reply);
  } else {
    ExpectErrorReply(r, c.status, c.reply);
  }
}

// Many rows break two rules at once to pin down which is reported: NoCameraBadBody has neither an
// address nor JSON and must name the address, and the DEAD rows get 405 where a connect attempt
// would have given 502. Method names are case-sensitive, so "post" is refused. FpsNull gets the
// range error because null is valid JSON but leaves the value at its start, outside 1-30.
INSTANTIATE_TEST_SUITE_P(
    ErrorOrderAndSettings, RouteTable,
    ::testing::Values(
        // 405 comes before everything, even without a camera.
        RouteCase{"GetCapture", "GET", "/api/capture", "", 405, "method not allowed"},
        RouteCase{"GetSetFPS", "GET", "/api/set-fps", "", 405, "method not allowed"},
        RouteCase{"PutSetQuality", "PUT", "/api/set-quality?camera=CAM", "{\"quality\":5}", 405, "method not allowed"},
        RouteCase{"LowerCasePost", "post", "/api/set-privacy?camera=CAM", "{}", 405, "method not allowed"},
        RouteCase{"GetSetQualityNoCamera", "GET", "/api/set-quality", "", 405, "method not allowed"},
        RouteCase{"GetSetPrivacyNoCamera", "GET", "/api/set-privacy", "", 405, "method not allowed"},
        RouteCase{"PutSetFPSDeadCamera", "PUT", "/api/set-fps?camera=DEAD", "{\"fps\":5}", 405, "method not allowed"},
        RouteCase{"GetSetQualityDeadCamera", "GET", "/api/set-quality?camera=DEAD", "", 405, "method not allowed"},
        RouteCase{"DeleteSetPrivacyDeadCamera", "DELETE", "/api/set-privacy?camera=DEAD", "", 405,
                  "method not allowed"},
        // Then the address.
        RouteCase{"NoCameraCapture", "POST", "/api/capture", "", 400, "no camera specified"},
        RouteCase{"EmptyCameraStatus", "GET", "/api/status?camera=", "", 400, "no camera specified"},
        RouteCase{"NoCameraFrame", "GET", "/api/frame", "", 400, "no camera specified"},
        RouteCase{"NoCameraStream", "GET", "/api/stream", "", 400, "no camera specified"},
        RouteCase{"NoCameraBadBody", "POST", "/api/set-fps", "nonsense", 400, "no camera specified"},
        // Then the body, then its range.
        RouteCase{"EmptyBody", "POST", "/api/set-fps?camera=CAM", "", 400, "invalid JSON body"},
        RouteCase{"EmptyBodyQuality", "POST", "/api/set-quality?camera=CAM", "", 400, "invalid JSON body"},
        RouteCase{"EmptyBodyPrivacy", "POST", "/api/set-privacy?camera=CAM", "", 400, "invalid JSON body"},
        RouteCase{"Fraction", "POST", "/api/set-fps?camera=CAM", "{\"fps\":5.5}", 400, "invalid JSON body"},
        RouteCase{"Exponent", "POST", "/api/set-fps?camera=CAM", "{\"fps\":1e1}", 400, "invalid JSON body"},
        RouteCase{"StringForInt", "POST", "/api/set-fps?camera=CAM", "{\"fps\":\"5\"}", 400, "invalid JSON body"},
        RouteCase{"ArrayBody", "POST", "/api/set-fps?camera=CAM", "[{\"fps\":5}]", 400, "invalid JSON body"},
        RouteCase{"CutShort", "POST", "/api/set-fps?camera=CAM", "{\"fps\":5", 400, "invalid JSON body"},
        RouteCase{"NumberForBool", "POST", "/api/set-privacy?camera=CAM", "{\"enabled\":1}", 400, "invalid JSON body"},
        RouteCase{"Fps0", "POST", "/api/set-fps?camera=CAM", "{\"fps\":0}", 400, "fps must be 1-30"},
        RouteCase{"Fps31", "POST", "/api/set-fps?camera=CAM", "{\"fps\":31}", 400, "fps must be 1-30"},
        RouteCase{"FpsNull", "POST", "/api/set-fps?camera=CAM", "{\"fps\":null}", 400, "fps must be 1-30"},
        RouteCase{"Quality0", "POST", "/api/set-quality?camera=CAM", "{\"quality\":0}", 400, "quality must be 1-100"},
        RouteCase{"Quality101", "POST", "/api/set-quality?camera=CAM", "{\"quality\":101}", 400,
                  "quality must be 1-100"},
        // Accepted values, answered with keys in alphabetical order.
        RouteCase{"Fps1", "POST", "/api/set-fps?camera=CAM", "{\"fps\":1}", 200, "{\"fps\":1,\"ok\":true}\n"},
        RouteCase{"Fps30", "POST", "/api/set-fps?camera=CAM", "{\"fps\":30}", 200, "{\"fps\":30,\"ok\":true}\n"},
        RouteCase{"FpsUpperKey", "POST", "/api/set-fps?camera=CAM", "{\"FPS\":12}", 200, "{\"fps\":12,\"ok\":true}\n"},
        RouteCase{"FpsThenGarbage", "POST", "/api/set-fps?camera=CAM", "{\"fps\":7} }}not json", 200,
                  "{\"fps\":7,\"ok\":true}\n"},
        RouteCase{"Quality1", "POST", "/api/set-quality?camera=CAM", "{\"quality\":1}", 200,
                  "{\"ok\":true,\"quality\":1}\n"},
        RouteCase{"Quality100", "POST", "/api/set-quality?camera=CAM", "{\"other\":[1,2],\"quality\":100}", 200,
                  "{\"ok\":true,\"quality\":100}\n"},
        RouteCase{"PrivacyEmptyObject", "POST", "/api/set-privacy?camera=CAM", "{}", 200,
                  "{\"enabled\":false,\"ok\":true}\n"},
        RouteCase{"PrivacyOn", "POST", "/api/set-privacy?camera=CAM", "{\"Enabled\":true}", 200,
                  "{\"enabled\":true,\"ok\":true}\n"},
        // Anything that is not an API route is the page's, and only "/" is a page.
        RouteCase{"IndexHtml", "GET", "/index.html", "", 404, "404 page not found"},
        RouteCase{"ApiSlash", "GET", "/api/", "", 404, "404 page not found"},
        RouteCase{"CamerasSlash", "GET", "/api/cameras/", "", 404, "404 page not found"},
        RouteCase{"PostElsewhere", "POST", "/api/nothing?camera=CAM", "{}", 404, "404 page not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Places the connect between the address check and the body check of the route table: with both a
// dead address and a body that is not JSON, the answer is 502 and not 400.
TEST_F(BridgeTest, ConnectFailureComesBeforeTheBody) {
  StartCamera();
  StartBridge();
  auto r = Post("/api/set-fps?camera=127.0.0.2", "not json at all");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  std::string prefix = fmt::format("connect failed: connect to 127.0.0.2:{}: ", sim_->Port());
  // Searching backwards from position 0 can only match at the front, so this asks whether the body
  // starts with the prefix. The rest is the system's own error text, of which only "refused" is
  // expected.
  EXPECT_EQ(r->body.rfind(prefix, 0), 0u) << r->body;
  EXPECT_NE(r->body.find("refused"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.back(), '\n');
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  // A failed connect leaves nothing behind and logs nothing.
  EXPECT_EQ(Logs().find("TCP connected"), std::string::npos);
}

TEST_F(BridgeTest, CameraFailuresAreBadGateway) {
  SimulatorOptions o;
  // The camera stays connected and answers each command with an error, so these replies cover
  // refused commands, not lost connections. Capture and status wrap the camera's text a second
  // time ("status failed: status error: "), the three settings do not.
  o.error_answer_flags = kiv::camera::kFlagResponse | kiv::camera::kFlagError;
  StartCamera(o);
  StartBridge();
  const std::string e = kErrorAnswer;
  ExpectErrorReply(Post("/api/capture?camera=127.0.0.1"), 502, "capture failed: capture error: " + e);
  ExpectErrorReply(Get("/api/status?camera=127.0.0.1"), 502, "status failed: status error: " + e);
  ExpectErrorReply(Post("/api/set-fps?camera=127.0.0.1", "{\"fps\":5}"), 502, "set fps failed: " + e);
  ExpectErrorReply(Post("/api/set-quality?camera=127.0.0.1", "{\"quality\":50}"), 502, "set quality failed: " + e);
  ExpectErrorReply(Post("/api/set-privacy?camera=127.0.0.1", "{\"enabled\":true}"), 502, "set privacy failed: " + e);
}

TEST_F(BridgeTest, SettingsReachTheCameraAndStatusPassesThrough) {
  StartCamera();
  StartBridge(Config{.camera_ip = "127.0.0.1"});
  // No camera parameter here, so the configured address is used. Each post must have its answer
  // before the status is asked for, or the values might not be in it yet.
  ASSERT_EQ(Post("/api/set-fps", "{\"fps\":12}")->status, 200);
  ASSERT_EQ(Post("/api/set-quality", "{\"quality\":55}")->status, 200);
  // The configured camera stands in for a missing or empty parameter.
  auto status = Get("/api/status?camera=");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->Header("Content-Type"), "application/json");
  // The camera's own bytes: its key order and escapes, no newline added.
  EXPECT_EQ(status->body.rfind("{\"type\":\"status\",\"online\":true,", 0), 0u) << status->body;
  // The 12 and 55 posted above come back in the camera's own status, which shows they reached it;
  // privacy was not touched and is still false.
  EXPECT_NE(status->body.find("\"fps\":12,\"quality\":55,\"privacy\":false"), std::string::npos) << status->body;
  EXPECT_NE(status->body.find("\\u003clab\\u003e \\u0026 co"), std::string::npos) << status->body;
  EXPECT_EQ(status->body.back(), '}');
  // All of it went over one connection to the camera.
  EXPECT_EQ(sim_->ClientsAccepted(), 1u);
  EXPECT_EQ(Count(Logs(), fmt::format("TCP connected to 127.0.0.1:{}\n", sim_->Port())), 1u);
}

TEST_F(BridgeTest, FrameBeforeAndAfterTheFirstPush) {
  SimulatorOptions o;
  // With pushing off, the capture below is the one picture the camera sends, so nothing else could
  // turn the 503 into a frame. The first request also opens the camera session.
  o.push = false;
  StartCamera(o);
  StartBridge();
  ExpectErrorReply(Get("/api/frame?camera=127.0.0.1"), 503, "no frame available yet");

  auto captured = Post("/api/capture?camera=127.0.0.1");
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->status, 200);
  EXPECT_EQ(captured->Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(captured->Header("X-Resolution"), "160x90");
  EXPECT_FALSE(captured->Header("X-Frame-Index").empty());
  EXPECT_TRUE(IsJPEG(captured->body));
  // A capture never becomes the latest frame.
  ExpectErrorReply(Get("/api/frame?camera=127.0.0.1"), 503, "no frame available yet");
}

TEST_F(BridgeTest, FrameGivesTheLatestPushedFrame) {
  SimulatorOptions o;
  // Pushing is off, yet the burst sends three frames after the connect. The last of them stays the
  // latest, which gives the test a fixed index to wait for.
  o.push = false;
  o.burst = 3;
  StartCamera(o);
  StartBridge();
  std::optional<Response> r;
  for (int i = 0; i < 100; ++i) {
    r = Get("/api/frame?camera=127.0.0.1");
    // Early requests may get 503 or frame 1 or 2. The last reply is kept after the loop, so a
    // timeout shows what the bridge was still sending.
    if (r && r->status == 200 && r->Header("X-Frame-Index") == "3") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Frame-Index"), "3");
  EXPECT_EQ(r->Header("X-Resolution"), "160x90");
  // Pictures carry their length, unlike the error replies.
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_TRUE(IsJPEG(r->body));
}

// A row sets up the two sources of the camera list. with_registry tells a bridge without a
// registry from one whose registry is empty. An empty fail means the lookup succeeds and an empty
// configured means no configured camera; neither may be null, as both are read as strings.
struct CamerasCase {
  const char* name;
  bool with_registry;
  std::vector<CameraEntry> registry;
  const char* fail;
  const char* configured;
  const char* reply;
};

class CamerasTable : public BridgeTest, public ::testing::WithParamInterface<CamerasCase> {};

// No camera is started, since the list comes from the registry and the configuration without
// connecting to anything.
TEST_P(CamerasTable, ListsRegistryAndConfiguredCamera) {
  const CamerasCase& c = GetParam();
  FakeLister lister;
  lister.list = c.registry;
  lister.fail = c.fail;
  StartBridge(Config{.camera_ip = c.configured, .registry = c.with_registry ? &lister : nullptr});
  auto r = Get("/api/cameras");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, c.reply);
  // A failed lookup is still a 200 with an empty list for the client, and even the configured
  // camera is left out. The reason shows up in the log alone.
  if (*c.fail) {
    EXPECT_NE(Logs().find(std::string("discover error: ") + c.fail + "\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, CamerasTable,
    ::testing::Values(
        CamerasCase{"NothingAtAll", false, {}, "", "", "[]\n"},
        CamerasCase{"ConfiguredOnly", false, {}, "", "100.64.0.9", "[{\"name\":\"camera\",\"ip\":\"100.64.0.9\"}]\n"},
        CamerasCase{"RegistryEmpty", true, {}, "", "", "[]\n"},
        CamerasCase{"RegistryHasConfigured",
                    true,
                    {{"camera-b", "100.64.0.2"}, {"camera-a", "100.64.0.9"}},
                    "",
                    "100.64.0.9",
                    "[{\"name\":\"camera-b\",\"ip\":\"100.64.0.2\"},{\"name\":\"camera-a\",\"ip\":\"100.64.0.9\"}]\n"},
        CamerasCase{"ConfiguredGoesFirst",
                    true,
                    {{"camera-b", "100.64.0.2"}},
                    "",
                    "100.64.0.9",
                    "[{\"name\":\"camera\",\"ip\":\"100.64.0.9\"},{\"name\":\"camera-b\",\"ip\":\"100.64.0.2\"}]\n"},
        CamerasCase{
            "RegistryFails", true, {{"camera-b", "100.64.0.2"}}, "headscale returned status 401", "100.64.0.9", "[]\n"},
        CamerasCase{"HtmlEscapes",
                    true,
                    {{"camera-<b>&", "fd7a::1"}},
                    "",
                    "",
                    "[{\"name\":\"camera-\\u003cb\\u003e\\u0026\",\"ip\":\"fd7a::1\"}]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The query string must not change the page; it is there for the script in the browser to read.
TEST_F(BridgeTest, PageIsTheSourceFileUnchanged) {
  StartBridge();
  auto r = Get("/?camera=100.64.0.9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  const char* source_dir = std::getenv("KIV_SOURCE_DIR");
  // The status and header checks above have run by now; only the comparison with the source file
  // needs the directory.
  if (source_dir == nullptr) GTEST_SKIP() << "KIV_SOURCE_DIR is not set";
  // Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as empty,
  // which the ASSERT below catches.
  std::ifstream file(std::string(source_dir) + "/src/webui/index.html", std::ios::binary);
  std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(r->body, source);
}

TEST_F(BridgeTest, OldClientsGetErrorsEndedByTheClose) {
  StartBridge();
  auto conn = HttpConn::Dial(port_);
  // HTTP/1.0 has no chunked encoding, and this request sends no Host line, which the guard lets
  // pass. With neither a length nor chunks in the reply, only the closed connection marks its end,
  // and ReadBody reads up to it.
  ASSERT_TRUE(conn->Send("GET /nope HTTP/1.0\r\n\r\n"));
  auto head = conn->ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_FALSE(head->HasHeader("Content-Length"));
  EXPECT_FALSE(head->HasHeader("Transfer-Encoding"));
  ASSERT_TRUE(conn->ReadBody(&*head));
  EXPECT_EQ(head->body, "404 page not found\n");
}

TEST_F(BridgeTest, OversizedBodiesAreRefused) {
  StartCamera();
  StartBridge(Config{.camera_ip = "127.0.0.1"});
  // The body is valid JSON with an fps in range, so its size is the one thing to refuse: 2 << 20
  // is 2,097,152 bytes of padding.
  std::string huge = "{\"fps\":5,\"pad\":\"" + std::string(2 << 20, 'x') + "\"}";
  auto r = Post("/api/set-fps", huge);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(Post("/api/set-fps", "{\"fps\":5}")->status, 200) << "the bridge still serves";
}

// The status line and headers of a stream, checked once.
void ExpectStreamHead(const std::optional<Response>& head) {
  ASSERT_TRUE(head) << "no stream head";
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "multipart/x-mixed-replace; boundary=frameboundary");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(head->Header("Connection"), "keep-alive");
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  // A stream has no length to announce, so the chunks alone frame it.
  EXPECT_FALSE(head->HasHeader("Content-Length"));
}

TEST_F(BridgeTest, StreamPartsAreFramedExactly) {
  SimulatorOptions o;
  o.fps = 30;
  StartCamera(o);
  StartBridge();
  auto conn = HttpConn::Dial(port_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ExpectStreamHead(conn->ReadHead());
  // Whole pictures go into the set, so a repeated one would leave fewer than four entries.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string why;
    auto jpeg = conn->ReadPart(&why);
    ASSERT_TRUE(jpeg) << "part " << i << ": " << why;
    EXPECT_TRUE(IsJPEG(*jpeg));
    seen.insert(*jpeg);
  }
  EXPECT_EQ(seen.size(), 4u) << "live frames are all different pictures";
}

TEST_F(BridgeTest, StreamSendsNothingUntilAFrameExistsThenRepeatsTheLatest) {
  SimulatorOptions o;
  o.push = false;
  StartCamera(o);
  // At 150 ms the 500 ms of silence below spans three repeat intervals, so a repeat sent without
  // any frame would be noticed.
  StartBridge({}, RepeatEvery(150ms));
  auto conn = HttpConn::Dial(port_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  // Not even the status line leaves before the first part.
  EXPECT_TRUE(conn->NothingArrivesWithin(500ms));
  // Sent on another connection while the stream is still waiting on the same camera.
  EXPECT_EQ(Post("/api/capture?camera=127.0.0.1")->status, 200);
  EXPECT_TRUE(conn->NothingArrivesWithin(400ms)) << "a capture is not a pushed frame";
}

TEST_F(BridgeTest, StreamRepeatsTheLastFrameAfterTheInterval) {
  SimulatorOptions o;
  o.push = false;
  o.burst = 1;  // one frame right after connecting, then silence
  StartCamera(o);
  StartBridge({}, RepeatEvery(200ms));
  auto conn = HttpConn::Dial(port_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ExpectStreamHead(conn->ReadHead());
  auto first = conn->ReadPart();
  ASSERT_TRUE(first);
  // Only one frame exists, so the parts after the first can be nothing but repeats and must match
  // it byte for byte.
  for (int i = 0; i < 3; ++i) {
    auto again = conn->ReadPart();
    ASSERT_TRUE(again) << "repeat " << i;
    EXPECT_EQ(*again, *first);
  }
}

TEST_F(BridgeTest, LateStreamStartsWithTheLatestFrame) {
  SimulatorOptions o;
  o.push = false;
  o.burst = 20;
  StartCamera(o);
  StartBridge({}, RepeatEvery(300ms));
  // Connect and wait until all twenty pushed frames have arrived.
  for (int i = 0; i < 200; ++i) {
    auto r = Get("/api/frame?camera=127.0.0.1");
    // Frame 20 is the last of the burst. Once it is in, the latest frame no longer changes, and
    // the comparisons below cannot race with a new one.
    if (r && r->Header("X-Frame-Index") == "20") break;
    std::this_thread::sleep_for(10ms);
  }
  auto latest = Get("/api/frame?camera=127.0.0.1");
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->Header("X-Frame-Index"), "20");
  auto conn = HttpConn::Dial(port_);
  ASSERT_TRUE(conn->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ExpectStreamHead(conn->ReadHead());
  auto first = conn->ReadPart();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, latest->body) << "the latest frame comes first, at once";
  auto again = conn->ReadPart();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, latest->body) << "then the latest again after the interval";
}

TEST_F(BridgeTest, TwoViewersEachGetEveryFrame) {
  FakeCamera cam;
  StartBridge(Config{.camera_ip = "", .camera_port = cam.Port()}, RepeatEvery(10s));
  auto a = HttpConn::Dial(port_);
  // The request goes out before Accept because the bridge connects to a camera on the first
  // request for it. The frame must then be pushed before ReadHead, as the stream's head leaves
  // with its first part.
  ASSERT_TRUE(a->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ASSERT_TRUE(cam.Accept());
  cam.Push(1);
  ExpectStreamHead(a->ReadHead());
  EXPECT_EQ(a->ReadPart(), FakeCamera::Picture(1));
  // The second viewer starts with the latest frame, then both get each one.
  auto b = HttpConn::Dial(port_);
  ASSERT_TRUE(b->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ExpectStreamHead(b->ReadHead());
  EXPECT_EQ(b->ReadPart(), FakeCamera::Picture(1));
  // Both viewers read frame i before frame i + 1 is pushed, so neither has a backlog from which a
  // frame might be dropped.
  for (int i = 2; i <= 8; ++i) {
    cam.Push(i);
    EXPECT_EQ(a->ReadPart(), FakeCamera::Picture(i)) << "viewer a, frame " << i;
    EXPECT_EQ(b->ReadPart(), FakeCamera::Picture(i)) << "viewer b, frame " << i;
  }
  EXPECT_EQ(cam.Accepted(), 1) << "one camera connection for both viewers";
}

// Viewers that stop reading fill their own buffers and lose their own frames;
// the one that reads gets every frame, each as soon as it is pushed.
TEST_F(BridgeTest, ViewersThatStopReadingDoNotSlowOneThatReads) {
  FakeCamera cam;
  StartBridge(Config{.camera_ip = "", .camera_port = cam.Port()}, RepeatEvery(10s));
  constexpr size_t kBig = 1 << 20;  // a few of these fill a viewer's socket
  auto reader = HttpConn::Dial(port_);
  ASSERT_TRUE(reader->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ASSERT_TRUE(cam.Accept());
  cam.Push(0, kBig);
  ExpectStreamHead(reader->ReadHead());
  ASSERT_EQ(reader->ReadPart(), FakeCamera::Picture(0, kBig));
  std::vector<std::unique_ptr<HttpConn>> stuck;
  // These join after frame 0 and receive it without another push, as the latest frame.
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(HttpConn::Dial(port_));
    ASSERT_TRUE(stuck.back()->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
    // Their first part shows they are watching; then they read no more.
    ExpectStreamHead(stuck.back()->ReadHead());
    ASSERT_EQ(stuck.back()->ReadPart(), FakeCamera::Picture(0, kBig));
  }
  // Thirty frames of 1 MiB are far more than the idle viewers' sockets hold. If the bridge waited
  // for one of them, the reader would miss its 5 s limit or the push itself would block.
  for (int i = 1; i <= 30; ++i) {
    cam.Push(i, kBig);
    auto part = reader->ReadPart();
    ASSERT_TRUE(part) << "frame " << i << " did not reach the reading viewer";
    ASSERT_EQ(*part, FakeCamera::Picture(i, kBig)) << "frame " << i;
  }
}

TEST_F(BridgeTest, RepeatReachesEveryViewer) {
  SimulatorOptions o;
  o.push = false;
  o.burst = 1;
  StartCamera(o);
  StartBridge({}, RepeatEvery(200ms));
  // Connects to the camera, which then sends its single frame. The loop below waits for that
  // frame, so both viewers begin with it and all later parts are repeats.
  ASSERT_EQ(Get("/api/status?camera=127.0.0.1")->status, 200);
  for (int i = 0; i < 100 && Get("/api/frame?camera=127.0.0.1")->status != 200; ++i) std::this_thread::sleep_for(10ms);
  auto a = HttpConn::Dial(port_);
  auto b = HttpConn::Dial(port_);
  ASSERT_TRUE(a->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ASSERT_TRUE(b->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ExpectStreamHead(a->ReadHead());
  ExpectStreamHead(b->ReadHead());
  // Both start with the latest frame, then get the repeats.
  auto a1 = a->ReadPart(), a2 = a->ReadPart();
  auto b1 = b->ReadPart(), b2 = b->ReadPart();
  ASSERT_TRUE(a1 && a2 && b1 && b2);
  EXPECT_EQ(*a1, *b1);
  EXPECT_EQ(*a2, *b2);
}

TEST_F(BridgeTest, CameraDropEndsStreamsAndNextRequestReconnects) {
  SimulatorOptions o;
  o.fps = 20;
  StartCamera(o);
  StartBridge();
  auto a = HttpConn::Dial(port_);
  auto b = HttpConn::Dial(port_);
  ASSERT_TRUE(a->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ExpectStreamHead(a->ReadHead());
  ASSERT_TRUE(b->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  ExpectStreamHead(b->ReadHead());
  // One part each shows that both streams are running before the camera goes away.
  ASSERT_TRUE(a->ReadPart());
  ASSERT_TRUE(b->ReadPart());
  sim_->DisconnectAll();
  EXPECT_TRUE(a->WaitBodyEnd(5s)) << "stream a did not end";
  EXPECT_TRUE(b->WaitBodyEnd(5s)) << "stream b did not end";

  // Dropping the camera does not make the bridge reconnect by itself here; this request finds the
  // cached session dead and opens a new one.
  auto status = Get("/api/status?camera=127.0.0.1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  std::string logs = Logs();
  // The session is shared, so its end is noted once and not once per stream. Two connects are
  // expected, the first and this replacement, with the note about the dead one between them.
  EXPECT_EQ(Count(logs, "cached connection to 127.0.0.1 is dead; reconnecting\n"), 1u) << logs;
  EXPECT_EQ(Count(logs, fmt::format("TCP connected to 127.0.0.1:{}\n", sim_->Port())), 2u) << logs;
  EXPECT_LT(logs.find("dead; reconnecting"), logs.rfind("TCP connected")) << logs;
  EXPECT_EQ(sim_->ClientsAccepted(), 2u);
}

TEST_F(BridgeTest, StreamEndsWhenTheViewerLeavesEvenWithoutFrames) {
  SimulatorOptions o;
  o.push = false;
  StartCamera(o);
  StartBridge();
  ASSERT_EQ(Get("/api/status?camera=127.0.0.1")->status, 200);
  // The status request's connection ends once the server sees the client
  // close it; only then is the stream's the one connection to count.
  for (int i = 0; i < 300 && server_->OpenConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->OpenConnections(), 0u);
  auto conn = HttpConn::Dial(port_);
  ASSERT_TRUE(conn->SendRequest("GET", "/api/stream?camera=127.0.0.1"));
  // The server has to have taken the connection before the client leaves. Otherwise the count
  // could still be 0 from before, and the last check would pass without a stream ever having run.
  for (int i = 0; i < 300 && server_->OpenConnections() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->OpenConnections(), 1u);
  // The camera pushes nothing, so the bridge has no write that could fail and must notice the
  // closed connection by itself.
  conn.reset();
  for (int i = 0; i < 300 && server_->OpenConnections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->OpenConnections(), 0u) << "the stream outlived its viewer";
}

TEST_F(BridgeTest, ManyOpenStreamsDoNotStarveOtherRequests) {
  SimulatorOptions o;
  o.fps = 30;
  StartCamera(o);
  // Every viewer gets the latest frame within the repeat interval at most.
  Tuning t = RepeatEvery(300ms);
  StartBridge(Config{.camera_ip = "127.0.0.1"}, t);
  std::vector<std::unique_ptr<HttpConn>> viewers;
  for (int i = 0; i < 24; ++i) {
    viewers.push_back(HttpConn::Dial(port_));
    ASSERT_TRUE(viewers.back()->SendRequest("GET", "/api/stream"));
  }
  // All 24 requests are sent before any head is read, so the streams are open together; they stay
  // open and unread during the requests below.
  for (auto& v : viewers) ExpectStreamHead(v->ReadHead(10s));
  auto cams = Get("/api/cameras");
  ASSERT_TRUE(cams);
  EXPECT_EQ(cams->status, 200);
  auto status = Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(Get("/")->status, 200);
}

TEST_F(BridgeTest, RefusesForeignHostsAndCrossSitePosts) {
  StartCamera();
  StartBridge(Config{.camera_ip = "127.0.0.1"});
  // A Host the guard accepts, so the refusals of the posts below can come only from Origin or
  // Sec-Fetch-Site.
  std::string own = fmt::format("Host: localhost:{}\r\n", port_);
  ExpectErrorReply(Get("/", "Host: attacker.example:80\r\n"), 403, "host not allowed");
  ExpectErrorReply(Get("/api/status", "Host: attacker.example\r\n"), 403, "host not allowed");
  EXPECT_EQ(Get("/", own)->status, 200);
  EXPECT_EQ(Get("/", "Host: 192.168.1.20:9090\r\n")->status, 200) << "another machine by IP";

  ExpectErrorReply(Post("/api/set-fps", "{\"fps\":5}", own + "Origin: http://attacker.example\r\n"), 403,
                   "cross-origin request rejected");
  ExpectErrorReply(Post("/api/capture", "", own + "Sec-Fetch-Site: cross-site\r\n"), 403,
                   "cross-origin request rejected");
  auto same = Post("/api/set-fps", "{\"fps\":5}",
                   own + fmt::format("Origin: http://localhost:{}\r\nSec-Fetch-Site: same-origin\r\n", port_));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200) << same->body;
  // Nothing was sent to the camera by the refused posts.
  int fps_commands = 0;
  // The comparison adds 1 for a set-fps message and 0 for any other. One of the two set-fps posts
  // was accepted, so the camera must have seen one command; the refused one would make it 2.
  for (const auto& m : sim_->Received()) fps_commands += m.type == "cmd_set_fps";
  EXPECT_EQ(fps_commands, 1);
}

TEST_F(BridgeTest, ConnectionsStayOpenAcrossRequestsAndErrors) {
  StartCamera();
  StartBridge(Config{.camera_ip = "127.0.0.1"});
  // All four requests use this one connection. Each reply has to end exactly where its framing
  // says, or the next would be read from the wrong place.
  auto conn = HttpConn::Dial(port_);
  auto first = conn->RoundTrip("GET", "/api/nope");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(first->body, "404 page not found\n");
  auto second = conn->RoundTrip("POST", "/api/set-quality", "{\"quality\":40}");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"ok\":true,\"quality\":40}\n");
  // A HEAD reply has headers but no body. Body bytes sent by mistake would be taken for the start
  // of the next reply, which the last request would show.
  auto head = conn->RoundTrip("HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto third = conn->RoundTrip("GET", "/api/cameras");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "[{\"name\":\"camera\",\"ip\":\"127.0.0.1\"}]\n");
}

TEST_F(BridgeTest, ListenAndServeReportsATakenPort) {
  StartBridge();
  Config cfg;
  cfg.port = port_;
  Tuning loopback;
  // Both bridges must listen on the same address for the ports to clash.
  loopback.listen_host = "127.0.0.1";
  auto second = Server::New(cfg, loopback);
  // This returns only because listening fails; otherwise it would go on serving and the test would
  // not end.
  Error err = second->ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  EXPECT_NE(Logs().find(fmt::format("Web UI listening on http://localhost:{}\n", port_)), std::string::npos);
}


// --- cameras that are slow to connect -----------------------------------------

// A camera whose connect never completes holds up no other camera: requests
// for a good one are answered while its connect is pending, and the requests
// for the silent one share that one connect and its failure.
TEST_F(BridgeTest, SilentCameraHoldsUpNoOtherCamera) {
  StartCamera();
  GatedDialer& dialer = dialer_;
  dialer.Hold("127.0.0.3", false);
  // The port of 0 is replaced by the simulator's in StartBridge, which is why the failure text
  // below names that port for the silent camera too.
  StartBridge(Config{.camera_ip = "", .camera_port = 0, .registry = nullptr, .dialer = &dialer});
  auto silent = std::async(std::launch::async, [&] { return Get("/api/status?camera=127.0.0.3"); });
  // Waits until the dial is held in the gate, so the good requests really run beside a pending
  // connect.
  ASSERT_TRUE(Eventually([&] { return dialer.Waiting("127.0.0.3") == 1; }));
  for (int i = 0; i < 3; ++i) {
    auto good = Get("/api/status?camera=127.0.0.1");
    ASSERT_TRUE(good) << "no answer for a good camera while another one connects";
    EXPECT_EQ(good->status, 200);
  }
  EXPECT_EQ(dialer.Waiting("127.0.0.3"), 1) << "the silent camera's connect was still pending";
  auto also_silent = std::async(std::launch::async, [&] { return Post("/api/capture?camera=127.0.0.3"); });
  // The second request is in, and joins the pending connect.
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 2; }));
  // Two open connections show that the second request's connection was taken, not that the request
  // has got as far as the pending connect; the pause gives it time to.
  std::this_thread::sleep_for(200ms);
  dialer.LetGo("127.0.0.3");
  const std::string failed = fmt::format("connect failed: connect to 127.0.0.3:{}: no route to camera", sim_->Port());
  ExpectErrorReply(silent.get(), 502, failed);
  ExpectErrorReply(also_silent.get(), 502, failed);
  EXPECT_EQ(dialer.Dials("127.0.0.3"), 1) << "both requests shared one connect";
  // A failed connect leaves nothing behind: the next request dials anew.
  ExpectErrorReply(Get("/api/status?camera=127.0.0.3"), 502, failed);
  EXPECT_EQ(dialer.Dials("127.0.0.3"), 2);
  EXPECT_EQ(dialer.Dials("127.0.0.1"), 1);
}

TEST_F(BridgeTest, ConcurrentRequestsForANewCameraShareOneConnect) {
  StartCamera();
  GatedDialer& dialer = dialer_;
  dialer.Hold("127.0.0.1", true);
  StartBridge(Config{.camera_ip = "", .camera_port = 0, .registry = nullptr, .dialer = &dialer});
  std::vector<std::future<std::optional<Response>>> replies;
  for (int i = 0; i < 3; ++i) {
    // The async policy runs each request on its own thread at once. A deferred one would send
    // nothing until get(), and the waits below would time out.
    replies.push_back(std::async(std::launch::async, [&] { return Get("/api/status?camera=127.0.0.1"); }));
  }
  ASSERT_TRUE(Eventually([&] { return dialer.Waiting("127.0.0.1") == 1; }));
  // All three are in, the others waiting for the same connect.
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 3; }));
  std::this_thread::sleep_for(200ms);
  dialer.LetGo("127.0.0.1");
  for (auto& f : replies) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  EXPECT_EQ(dialer.Dials("127.0.0.1"), 1);
  // Three answers over one accepted connection: the requests shared the session as well as the
  // connect.
  EXPECT_EQ(sim_->ClientsAccepted(), 1u);
  EXPECT_EQ(Count(Logs(), "TCP connected to"), 1u);
}

// --- IPv6 cameras ------------------------------------------------------------------

TEST_F(BridgeTest, IPv6CameraAddressesAreBracketedWithThePort) {
  SimulatorOptions o;
  o.listen = "[::1]:0";
  o.width = 160;
  o.height = 90;
  o.event_every = 0ms;
  // Built by hand instead of through StartCamera, which would use the same steps but fail the test
  // where the machine has no IPv6 loopback; here that is a skip.
  sim_ = std::make_unique<CameraSimulator>(o);
  if (Error e = sim_->Start()) {
    // Drops the simulator that did not start, so TearDown does not try to stop it.
    sim_.reset();
    GTEST_SKIP() << "no IPv6 loopback: " << e.message();
  }
  GatedDialer& dialer = dialer_;
  dialer.Hold("fd7a:115c:a1e0::1", false);
  // Opening a gate whose pass is false makes dials to this address fail at once, without going
  // near the network.
  dialer.LetGo("fd7a:115c:a1e0::1");
  StartBridge(Config{.camera_ip = "", .camera_port = 0, .registry = nullptr, .dialer = &dialer});
  // The plain and the escaped form both decode to "::1" and must find the same session, hence the
  // single connect in the log.
  for (const char* target : {"/api/status?camera=::1", "/api/status?camera=%3A%3A1"}) {
    auto r = Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target << ": " << r->body;
  }
  EXPECT_EQ(Count(Logs(), fmt::format("TCP connected to [::1]:{}\n", sim_->Port())), 1u) << Logs();
  ExpectErrorReply(Get("/api/status?camera=fd7a:115c:a1e0::1"), 502,
                   fmt::format("connect failed: connect to [fd7a:115c:a1e0::1]:{}: no route to camera", sim_->Port()));
  // Three requests lead to two dials, because the second one for ::1 reuses the session.
  EXPECT_EQ(dialer.Addresses(), (std::vector<std::string>{fmt::format("[::1]:{}", sim_->Port()),
                                                          fmt::format("[fd7a:115c:a1e0::1]:{}", sim_->Port())}));
}

// --- a camera that stalls inside a message ------------------------------------------

class WedgedCamera : public BridgeTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

// The camera answers the first capture with a frame that announces 8 MiB and
// stops after a kilobyte (or trickles a byte at a time). The session ends as
// on a failed read, and the next request connects anew to the camera, which
// works again.
TEST_P(WedgedCamera, SessionIsReplacedOnTheNextRequest) {
  SimulatorOptions o;
  o.push = false;
  o.stalled_body = true;
  // The time between single bytes after the stall; 0 ms is the row named Silent, where nothing
  // more comes.
  o.stalled_body_trickle = GetParam();
  StartCamera(o);
  Tuning t;
  camera::Timings timings;
  // Shorter than the request limit, so the stall is what ends the session. At one byte every 20
  // ms, 8 MiB would take more than 46 hours, and a limit that started again with each byte would
  // never run out.
  timings.stall = 300ms;
  timings.request = 3s;
  t.session_timings = timings;
  StartBridge({}, t);
  auto capture = Post("/api/capture?camera=127.0.0.1");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->status, 502);
  // The waiting capture can learn of the session's end in two ways, depending on timing, so either
  // text is accepted.
  EXPECT_THAT(capture->body, ::testing::AnyOf("capture failed: capture: connection closed\n",
                                              "capture failed: capture error: DISCONNECTED: connection lost\n"));
  auto status = Get("/api/status?camera=127.0.0.1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(Post("/api/capture?camera=127.0.0.1")->status, 200);
  std::string logs = Logs();
  EXPECT_EQ(Count(logs, "cached connection to 127.0.0.1 is dead; reconnecting\n"), 1u) << logs;
  // One connection for the stalled session and one for its replacement, which served both the
  // status and the second capture.
  EXPECT_EQ(sim_->ClientsAccepted(), 2u);
}

INSTANTIATE_TEST_SUITE_P(StalledBody, WedgedCamera, ::testing::Values(0ms, 20ms), [](const auto& info) {
  return std::string(info.param.count() == 0 ? "Silent" : "Trickle");
});

}  // namespace
}  // namespace kiv::webui
