/*
 * Runs camera sessions against two kinds of peer on the loopback: a CameraSimulator that answers
 * by itself with faults switched on by option, and a FakePeer whose messages the test sends one by
 * one. Commands block until answered, so tests with a FakePeer issue them on a second thread and
 * play the camera on the first. Pushed frames are followed to the latest frame, the session's
 * queue and its subscribers. Much of the rest ends a session in different ways and checks that
 * waiting callers are released and queues are closed. Conditions reached by other threads are
 * polled for, not assumed.
 */
#include "camera/session.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "camera/connect.h"
#include "camera/simulator.h"
#include "common/tcp.h"
#include "fake_peer.h"

namespace kiv::camera {
namespace {

using namespace std::chrono_literals;
using kiv::testing::FakePeer;
using kivlab::camera::CameraSimulator;
using kivlab::camera::SimulatorOptions;
using ::testing::AnyOf;
using ::testing::StartsWith;

// Waits up to 10 s for cond; the tests never depend on how fast it holds.
bool Eventually(const std::function<bool()>& cond) {
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline counts a condition that came true during the final sleep, or
  // while this thread was held up.
  return cond();
}

// A baseline with pushing off and both intervals at zero, so a test can switch on just the traffic
// it is about and count frames or requests exactly. Several tests rely on the 64x48 size.
SimulatorOptions QuietSim() {
  SimulatorOptions o;
  o.width = 64;
  o.height = 48;
  o.push = false;
  o.event_every = 0ms;
  o.heartbeat_every = 0ms;
  return o;
}

// The checks are EXPECT rather than ASSERT because a constructor can't leave through a fatal
// assertion; a test therefore goes on after a failed connect. Members are destroyed in reverse
// order, so the fixture lets go of the camera while the simulator still exists.
struct SimFixture {
  explicit SimFixture(SimulatorOptions o, Timings t = {}) : sim(std::move(o)) {
    EXPECT_FALSE(sim.Start());
    cam = Camera::New("camera", "127.0.0.1", sim.Port());
    cam->SetTimings(t);
    Error e = cam->Connect();
    EXPECT_FALSE(e) << e.message();
  }
  CameraSimulator sim;
  std::shared_ptr<Camera> cam;
};

// Short limits for tests in which the answer comes at once: if an answer isn't recognised, the
// command gives up after 300 ms and the test fails quickly.
Timings Fast() {
  Timings t;
  t.request = 300ms;
  t.write = 500ms;
  return t;
}

// Connect can return before Accept is called, because the system completes the TCP handshake for a
// listening socket on its own. That is why one thread can do both in this order.
std::shared_ptr<Camera> ConnectTo(FakePeer& peer, Timings t = {}) {
  auto cam = Camera::New("camera", "127.0.0.1", peer.Port());
  cam->SetTimings(t);
  Error e = cam->Connect();
  EXPECT_FALSE(e) << e.message();
  peer.Accept();
  return cam;
}

// TryTake doesn't wait, so the caller must first make sure the expected frames have arrived. The
// queue is empty afterwards.
std::vector<int64_t> DrainIndexes(FrameQueue& q) {
  std::vector<int64_t> out;
  while (auto f = q.TryTake()) out.push_back((*f)->Index());
  return out;
}

// --- request identifiers -------------------------------------------------

TEST(RequestIds, AreSharedByAllSessionsAndSkipZeroOnWrap) {
  SimFixture a(QuietSim());
  auto b = Camera::New("camera", "127.0.0.1", a.sim.Port());
  ASSERT_FALSE(b->Connect());
  ASSERT_TRUE(a.cam->GetStatus().ok());
  ASSERT_FALSE(b->SetFPS(10));
  ASSERT_TRUE(a.cam->Capture().ok());
  // The next identifier is one above the counter: 0xFFFFFFFF first, then 1, because the 0 that the
  // wrap would give is skipped, and then 2.
  internal::SetRequestCounterForTest(0xFFFFFFFE);
  ASSERT_FALSE(b->SetQuality(50));
  ASSERT_FALSE(a.cam->SetPrivacy(false));
  ASSERT_TRUE(b->GetStatus().ok());

  std::vector<uint32_t> ids;
  // Each command waits for its answer before the next one starts, so the simulator's list is in
  // call order even though two connections feed it.
  for (const auto& m : a.sim.Received()) ids.push_back(m.request_id);
  ASSERT_EQ(ids.size(), 6u);
  // Only distances from the first identifier are compared; the counter belongs to the whole
  // process, and earlier tests may have moved it.
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[0] + 2);
  EXPECT_EQ(ids[3], 0xFFFFFFFFu);
  EXPECT_EQ(ids[4], 1u);
  EXPECT_EQ(ids[5], 2u);
  for (const auto& m : a.sim.Received()) EXPECT_EQ(m.flags, 0);
}

// --- answers --------------------------------------------------------------

TEST(Answers, AreMatchedOnlyByIdAndAnswerFlags) {
  FakePeer peer;
  auto cam = ConnectTo(peer, Fast());
  Result<std::string> status = Error::New("not run");
  // GetStatus blocks until its answer arrives, so it needs its own thread while this one reads the
  // request and replies. Joining it before status is read makes that access well ordered.
  std::thread t([&] { status = cam->GetStatus(); });
  Message req = peer.ReadRequest();
  ASSERT_EQ(req.header_json, R"({"type":"cmd_get_status"})");
  // Neither of these is the answer: identifier 0, and no answer flag.
  peer.Send(kFlagResponse | kFlagError, 0, R"({"type":"error","code":"A","message":"zero id"})");
  peer.Send(0, req.request_id, R"({"type":"status","which":"no flags"})");
  // The flag is right but nobody waits for this identifier. Each decoy has its own text, so the
  // final comparison would show which one had been taken by mistake.
  peer.Send(kFlagResponse, req.request_id + 1000, R"({"type":"status","which":"other id"})");
  // An extra flag bit that the session doesn't know must not keep the answer from being accepted.
  peer.Send(kFlagResponse | 0x80, req.request_id, R"({"type":"status","which":"the answer"})");
  t.join();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, R"({"type":"status","which":"the answer"})");
  EXPECT_TRUE(cam->IsConnected());
}

