// A simulated camera: speaks the camera protocol on a TCP port, answers
// commands, pushes JPEG frames and events, sends heartbeats, and can be told
// to misbehave in the ways real cameras and networks do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/queue.h"
#include "common/tcp.h"

namespace kivlab::camera {

struct SimulatorOptions {
  std::string listen = "127.0.0.1:0";
  int width = 640;
  int height = 360;
  int fps = 5;       // pushed frames a second, per client (1..30)
  int quality = 80;  // JPEG quality (1..100)
  bool push = true;  // push frames without being asked
  // Frames pushed at once after a client connects, before the regular stream.
  int burst = 0;
  // Bodies are padded after the JPEG's end marker to this many bytes (0: as
  // encoded); decoders stop at the marker, so the pictures stay valid.
  size_t frame_bytes = 0;
  // 0: every frame is a picture rendered and encoded afresh. N: the first N
  // frames are, and later ones reuse them in turn (frame i sends the picture
  // of slot i mod N), so encoding large pictures does not hold the frame rate
  // down on a busy machine.
  int pictures = 0;
  std::chrono::milliseconds event_every{10000};      // 0: never
  std::chrono::milliseconds heartbeat_every{30000};  // 0: never
  std::string camera_id = "sim-0001";

  // Faults.
  std::chrono::milliseconds answer_delay{0};  // answer every command this late
  // Answer every command with an error: 0 no, FlagError alone, or
  // FlagResponse|FlagError.
  uint8_t error_answer_flags = 0;
  bool close_mid_body = false;     // the first frame or capture stops halfway through its body
  bool stall = false;              // accept, then never read or write
  bool bad_magic = false;          // the first message starts with "GE"
  bool oversized = false;          // the first message announces a body over the limit
  bool flood = false;              // push frames as fast as the connection takes them
  bool bad_frame_headers = false;  // pushed frames with odd indexes have unreadable headers
  // Text meant to take over a terminal (escape sequences, other control
  // characters, a NUL) in what the client shows of the camera's answers.
  // Error answers carry it in their code and message in every mode but
  // None; the status answer depends on the mode.
  enum class HostileText {
    kNone,
    kHeader,   // the status answer's header is not JSON but such text
    kJson,     // the status answer is JSON-like, its strings holding raw control bytes
    kUnicode,  // the status answer is valid JSON holding DEL, C1 controls and format characters
  };
  HostileText hostile_text = HostileText::kNone;
  // The first frame or capture answer the camera sends announces an 8 MiB
  // body and brings only its first kilobyte, then nothing more (or, with a
  // trickle interval, one byte each interval); nothing else is written to
  // that connection while it stays open. Later messages and clients are
  // served normally, as by a camera that has recovered.
  bool stalled_body = false;
  std::chrono::milliseconds stalled_body_trickle{0};
};

// The texts the hostile modes send, for tests to compare with.
std::string HostileStatusHeader(SimulatorOptions::HostileText mode);
inline constexpr char kHostileErrorCodeBytes[] = "E\x1b[31mVIL\0X";
inline constexpr std::string_view kHostileErrorCode(kHostileErrorCodeBytes, sizeof kHostileErrorCodeBytes - 1);
inline constexpr std::string_view kHostileErrorMessage = "bad\x1b]0;pwned\x07 news\r\n10:00:00 forged line\x1b[2K";

// One command as the simulator received it, for tests.
struct ReceivedMessage {
  uint8_t flags;
  uint32_t request_id;
  std::string type;
};

class CameraSimulator {
 public:
  explicit CameraSimulator(SimulatorOptions options);
  ~CameraSimulator();
  CameraSimulator(const CameraSimulator&) = delete;
  CameraSimulator& operator=(const CameraSimulator&) = delete;

  // Binds and starts accepting clients.
  kiv::Error Start();
  // Drops every client and stops listening; waits for all tasks.
  void Stop();

  std::string Addr() const;  // "127.0.0.1:PORT"
  int Port() const;

  // Everything clients sent, in arrival order (heartbeats included).
  std::vector<ReceivedMessage> Received() const;
  size_t ClientsAccepted() const { return clients_accepted_.load(); }
  // Drops the connections of all current clients, as a camera that reboots.
  void DisconnectAll();

 private:
  struct Client;
  struct Settings {
    int fps;
    int quality;
    bool privacy = false;
  };

  void AcceptLoop();
  void ServeClient(const std::shared_ptr<Client>& client);
  void PushLoop(const std::shared_ptr<Client>& client);
  void answer(Client& client, uint32_t request_id, const std::string& header_json);
  // Sends one pushed or answered frame; false when the client is gone.
  bool SendFrame(Client& client, uint8_t flags, uint32_t request_id, bool pushed);
  // The stalled body of the stalled_body fault; returns when the client ends.
  void StallBody(Client& client, std::string head);
  Settings settings() const;

  SimulatorOptions options_;
  std::unique_ptr<kiv::TcpListener> listener_;
  std::thread acceptor_;
  kiv::Signal stopping_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<uint64_t> next_index_{1};
  std::atomic<size_t> clients_accepted_{0};
  std::atomic<bool> body_stalled_{false};  // the stalled_body fault has been played

  mutable std::mutex settings_mu_;  // guards settings_
  Settings settings_;

  mutable std::mutex clients_mu_;  // guards clients_
  std::vector<std::shared_ptr<Client>> clients_;

  mutable std::mutex received_mu_;  // guards received_
  std::vector<ReceivedMessage> received_;

  // The padded picture reused by flood mode, made once.
  std::mutex flood_mu_;  // guards flood_picture_
  std::shared_ptr<const std::string> flood_picture_;

  // The pictures reused when options_.pictures > 0, each made on first use.
  std::mutex pictures_mu_;  // guards pictures_
  std::vector<std::shared_ptr<const std::string>> pictures_;
};

}  // namespace kivlab::camera
