// kiv-lab camera: runs the simulated camera until interrupted.
#include "role.h"

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera/simulator.h"

namespace kivlab::camera {
namespace {

// Printed as it stands by --help. The ranges and defaults are written out by hand, so a change to
// a limit in Run or to a default in SimulatorOptions has to be repeated here.
constexpr const char* kHelp = R"(kiv-lab camera - a simulated network camera speaking the camera protocol

Usage: kiv-lab camera [options]

Listens on a TCP address and serves any number of clients at once. Every
command is answered: status (JSON with online, fps, quality, privacy and
more), capture (a JPEG), set-fps (1..30), set-quality (1..100) and privacy
(values out of range get an error answer). Each client gets frames pushed at
the current rate, an event now and then, and heartbeats. The pictures are
real JPEGs: moving colour bars with the frame number drawn in. When ready the
listening address is printed on standard output as one line (HOST:PORT), so
--listen 127.0.0.1:0 works for tests. Runs until interrupted.

Options:
  --listen ADDR            address to listen on (default 127.0.0.1:8080)
  --width N, --height N    picture size (default 640x360)
  --fps N                  frames pushed a second, 1..30 (default 5)
  --quality N              JPEG quality, 1..100 (default 80)
  --no-push                push no frames unless asked (capture still works)
  --burst N                push N frames at once when a client connects
  --frame-bytes N          pad each picture after its end marker to N bytes
  --pictures N             encode N pictures, then send them in turn (large
                           pictures at full rate on a busy machine; 0 = a new
                           picture every frame, the default)
  --event-every-ms N       an event every N ms (default 10000; 0 never)
  --heartbeat-every-ms N   a heartbeat every N ms (default 30000; 0 never)
  --camera-id ID           the camera_id in the status (default sim-0001)

Faults, for tests:
  --answer-delay-ms N      answer every command N ms late
  --error-answers MODE     answer every command with an error; MODE "response"
                           sets both answer flags, "bare" the error flag alone
  --close-mid-body         stop halfway through the first frame's body and close
  --stall                  accept, then never read or write
  --bad-magic              start with a message whose magic is "GE"
  --oversized              start with a message announcing a too large body
  --flood                  push frames as fast as the connection takes them
  --bad-frame-headers      pushed frames with odd numbers have unreadable headers
  --hostile-text MODE      put escape sequences, other control characters and
                           a NUL in what a client shows: error answers carry
                           them in their code and message; the status answer
                           is such text instead of JSON (MODE "header"), JSON
                           with raw control bytes in its strings ("json"), or
                           valid JSON with DEL, C1 controls and format
                           characters ("unicode")
  --stalled-body MODE      the first frame sent announces an 8 MiB body and
                           stops after 1 KiB of it; MODE "silent" sends no more,
                           "trickle" one byte a second; later messages and
                           connections are served normally
  -h, --help               this text
)";

// Accepts only a string that is a decimal number from end to end: "12x", " 12", "+12" and the
// empty string fail, as does a number too large for long long, while "-3" passes. out may have
// been written even when the result is false, as with "12x".
bool ParseInt(const std::string& s, long long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads the options from left to right, so a repeated option takes its last value and --help wins
// only over what comes after it. Returns 0 after --help or a stop signal, 1 if the simulator can't
// start and 2 for a bad option. Blocks until SIGINT or SIGTERM once the simulator runs.
int Run(const std::vector<std::string>& args) {
  SimulatorOptions o;
  o.listen = "127.0.0.1:8080";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // Both --fps=10 and --fps 10 work. Only the first '=' splits, so --camera-id=a=b gives the
    // value a=b, and --fps= has an empty value, which number turns down instead of taking the next
    // argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto need = [&](std::string& v) {
      if (has_value) {
        v = value;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      // i is captured by reference, so the loop steps over the argument used as the value.
      v = args[++i];
      return true;
    };
    auto number = [&](long long lo, long long hi, long long& out) {
      std::string v;
      // The order matters: out is compared with the limits only after ParseInt has filled it. Both
      // limits are allowed values, and a missing, malformed or out of range value gets the same
      // message.
      if (!need(v) || !ParseInt(v, out) || out < lo || out > hi) {
        std::fprintf(stderr, "kiv-lab camera: %s wants a number from %lld to %lld\n", name.c_str(), lo, hi);
        return false;
      }
      return true;
    };
    long long n = 0;
    if (name == "-h" || name == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (name == "--listen") {
      if (!need(o.listen)) return 2;
    } else if (name == "--camera-id") {
      if (!need(o.camera_id)) return 2;
    } else if (name == "--width") {
      // The limits also keep the narrowing to int lossless, here and in the options below. At
      // width 8 each bar of RenderTestPattern is one pixel wide.
      if (!number(8, 8192, n)) return 2;
      o.width = static_cast<int>(n);
    } else if (name == "--height") {
      if (!number(8, 8192, n)) return 2;
      o.height = static_cast<int>(n);
    } else if (name == "--fps") {
      if (!number(1, 30, n)) return 2;
      o.fps = static_cast<int>(n);
    } else if (name == "--quality") {
      if (!number(1, 100, n)) return 2;
      o.quality = static_cast<int>(n);
    } else if (name == "--burst") {
      if (!number(0, 1000000, n)) return 2;
      o.burst = static_cast<int>(n);
    } else if (name == "--frame-bytes") {
      if (!number(0, 8388608, n)) return 2;
      o.frame_bytes = static_cast<size_t>(n);
    } else if (name == "--pictures") {
      if (!number(0, 1000, n)) return 2;
      o.pictures = static_cast<int>(n);
    } else if (name == "--event-every-ms") {
      // The upper limit is one day in milliseconds; 0 is let through because it means never, as it
      // does for the heartbeat.
      if (!number(0, 86400000, n)) return 2;
      o.event_every = std::chrono::milliseconds(n);
    } else if (name == "--heartbeat-every-ms") {
      if (!number(0, 86400000, n)) return 2;
      o.heartbeat_every = std::chrono::milliseconds(n);
    } else if (name == "--answer-delay-ms") {
      if (!number(0, 86400000, n)) return 2;
      o.answer_delay = std::chrono::milliseconds(n);
    } else if (name == "--error-answers") {
      std::string mode;
      // A missing mode and an unknown one end in the same message, since need fails before mode is
      // compared.
      if (!need(mode) || (mode != "response" && mode != "bare")) {
        std::fprintf(stderr, "kiv-lab camera: --error-answers wants response or bare\n");
        return 2;
      }
      // Bit 0x02 is the error flag and 0x01 the other answer flag, so "bare" sends 0x02 and
      // "response" both, 0x03.
      o.error_answer_flags = mode == "bare" ? 0x02 : 0x03;
    } else if (name == "--hostile-text") {
      std::string mode;
      if (!need(mode) || (mode != "header" && mode != "json" && mode != "unicode")) {
        std::fprintf(stderr, "kiv-lab camera: --hostile-text wants header, json or unicode\n");
        return 2;
      }
      using Mode = SimulatorOptions::HostileText;
      // The check above leaves only "unicode" for the last branch; a new mode has to be added in
      // both places.
      o.hostile_text = mode == "header" ? Mode::kHeader : mode == "json" ? Mode::kJson : Mode::kUnicode;
    } else if (name == "--stalled-body") {
      std::string mode;
      if (!need(mode) || (mode != "silent" && mode != "trickle")) {
        std::fprintf(stderr, "kiv-lab camera: --stalled-body wants silent or trickle\n");
        return 2;
      }
      o.stalled_body = true;
      // An interval of 0 stands for "silent", which is why stalled_body is a flag of its own; 1000
      // ms gives the one byte a second of "trickle".
      o.stalled_body_trickle = std::chrono::milliseconds(mode == "trickle" ? 1000 : 0);
    } else if (name == "--no-push") {
      o.push = false;
    } else if (name == "--close-mid-body") {
      o.close_mid_body = true;
    } else if (name == "--stall") {
      o.stall = true;
    } else if (name == "--bad-magic") {
      o.bad_magic = true;
    } else if (name == "--oversized") {
      o.oversized = true;
    } else if (name == "--flood") {
      o.flood = true;
    } else if (name == "--bad-frame-headers") {
      o.bad_frame_headers = true;
    } else {
      // Arguments that aren't options end up here too. For --foo=3 only --foo is shown, as name
      // was cut at the '='.
      std::fprintf(stderr, "kiv-lab camera: unknown option %s (see --help)\n", name.c_str());
      return 2;
    }
  }

  // Signals are taken by sigwait below, not by whichever task they hit.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before Start, because a new thread inherits the mask of the thread that creates it.
  // Unblocked, either signal would end the process by default and Stop would not run. One that
  // arrives before sigwait stays pending and is picked up there.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Otherwise writing to a connection the client has closed could kill the process; ignored, the
  // write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  CameraSimulator sim(o);
  if (kiv::Error e = sim.Start()) {
    std::fprintf(stderr, "kiv-lab camera: %s\n", e.message().c_str());
    return 1;
  }
  // Asked of the simulator after Start and not copied from o.listen, since with port 0 the system
  // picks the port.
  std::printf("%s\n", sim.Addr().c_str());
  // Standard output is fully buffered when it goes to a pipe, and the next step blocks, so without
  // the flush a test waiting for this line would hang.
  std::fflush(stdout);
  int sig = 0;
  // Which of the two signals came makes no difference; both lead to Stop and exit code 0.
  sigwait(&stop_signals, &sig);
  sim.Stop();
  return 0;
}

// The initialiser does the registering during static initialisation, so no code has to call into
// this namespace by name; the constant is there to make it run.
const bool kRegistered = RegisterRole({"camera", "a simulated network camera (camera protocol over TCP)", Run});

}  // namespace
}  // namespace kivlab::camera