TEST(Answers, ErrorFlagAloneIsAnAnswer) {
  FakePeer peer;
  auto cam = ConnectTo(peer, Fast());
  Error err;
  // The value goes out as given: the session doesn't check the range itself but leaves the refusal
  // to the camera.
  std::thread t([&] { err = cam->SetQuality(101); });
  Message req = peer.ReadRequest();
  EXPECT_EQ(req.header_json, R"({"type":"cmd_set_quality","quality":101})");
  peer.Send(kFlagError, req.request_id, R"({"type":"error","code":"RANGE","message":"too high"})");
  t.join();
  EXPECT_EQ(err.message(), "RANGE: too high");
}

// Each row: what the fake camera answers to one command, and what the
// caller sees.
struct AnswerCase {
  const char* name;
  std::function<std::string(Camera&)> call;  // returns the outcome as text
  uint8_t flags;
  std::string header;
  std::string body;
  std::string want;
};

// The overloads turn the different result types into one line of text, so commands that return a
// frame, a string or just an error can share a table and be compared directly.
std::string Outcome(const Result<FramePtr>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  // The first dereference opens the Result, the second the frame pointer inside it.
  const Frame& f = **r;
  return fmt::format("frame {} {} {} bytes ts={}", f.Index(), f.Resolution(), f.Data().size(), f.Timestamp());
}
std::string Outcome(const Result<std::string>& r) { return r.ok() ? "status: " + *r : "error: " + r.error().message(); }
std::string Outcome(const Error& e) { return e ? "error: " + e.message() : "ok"; }

TEST(Answers, EachCommandReadsItsAnswer) {
  auto capture = [](Camera& c) { return Outcome(c.Capture()); };
  auto status = [](Camera& c) { return Outcome(c.GetStatus()); };
  auto fps = [](Camera& c) { return Outcome(c.SetFPS(15)); };
  auto privacy = [](Camera& c) { return Outcome(c.SetPrivacy(true)); };
  const uint8_t ok = kFlagResponse;
  const uint8_t bad = kFlagResponse | kFlagError;
  // The rows also fix how texts are built: capture and status put their own words before the
  // camera's code and message, setters don't. Fields missing from an error header, or an
  // unreadable one, leave both parts empty, hence \"error: : \". A frame header without sizes
  // gives 0x0.
  const AnswerCase cases[] = {
      {"capture frame", capture, ok, R"({"type":"frame","ts_ms":77,"index":3,"width":1280,"height":720})", "JPEG",
       "frame 3 1280x720 4 bytes ts=77"},
      {"capture without body", capture, ok, R"({"type":"frame","index":4})", "", "frame 4 0x0 0 bytes ts=0"},
      {"capture error", capture, bad, R"({"type":"error","code":"BUSY","message":"sensor busy"})", "",
       "error: capture error: BUSY: sensor busy"},
      {"capture error without code", capture, bad, R"({"type":"error"})", "", "error: capture error: : "},
      {"capture unreadable header", capture, ok, R"({"type":"frame","index":"x"})", "",
       "error: parse frame header: field index is not an integer"},
      {"status verbatim", status, ok, R"({"online": true, "fps":5})", "", R"(status: {"online": true, "fps":5})"},
      {"status empty header", status, ok, "", "", "status: "},
      {"status error", status, bad, R"({"code":"OFF","message":"asleep"})", "", "error: status error: OFF: asleep"},
      {"setter ack of any type", fps, ok, R"({"type":"whatever"})", "", "ok"},
      {"setter error", fps, bad, R"({"code":"INVALID_ARGUMENT","message":"fps must be between 1 and 30"})", "",
       "error: INVALID_ARGUMENT: fps must be between 1 and 30"},
      {"setter unreadable error", privacy, bad, "not json", "", "error: : "},
  };
  FakePeer peer;
  // All rows share one session, so an answer with an unreadable header must fail only its own
  // command and leave the connection usable for the next row.
  auto cam = ConnectTo(peer, Fast());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    std::thread t([&] { got = c.call(*cam); });
    Message req = peer.ReadRequest();
    peer.Send(c.flags, req.request_id, c.header, c.body);
    t.join();
    EXPECT_EQ(got, c.want);
  }
  // Several captures succeeded above, yet neither the latest frame nor the queue changed: an
  // answered capture goes to its caller alone.
  EXPECT_EQ(cam->LatestFrame(), nullptr);
  EXPECT_EQ(cam->Frames().Size(), 0u);
}

TEST(Answers, SimulatorAnswersEveryCommand) {
  SimFixture f(QuietSim());
  auto status = f.cam->GetStatus();
  ASSERT_TRUE(status.ok());
  auto json = nlohmann::json::parse(*status);
  EXPECT_EQ(json["online"], true);
  EXPECT_EQ(json["fps"], 5);
  ASSERT_FALSE(f.cam->SetFPS(12));
  ASSERT_FALSE(f.cam->SetQuality(60));
  EXPECT_EQ(nlohmann::json::parse(*f.cam->GetStatus())["fps"], 12);
  // The refused value must not disturb the session; the commands that follow use the same
  // connection.
  EXPECT_EQ(f.cam->SetFPS(31).message(), "INVALID_ARGUMENT: fps must be between 1 and 30");
  EXPECT_EQ(f.cam->SetQuality(0).message(), "INVALID_ARGUMENT: quality must be between 1 and 100");

  auto frame = f.cam->Capture();
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  auto data = (*frame)->Data();
  ASSERT_GT(data.size(), 4u);
  // FF D8 is the marker that opens a JPEG file, so this shows that the body is a picture without
  // decoding it.
  EXPECT_EQ(data[0], 0xFF);
  EXPECT_EQ(data[1], 0xD8);
  EXPECT_EQ((*frame)->Resolution(), "64x48");

  ASSERT_FALSE(f.cam->SetPrivacy(true));
  EXPECT_EQ(Outcome(f.cam->Capture()), "error: capture error: PRIVACY_MODE: privacy mode is on");
  EXPECT_EQ(f.cam->LatestFrame(), nullptr) << "a capture never becomes the latest frame";
}

TEST(Answers, ErrorAnswersFromTheSimulatorBothFlagForms) {
  // Both flag values have to lead to the same texts. A new simulator and session are made for
  // each, since the value is fixed when the simulator is built.
  for (uint8_t flags : {uint8_t{0x03}, uint8_t{0x02}}) {
    SimulatorOptions o = QuietSim();
    o.error_answer_flags = flags;
    SimFixture f(o);
    const std::string why = "SIMULATED_FAULT: error answers are switched on";
    EXPECT_EQ(Outcome(f.cam->Capture()), "error: capture error: " + why);
    EXPECT_EQ(Outcome(f.cam->GetStatus()), "error: status error: " + why);
    EXPECT_EQ(Outcome(f.cam->SetFPS(5)), "error: " + why);
  }
}

TEST(Answers, LateCaptureAnswerBecomesAPushedFrame) {
  SimulatorOptions o = QuietSim();
  // The answer takes 400 ms but the caller gives up after 100, so by the time it arrives nobody
  // waits for its identifier. Its frame is then treated like a pushed one and reaches the queue
  // and the latest frame.
  o.answer_delay = 400ms;
  Timings t;
  t.request = 100ms;
  SimFixture f(o, t);
  auto r = f.cam->Capture();
  ASSERT_FALSE(r.ok());
  // The identifier depends on how many requests the process has already made, so the pattern
  // accepts any number.
  EXPECT_THAT(r.error().message(), ::testing::MatchesRegex("capture: timeout waiting for response \\(reqID=[0-9]+\\)"));
  auto late = f.cam->Frames().TakeFor(10s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ((*late)->Index(), 1);
  EXPECT_EQ(f.cam->LatestFrame(), *late);
  EXPECT_TRUE(f.cam->IsConnected());
}

TEST(Answers, ConcurrentCallersEachGetTheirOwnAnswer) {
  SimFixture f(QuietSim());
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        // Adding the thread number makes the threads start at different commands, so status,
        // capture and setter requests overlap. Together the eight threads send 160 commands, and
        // an answer given to the wrong caller has the wrong type or width.
        switch ((i + k) % 3) {
          case 0: {
            auto s = f.cam->GetStatus();
            if (!s.ok() || nlohmann::json::parse(*s)["type"] != "status") ++failures;
            break;
          }
          case 1: {
            auto c = f.cam->Capture();
            if (!c.ok() || (*c)->Width() != 64) ++failures;
            break;
          }
          default:
            // k stays below 20, so the rates run from 1 to 20, which the simulator accepts; an
            // error here is a real failure.
            if (f.cam->SetFPS(1 + (k % 30))) ++failures;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// --- pushed frames and events ------------------------------------------------

TEST(PushedFrames, QueueKeepsTheNewest16) {
  SimulatorOptions o = QuietSim();
  // One more than the queue holds, so exactly the first frame has to give way and frames 2 to 17
  // remain.
  o.burst = 17;
  SimFixture f(o);
  ASSERT_TRUE(Eventually([&] {
    auto l = f.cam->LatestFrame();
    return l && l->Index() == 17;
  }));
  std::vector<int64_t> want;
  for (int i = 2; i <= 17; ++i) want.push_back(i);
  EXPECT_EQ(DrainIndexes(f.cam->Frames()), want);
}

TEST(PushedFrames, UnreadableHeadersAreDroppedAndTheStreamGoesOn) {
  SimulatorOptions o = QuietSim();
  o.burst = 8;
  o.bad_frame_headers = true;
  SimFixture f(o);
  ASSERT_TRUE(Eventually([&] {
    auto l = f.cam->LatestFrame();
    return l && l->Index() == 8;
  }));
  // With this option the odd-numbered frames carry the unreadable headers. Each is skipped with
  // its body, and the next message is still found at the right place.
  EXPECT_EQ(DrainIndexes(f.cam->Frames()), (std::vector<int64_t>{2, 4, 6, 8}));
  EXPECT_TRUE(f.cam->IsConnected());
}

TEST(PushedFrames, FramesShareOneBuffer) {
  SimulatorOptions o = QuietSim();
  o.burst = 1;
  SimFixture f(o);
  auto queued = f.cam->Frames().TakeFor(10s);
  ASSERT_TRUE(queued.has_value());
  // Comparing addresses shows that the queue and the latest-frame slot hold the same Frame object,
  // not two equal ones.
  EXPECT_EQ(f.cam->LatestFrame().get(), queued->get());
  EXPECT_EQ(f.cam->LatestFrame()->Data().data(), (*queued)->Data().data());
}

TEST(PushedFrames, ReusedPicturesComeInTurn) {
  SimulatorOptions o = QuietSim();
  o.burst = 5;
  o.pictures = 2;
  SimFixture f(o);
  std::vector<std::string> bodies;
  std::vector<int64_t> indexes;
  for (int i = 0; i < 5; ++i) {
    auto frame = f.cam->Frames().TakeFor(10s);
    ASSERT_TRUE(frame.has_value());
    auto d = (*frame)->Data();
    bodies.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    indexes.push_back((*frame)->Index());
  }
  EXPECT_EQ(indexes, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // With two pictures in turn, frames 1, 3 and 5 carry the first and frames 2 and 4 the second.
  // This check that the two differ gives the equalities below their meaning.
  EXPECT_NE(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(bodies[0], bodies[4]);
  EXPECT_EQ(bodies[1], bodies[3]);
}

TEST(Events, ReachCallbacksInOrder) {
  SimulatorOptions o = QuietSim();
  o.event_every = 20ms;
  SimFixture f(o);
  // The callbacks run on a thread of the session while the test looks at the list, so both sides
  // take this lock.
  std::mutex mu;
  std::vector<std::string> seen;
  f.cam->OnEvent([&](const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back("first " + e.event_type + " " + e.detail);
  });
  f.cam->OnEvent([&](const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back("second " + e.event_type + (e.timestamp > 0 ? " ts" : " no ts"));
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    // One event makes two entries, one from each callback, so two are enough to see the order in
    // which they were called.
    return seen.size() >= 2;
  }));
  // The callbacks refer to mu and seen, which go out of scope before the fixture does, so the
  // session is closed while both still exist.
  f.cam->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[0], R"(first motion {"zone":"entrance","score":0.87})");
  EXPECT_EQ(seen[1], "second motion ts");
}

// --- the end of a session ------------------------------------------------------

TEST(Ending, CommandsBeforeConnectAndAfterClose) {
  // Nothing is dialled here, so the port doesn't matter. Commands fail at once, and closing a
  // session that never connected, even twice, is allowed.
  auto cam = Camera::New("camera", "127.0.0.1", 1);
  EXPECT_FALSE(cam->IsConnected());
  EXPECT_EQ(Outcome(cam->Capture()), "error: capture: not connected");
  EXPECT_EQ(Outcome(cam->GetStatus()), "error: get_status: not connected");
  EXPECT_EQ(Outcome(cam->SetFPS(1)), "error: not connected");
  cam->Close();
  cam->Close();

  SimFixture f(QuietSim());
  EXPECT_TRUE(f.cam->IsConnected());
  f.cam->Close();
  f.cam->Close();
  EXPECT_FALSE(f.cam->IsConnected());
  EXPECT_TRUE(f.cam->Frames().ClosedAndDrained());
  EXPECT_EQ(Outcome(f.cam->Capture()), "error: capture: connection closed");
  EXPECT_EQ(Outcome(f.cam->GetStatus()), "error: get_status: connection closed");
  EXPECT_EQ(Outcome(f.cam->SetQuality(5)), "error: connection closed");
  EXPECT_EQ(Outcome(f.cam->SetPrivacy(true)), "error: connection closed");
  // Close is final: the object can't be connected again. A failed dial is different and leaves it
  // usable.
  EXPECT_EQ(f.cam->Connect().message(), "connection closed");
}

// A TCP connection whose writes, once stalled, wait until the connection is
// closed and then fail as a write on a closed connection does.
class StallingWriteConn : public Conn {
 public:
  explicit StallingWriteConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(void* buf, size_t n) override { return inner_->Read(buf, n); }
  // A stalled write announces itself, sleeps until Close is called and then fails. It ignores the
  // write deadline that is passed to the inner connection, so only closing can free it.
  Result<size_t> Write(const void* buf, size_t n) override {
    if (!stall_writes.load()) return inner_->Write(buf, n);
    writing.Set();
    closed_.Wait();
    return ClosedError();
  }
  void SetReadDeadline(std::optional<Clock::time_point> d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override { inner_->SetWriteDeadline(d); }
  Error Close() override {
    // The signal releases a write that is waiting above; without it the writing thread would never
    // return.
    closed_.Set();
    return inner_->Close();
  }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  // Atomic because the test switches it on from its own thread while threads of the session may be
  // writing.
  std::atomic<bool> stall_writes{false};
  Signal writing;

 private:
  std::unique_ptr<Conn> inner_;
  Signal closed_;
};

class StallingWriteDialer : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialContext(const Scope& scope, std::string_view network,
                                            std::string_view address) override {
    auto c = TcpDialer().DialContext(scope, network, address);
    if (!c.ok()) return c.error();
    auto conn = std::make_unique<StallingWriteConn>(std::move(*c));
    // A plain pointer kept for the test; the connection itself belongs to the session, so it may
    // be used only while the session still holds it.
    dialed = conn.get();
    return std::unique_ptr<Conn>(std::move(conn));
  }
  StallingWriteConn* dialed = nullptr;
};

// The camera hangs up while a command is being written: the reader ends the
// session and closes the connection under the write. The command reports the
// session's end, as it does when the session had already ended, rather than
// the closed socket it was cut off by.
TEST(Ending, ACommandCutOffByTheSessionEndingSaysTheConnectionClosed) {
  FakePeer peer;
  StallingWriteDialer dialer;
  auto cam = ConnectCamera(dialer, "camera", "127.0.0.1", peer.Port());
  ASSERT_TRUE(cam.ok()) << cam.error().message();
  peer.Accept();
  ASSERT_NE(dialer.dialed, nullptr);
  // Stalling starts after the connection is made, so connecting isn't affected and the command is
  // what gets stuck.
  dialer.dialed->stall_writes = true;
  std::string outcome;
  std::thread t([&] { outcome = Outcome((*cam)->SetFPS(3)); });
  // Only when the write is known to be inside the connection may the camera hang up; otherwise the
  // command could find the session already ended and the test would check a different case.
  ASSERT_TRUE(dialer.dialed->writing.WaitFor(5s));
  peer.Close();
  t.join();
  EXPECT_EQ(outcome, "error: connection closed");
  (*cam)->Close();
}

TEST(Ending, CloseWhileCaptureWaits) {
  FakePeer peer;
  auto cam = ConnectTo(peer);  // the real 5-s answer timeout
  std::string outcome;
  std::thread t([&] { outcome = Outcome(cam->Capture()); });
  // Once the request has been read, the capture is known to be under way, so Close doesn't come
  // before it.
  peer.ReadRequest();
  auto before = Clock::now();
  cam->Close();
  EXPECT_TRUE(cam->Frames().ClosedAndDrained()) << "Close returns after Frames() has ended";
  t.join();
  EXPECT_LT(Clock::now() - before, 4s) << "the capture did not wait for its timeout";
  // Closing and the waiting capture run on different threads, so either of these two texts may be
  // seen.
  EXPECT_THAT(outcome,
              AnyOf("error: capture: connection closed", "error: capture error: DISCONNECTED: connection lost"));
}

TEST(Ending, CameraClosingTheConnection) {
  FakePeer peer;
  auto cam = ConnectTo(peer);
  peer.Send(0, 0, R"({"type":"frame","index":41,"width":2,"height":2})", "last");
  // Closing the peer only after the frame has arrived makes sure that there is one in the queue
  // when the session ends.
  ASSERT_TRUE(Eventually([&] { return cam->LatestFrame() != nullptr; }));
  std::string outcome;
  std::thread t([&] { outcome = Outcome(cam->SetFPS(3)); });
  peer.ReadRequest();
  peer.Close();
  t.join();
  EXPECT_THAT(outcome, AnyOf("error: connection closed", "error: DISCONNECTED: connection lost"));
  ASSERT_TRUE(Eventually([&] { return !cam->IsConnected(); }));
  // Closing the queue doesn't throw away its contents: the first Take still gives frame 41, and
  // only the second comes back empty.
  auto queued = cam->Frames().Take();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ((*queued)->Index(), 41);
  EXPECT_FALSE(cam->Frames().Take().has_value()) << "Frames() ends with the session";
  ASSERT_NE(cam->LatestFrame(), nullptr);
  EXPECT_EQ(cam->LatestFrame()->Index(), 41);
  // The body has no terminating zero, so its length of 4 is given explicitly.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cam->LatestFrame()->Data().data()), 4), "last");
}

TEST(Ending, EveryWaiterIsFailedWhenTheCameraGoesAway) {
  FakePeer peer;
  auto cam = ConnectTo(peer);  // the real 5-s answer timeout
  // Sized in advance so that each thread writes its own element; nothing is moved or shared, and
  // no lock is needed.
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] { outcomes[i] = Outcome(cam->GetStatus()); });
  }
  // Reading four requests first guarantees that all four callers have sent theirs before the
  // connection goes away.
  for (int i = 0; i < 4; ++i) peer.ReadRequest();
  auto before = Clock::now();
  peer.Close();
  for (auto& t : waiters) t.join();
  EXPECT_LT(Clock::now() - before, 4s) << "no waiter ran into its timeout";
  for (const auto& o : outcomes) {
    EXPECT_THAT(o, AnyOf("error: status error: DISCONNECTED: connection lost", "error: get_status: connection closed"));
  }
  EXPECT_FALSE(cam->IsConnected());
}

TEST(Ending, CloseRacingCommandsConsumersAndAFloodOfFrames) {
  SimulatorOptions o = QuietSim();
  o.push = true;
  o.flood = true;
  o.event_every = 1ms;
  CameraSimulator sim(o);
  ASSERT_FALSE(sim.Start());
  for (int round = 0; round < 10; ++round) {
    auto cam = Camera::New("camera", "127.0.0.1", sim.Port());
    Timings t;
    t.heartbeat = 1ms;
    cam->SetTimings(t);
    ASSERT_FALSE(cam->Connect());
    std::atomic<int> events{0};
    cam->OnEvent([&](const Event&) { ++events; });
    std::vector<std::thread> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.emplace_back([&] {
        // IsConnected turning false is what lets these loops end. The results are ignored, since a
        // command may fail at any moment once Close has begun.
        while (cam->IsConnected()) {
          cam->GetStatus();
          cam->SetFPS(5);
          cam->LatestFrame();
        }
      });
    }
    tasks.emplace_back([&] {
      // Take comes back empty only once the queue has been closed and emptied, so this consumer
      // stops without watching the connection.
      while (cam->Frames().Take()) {
      }
    });
    // The pause grows from 0 to 45 ms over the ten rounds, so that Close meets the session at
    // different stages of its work.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    // Two threads close the same session at once; both calls have to return, whichever of them
    // gets there first.
    std::thread closer([&] { cam->Close(); });
    cam->Close();
    closer.join();
    EXPECT_TRUE(cam->Frames().Closed()) << "Close returns after the reader has closed the queue";
    // The tasks use the camera pointer of this round by reference, so they must finish before the
    // round ends.
    for (auto& task : tasks) task.join();
    EXPECT_FALSE(cam->IsConnected());
  }
}

TEST(Ending, CameraRebootEndsTheSessionAndANewOneConnects) {
  SimulatorOptions o = QuietSim();
  o.push = true;
  o.fps = 30;
  SimFixture f(o);
  ASSERT_TRUE(Eventually([&] { return f.cam->LatestFrame() != nullptr; }));
  f.sim.DisconnectAll();
  ASSERT_TRUE(Eventually([&] { return !f.cam->IsConnected(); }));
  // Frames that were queued before the cut are taken out first; the loop finishes because the
  // session's end has closed the queue.
  while (f.cam->Frames().Take()) {
  }
  EXPECT_NE(f.cam->LatestFrame(), nullptr);

  // Recovery goes through a new session object, which the simulator counts as its second client.
  auto again = Camera::New("camera", "127.0.0.1", f.sim.Port());
  ASSERT_FALSE(again->Connect());
  EXPECT_TRUE(again->GetStatus().ok());
  EXPECT_EQ(f.sim.ClientsAccepted(), 2u);
}

TEST(Ending, ProtocolFaultsEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(SimulatorOptions&)> set;
  } cases[] = {
      {"bad magic", [](SimulatorOptions& o) { o.bad_magic = true; }},
      {"oversized body", [](SimulatorOptions& o) { o.oversized = true; }},
      {"closed inside a body",
       [](SimulatorOptions& o) {
         o.close_mid_body = true;
         o.burst = 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorOptions o = QuietSim();
    c.set(o);
    SimFixture f(o);
    ASSERT_TRUE(Eventually([&] { return !f.cam->IsConnected(); }));
    // None of the three faults lets a whole frame through, so the queue is closed and empty and no
    // latest frame exists. The faults strike after connecting, since the fixture expects Connect
    // to succeed.
    EXPECT_FALSE(f.cam->Frames().Take().has_value());
    EXPECT_EQ(f.cam->LatestFrame(), nullptr);
    EXPECT_EQ(Outcome(f.cam->SetFPS(2)), "error: connection closed");
  }
}

// A dialler whose connections have a tiny send buffer, so a camera that
// stops reading blocks our writes within a few kilobytes.
class SmallBufferDialer : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialContext(const Scope& scope, std::string_view network,
                                            std::string_view address) override {
    auto c = TcpDialer().DialContext(scope, network, address);
    if (c.ok()) {
      int small = 4096;
      // The cast holds because the connection was made by TcpDialer one step earlier. With little
      // room in the send buffer, unread data soon has nowhere to go and the writer has to wait.
      setsockopt(static_cast<TcpConn&>(**c).fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    return c;
  }
};

TEST(Ending, StalledCameraEndsTheSessionThroughTheWriteDeadline) {
  SimulatorOptions o = QuietSim();
  o.stall = true;
  CameraSimulator sim(o);
  ASSERT_FALSE(sim.Start());
  // The session is given only a pointer to the dialer, so the dialer is declared first and
  // outlives it.
  SmallBufferDialer dialer;
  auto cam = Camera::New("camera", "127.0.0.1", sim.Port());
  cam->SetDialer(&dialer);
  Timings t;
  t.write = 200ms;
  // A request gives up waiting for its answer well before the write limit, so the loop below can
  // send one after another. Since the camera reads none of them, they and the heartbeats fill the
  // buffers until a write has to wait the full 200 ms.
  t.request = 50ms;
  t.heartbeat = 1ms;
  cam->SetTimings(t);
  ASSERT_FALSE(cam->Connect());
  // Requests and heartbeats pile up until one write misses its deadline.
  std::string last;
  // The command is part of the condition: each poll sends another request, which adds to the data
  // that is stuck.
  ASSERT_TRUE(Eventually([&] {
    last = Outcome(cam->SetQuality(50));
    return !cam->IsConnected();
  })) << last;
  EXPECT_TRUE(cam->Frames().Take() == std::nullopt);
  EXPECT_EQ(Outcome(cam->SetQuality(50)), "error: connection closed");
}

TEST(Heartbeat, FirstAfterOneIntervalThenEveryInterval) {
  FakePeer peer;
  Timings t;
  t.heartbeat = 150ms;
  // Taken before connecting, so the measured times can only be longer than the real intervals. The
  // lower bounds of 150 and 450 ms therefore hold on a slow machine too, and no upper bounds are
  // set.
  auto connected_at = Clock::now();
  auto cam = ConnectTo(peer, t);
  std::vector<Clock::duration> at;
  for (int i = 0; i < 3; ++i) {
    auto m = peer.ReadAny();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->flags, 0);
    EXPECT_EQ(m->request_id, 0u);
    EXPECT_EQ(m->header_json, R"({"type":"heartbeat"})");
    EXPECT_TRUE(m->body.empty());
    at.push_back(Clock::now() - connected_at);
  }
  EXPECT_GE(at[0], 150ms);
  EXPECT_GE(at[2], 450ms);
  EXPECT_TRUE(cam->IsConnected()) << "heartbeats wait for no answer";
}

// --- connecting ------------------------------------------------------------

// Records the scope it was given and waits for it to end.
class HangingDialer : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialContext(const Scope& scope, std::string_view network,
                                            std::string_view address) override {
    dialed_network = std::string(network);
    dialed_address = std::string(address);
    // What the session asked for is recorded before any waiting, so a test can look at it after a
    // dial that was cancelled or refused. With wait switched off the dial fails at once.
    deadline = scope.Deadline();
    if (!wait) return Error::New("gave up");
    scope.Wait();
    return Error::Wrap(scope.Err(), "dial");
  }
  bool wait = true;
  std::string dialed_network, dialed_address;
  std::optional<Clock::time_point> deadline;
};

TEST(Connect, DialIsBoundedBy10SecondsAndByTheCallersScope) {
  HangingDialer dialer;
  auto cam = Camera::New("camera", "100.64.0.9", 8080);
  cam->SetDialer(&dialer);
  // This scope has no deadline of its own, so the one that the dialer sees must have been added by
  // the session.
  Scope caller = Scope::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    caller.Cancel();
  });
  auto started = Clock::now();
  Error e = cam->ConnectContext(caller);
  canceller.join();
  // The caller's cancellation ends the dial after about 50 ms, far ahead of the 10 s limit, and
  // the reason stays readable at the end of the text.
  EXPECT_EQ(e.message(), "connect to 100.64.0.9:8080: dial: context canceled");
  EXPECT_EQ(dialer.dialed_network, "tcp");
  EXPECT_EQ(dialer.dialed_address, "100.64.0.9:8080");
  ASSERT_TRUE(dialer.deadline.has_value());
  EXPECT_LE(*dialer.deadline - started, 10s + 100ms);
  EXPECT_GE(*dialer.deadline - started, 10s - 100ms);

  Timings t;
  t.dial = 50ms;
  cam->SetTimings(t);
  // Now the session's 50 ms are shorter than the caller's 60 s, and the shorter limit decides. The
  // call also shows that a session can try again after a cancelled dial.
  e = cam->ConnectContext(Scope::Background().WithTimeout(60s));
  EXPECT_EQ(e.message(), "connect to 100.64.0.9:8080: dial: context deadline exceeded");
  EXPECT_FALSE(cam->IsConnected());
}

TEST(Connect, RefusedDialLeavesTheSessionReusable) {
  // Port 0 lets the system pick a free port. Dropping the listener right after leaves a port
  // number on which nobody listens, so the dial is refused at once.
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = (*l)->Port();
  l->reset();
  auto cam = Camera::New("camera", "127.0.0.1", port);
  Error e = cam->Connect();
  EXPECT_EQ(e.message(),
            fmt::format("connect to 127.0.0.1:{}: dial tcp 127.0.0.1:{}: connect: connection refused", port, port));
  // The system's error code survives the two layers of text around it, so callers can test for it
  // without comparing strings.
  EXPECT_TRUE(e.Is(std::errc::connection_refused));

  SimulatorOptions o = QuietSim();
  o.listen = fmt::format("127.0.0.1:{}", port);
  CameraSimulator sim(o);
  ASSERT_FALSE(sim.Start());
  // The same object that was refused before now connects, because a simulator has taken over that
  // port.
  ASSERT_FALSE(cam->Connect());
  EXPECT_TRUE(cam->GetStatus().ok());
}

TEST(Connect, ConnectCameraUsesTheGivenDialer) {
  CameraSimulator sim(QuietSim());
  ASSERT_FALSE(sim.Start());
  TcpDialer dialer;
  auto cam = ConnectCamera(dialer, "camera", "127.0.0.1", sim.Port());
  ASSERT_TRUE(cam.ok()) << cam.error().message();
  EXPECT_EQ((*cam)->name, "camera");
  EXPECT_EQ((*cam)->Frames().Capacity(), 16u);
  EXPECT_TRUE((*cam)->GetStatus().ok());

  HangingDialer hanging;
  hanging.wait = false;
  auto started = Clock::now();
  auto none = ConnectCamera(hanging, "camera", "100.64.0.9", 8080);
  ASSERT_FALSE(none.ok());
  ASSERT_TRUE(hanging.deadline.has_value());
  EXPECT_LE(*hanging.deadline - started, 10s + 100ms) << "the dial's own 10 s comes before the 15 s";
  EXPECT_EQ(none.error().message(), "connect to 100.64.0.9:8080: gave up");
}


// Camera addresses are joined with their port as the dialler reads them back:
// IPv6 addresses in brackets.
TEST(Connect, AddressAndPortAreJoinedForTheDialler) {
  // Brackets go around addresses that contain colons themselves, where the port could not be told
  // apart otherwise. A zone such as %eth0 stays inside them, and names and IPv4 addresses are left
  // bare.
  struct Case {
    const char* ip;
    int port;
    const char* address;
  } cases[] = {
      {"100.64.0.9", 8080, "100.64.0.9:8080"},
      {"fd7a:115c:a1e0::1", 8080, "[fd7a:115c:a1e0::1]:8080"},
      {"::1", 1, "[::1]:1"},
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
      {"camera.local", 9000, "camera.local:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    HangingDialer dialer;
    dialer.wait = false;
    auto cam = Camera::New("camera", c.ip, c.port);
    cam->SetDialer(&dialer);
    Error e = cam->Connect();
    EXPECT_EQ(dialer.dialed_address, c.address);
    EXPECT_EQ(e.message(), fmt::format("connect to {}: gave up", c.address));
    // What the dialler gets back splits into the same address again.
    auto split = SplitHostPort(dialer.dialed_address);
    ASSERT_TRUE(split.ok()) << split.error().message();
    // The brackets must be gone again after splitting, so the host equals what the camera was
    // created with.
    EXPECT_EQ(split->first, c.ip);
    EXPECT_EQ(split->second, std::to_string(c.port));
  }
}

TEST(Connect, IPv6CameraOverTheSystemStack) {
  SimulatorOptions o = QuietSim();
  o.listen = "[::1]:0";
  CameraSimulator sim(o);
  // A machine without an IPv6 loopback can't run this test, so it is skipped there instead of
  // failing.
  if (Error e = sim.Start()) GTEST_SKIP() << "no IPv6 loopback: " << e.message();
  auto cam = Camera::New("camera", "::1", sim.Port());
  Error e = cam->Connect();
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(cam->GetStatus().ok());
}

// --- viewers of one session ----------------------------------------------------

// A pushed frame from the fake camera, its index in header and body.
void PushFrame(FakePeer& peer, int index) {
  // Flags and identifier of zero mark a message that answers no request. The doubled braces are
  // how a format string writes a single one.
  peer.Send(0, 0, fmt::format(R"({{"type":"frame","index":{},"width":2,"height":2}})", index),
            fmt::format("picture {}", index));
}

void WaitLatest(Camera& cam, int index) {
  // The index has to match exactly, so this is for the last frame pushed; if newer ones follow,
  // the wait may miss it. The assertion leaves only this helper, not the calling test.
  ASSERT_TRUE(Eventually([&] {
    auto l = cam.LatestFrame();
    return l && l->Index() == index;
  })) << "frame " << index << " did not arrive";
}

TEST(Subscriptions, EachViewerGetsEveryFrameAndAFullOneLosesOnlyItsOwnOldest) {
  FakePeer peer;
  auto cam = ConnectTo(peer);
  auto reading = cam->Subscribe(4);
  auto stuck = cam->Subscribe(4);
  // The reading viewer takes each frame as it comes; the stuck one takes none.
  std::vector<int64_t> read;
  for (int i = 1; i <= 10; ++i) {
    // The next frame is pushed only after this viewer has taken the previous one, so its queue of
    // four never fills and it has no reason to lose any.
    PushFrame(peer, i);
    auto f = reading->Frames().TakeFor(10s);
    ASSERT_TRUE(f.has_value()) << "frame " << i;
    read.push_back((*f)->Index());
  }
  EXPECT_EQ(read, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(reading->Dropped(), 0u);
  // The session hands frame 10 to the stuck viewer just after the reading one.
  ASSERT_TRUE(Eventually([&] { return stuck->Dropped() == 6; })) << stuck->Dropped();
  // Ten frames went into a queue of four: 10 - 4 = 6 were dropped, oldest first, which leaves 7 to
  // 10.
  EXPECT_EQ(DrainIndexes(stuck->Frames()), (std::vector<int64_t>{7, 8, 9, 10}));
  // Each holds the one frame the session read, not a copy of it.
  PushFrame(peer, 11);
  auto a = reading->Frames().TakeFor(10s);
  auto b = stuck->Frames().TakeFor(10s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), cam->LatestFrame().get());
  // The session's own queue is untouched by the viewers: all eleven.
  EXPECT_TRUE(Eventually([&] { return cam->Frames().Size() == 11; })) << cam->Frames().Size();
}

// Frames that arrive back to back are handed on in batches; a batch smaller
// than the one that wakes a consumer must still reach consumers that already
// wait once the camera goes quiet, not when their wait runs out.
TEST(Subscriptions, AShortBurstReachesWaitingConsumersWhenTheCameraGoesQuiet) {
  FakePeer peer;
  auto cam = ConnectTo(peer);
  auto viewer = cam->Subscribe(16);
  const auto wait = 20s;
  struct Taken {
    std::vector<int64_t> indexes;
    Clock::duration took{};
  };
  // Each Taken belongs to one thread until the joins below, so no lock is needed. A take that runs
  // out of time adds no index but shows in the measured time.
  auto take3 = [wait](FrameQueue& q, Taken& out) {
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
      if (auto f = q.TakeFor(wait)) out.indexes.push_back((*f)->Index());
    }
    out.took = Clock::now() - start;
  };
  Taken queued, viewed;
  std::thread a([&] { take3(cam->Frames(), queued); });
  std::thread b([&] { take3(viewer->Frames(), viewed); });
  std::this_thread::sleep_for(50ms);  // both wait, most likely
  for (int i = 1; i <= 3; ++i) PushFrame(peer, i);
  a.join();
  b.join();
  for (const Taken* t : {&queued, &viewed}) {
    EXPECT_EQ(t->indexes, (std::vector<int64_t>{1, 2, 3}));
    // A missed wake-up would cost a consumer its full 20 s even though the frames were there, so
    // staying below 10 s separates the two cases without asking for speed.
    EXPECT_LT(t->took, wait / 2) << "a consumer was left waiting beside queued frames";
  }
}

TEST(Subscriptions, ALateViewerStartsWithTheLatestFrame) {
  FakePeer peer;
  auto cam = ConnectTo(peer);
  auto early = cam->Subscribe(4);
  EXPECT_EQ(early->Frames().Size(), 0u) << "nothing to start with before the first frame";
  for (int i = 1; i <= 3; ++i) PushFrame(peer, i);
  // The early viewer holding frame 3 means the session has handed it out.
  ASSERT_TRUE(Eventually([&] { return early->Frames().Size() == 3; }));
  // A new viewer is handed the latest frame right away, so it begins with frame 3 and sees nothing
  // older; frame 4 then follows as usual.
  auto late = cam->Subscribe(4);
  PushFrame(peer, 4);
  ASSERT_TRUE(Eventually([&] { return late->Frames().Size() == 2; }));
  EXPECT_EQ(DrainIndexes(late->Frames()), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(DrainIndexes(early->Frames()), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(Subscriptions, EndOfTheSessionClosesEveryViewer) {
  FakePeer peer;
  auto cam = ConnectTo(peer);
  auto a = cam->Subscribe(4);
  auto b = cam->Subscribe(4);
  auto gone = cam->Subscribe(4);
  // The viewer leaves while the session runs, and the frame pushed next must reach the remaining
  // two without touching the one that is gone.
  gone.reset();  // a viewer that left
  PushFrame(peer, 1);
  WaitLatest(*cam, 1);
  peer.Close();
  ASSERT_TRUE(Eventually([&] { return !cam->IsConnected(); }));
  for (auto* s : {a.get(), b.get()}) {
    auto f = s->Frames().Take();
    ASSERT_TRUE(f.has_value()) << "a frame queued before the end is still delivered";
    EXPECT_EQ((*f)->Index(), 1);
    EXPECT_FALSE(s->Frames().Take().has_value()) << "then the queue ends";
  }
  // Subscribing after the end still returns a usable object, but its queue is already closed, so a
  // viewer's loop stops instead of waiting for frames that can't come.
  auto after = cam->Subscribe(4);
  EXPECT_TRUE(after->Frames().ClosedAndDrained()) << "a viewer of an ended session ends at once";
}

TEST(Subscriptions, ViewersComingAndGoingDuringAFloodOfFrames) {
  SimulatorOptions o = QuietSim();
  o.push = true;
  o.flood = true;
  SimFixture f(o);
  std::atomic<bool> stop{false};
  std::atomic<long> taken{0};
  std::vector<std::thread> viewers;
  for (int v = 0; v < 4; ++v) {
    viewers.emplace_back([&] {
      while (!stop) {
        // A new subscription for each run of up to 20 frames, with room for only two, so viewers
        // join, overflow and leave while frames pour in.
        auto sub = f.cam->Subscribe(2);
        for (int i = 0; i < 20; ++i) {
          auto frame = sub->Frames().TakeFor(1s);
          // An empty result means the time ran out or the session has ended; in both cases the
          // outer loop looks at stop again.
          if (!frame) break;
          ++taken;
        }
      }
    });
  }
  // A subscription takes at most 20 frames, so more than 400 prove that at least 21 of them have
  // come into use.
  ASSERT_TRUE(Eventually([&] { return taken.load() > 400; }));
  // The session is closed before stop is set, so viewers are caught in the middle of taking frames
  // or subscribing and have to cope with both.
  f.cam->Close();
  stop = true;
  for (auto& t : viewers) t.join();
  EXPECT_FALSE(f.cam->IsConnected());
}

// --- a camera that stops inside a message ---------------------------------------

// The camera announces a large frame, sends its first kilobyte, then nothing
// more or a byte now and then. The session ends as on a failed read, and the
// camera, recovered, takes a new one.
TEST(Stalls, AMessageThatStopsComingEndsTheSession) {
  struct Case {
    const char* name;
    // A byte every 20 ms comes far more often than the 300 ms stall limit, so the second case
    // shows that a mere trickle doesn't count as progress.
    std::chrono::milliseconds trickle;
  } cases[] = {{"silent", 0ms}, {"one byte at a time", 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorOptions o = QuietSim();
    o.burst = 1;
    o.stalled_body = true;
    o.stalled_body_trickle = c.trickle;
    Timings t;
    t.stall = 300ms;
    SimFixture f(o, t);
    auto viewer = f.cam->Subscribe(4);
    ASSERT_TRUE(Eventually([&] { return !f.cam->IsConnected(); }));
    // The unfinished frame must not surface anywhere: both queues end empty, and there is no
    // latest frame.
    EXPECT_FALSE(f.cam->Frames().Take().has_value());
    EXPECT_FALSE(viewer->Frames().Take().has_value());
    EXPECT_EQ(f.cam->LatestFrame(), nullptr);
    auto again = Camera::New("camera", "127.0.0.1", f.sim.Port());
    ASSERT_FALSE(again->Connect());
    EXPECT_TRUE(again->GetStatus().ok());
  }
}

// Only a message under way is held to the rule: a slow but steady one is
// read whole, and a camera may be silent between messages for any time.
TEST(Stalls, SlowMessagesAndSilenceBetweenMessagesAreFine) {
  FakePeer peer;
  Timings t;
  t.stall = 800ms;
  auto cam = ConnectTo(peer, t);
  const std::string body(64 * 1024, 'j');
  const std::string header = R"({"type":"frame","index":1,"width":2,"height":2})";
  // The prefix is laid out by hand because the message has to go out in pieces, which sending it
  // whole would not allow.
  std::string msg(kPrefixSize, '\0');
  msg[0] = 0x4B;
  msg[1] = 0x49;
  msg[2] = 1;
  // The header is shorter than 256 bytes, so its length fits in the low byte and the high one
  // stays zero.
  msg[5] = static_cast<char>(header.size());
  for (int i = 0; i < 4; ++i) msg[8 + i] = static_cast<char>(body.size() >> (24 - 8 * i));
  msg += header + body;
  // 8 KiB every 100 ms: about 1.6 s for the whole frame.
  for (size_t at = 0; at < msg.size(); at += 8192) {
    // The message has 16 + 47 + 65536 = 65599 bytes, so eight full pieces are followed by a last
    // one of 63.
    size_t n = std::min<size_t>(8192, msg.size() - at);
    ASSERT_TRUE(peer.conn().Write(msg.data() + at, n).ok());
    std::this_thread::sleep_for(100ms);
  }
  WaitLatest(*cam, 1);
  EXPECT_EQ(cam->LatestFrame()->Data().size(), body.size());
  std::this_thread::sleep_for(2s);  // more than two stall periods without a byte
  EXPECT_TRUE(cam->IsConnected());
  PushFrame(peer, 2);
  WaitLatest(*cam, 2);
  EXPECT_TRUE(cam->IsConnected());
}

}  // namespace
}  // namespace kiv::camera
