// The bridge of `kiv-client serve` under hostile clients, for one or more
// kiv-client binaries in the same run (the build's own, and with --baseline
// another one, e.g. a build of an older commit):
//   1. a normal request (GET /api/status through the tailnet) with nothing
//      else open: latency;
//   2. N slow connections (half idle, half a started head), then the same
//      request: latency, requests unanswered in 5 s, the bridge's threads,
//      descriptors and RSS;
//   3. M connections each sending 1,000,000 bytes of head and stopping: RSS, and how
//      many got 431;
//   4. one request with 17 cookies of 4 KB: the answer, and whether the
//      process lives on.
//
//   bench_e2e_hostile [--baseline PATH] [--conns N] [--big M] [--requests R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "bench_util.h"
#include "support/free_port.h"
#include "support/proc_status.h"

namespace {

using namespace kivbench;
using namespace std::chrono_literals;
using kiv::test::OpenDescriptors;
using kiv::test::ProcStatusField;

// Returns a loopback socket the caller must close, or -1. A non-blocking one may come back while
// the connect is still in progress, so poll it for POLLOUT before sending.
int Dial(int port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. It gives up silently on an error or send
// timeout, and callers judge by the reply instead. MSG_NOSIGNAL keeps a peer that closes early
// from killing the benchmark with SIGPIPE.
void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or the deadline; gives what came.
std::string ReadToClose(int fd, Clock::time_point until) {
  std::string got;
  char buf[16384];
  for (;;) {
    // The remaining time is worked out anew on each pass, so a peer that trickles bytes cannot
    // push the deadline back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Takes the three digits after the version: "HTTP/1.1 431 ..." has them at offset 9 and gives 431.
// A reply that is too short or not HTTP gives 0.
int StatusOf(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}

// One request on a fresh connection: status (0: none) and milliseconds.
std::pair<int, double> Request(int port, const std::string& target, const std::string& extra = {}) {
  auto t0 = Clock::now();
  int fd = Dial(port, true);
  if (fd < 0) return {0, 0};
  // extra must hold whole header lines, each with its own line end. Connection: close matters
  // because ReadToClose waits for the peer to close; on a connection kept open it would use up the
  // full 5 s.
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
                  "Connection: close\r\n\r\n");
  std::string reply = ReadToClose(fd, t0 + 5s);
  ::close(fd);
  return {StatusOf(reply), MsSince(t0, Clock::now())};
}

// Fields ending in 0 are taken before the slow connections open, their namesakes while those are
// held. The defaults are what gets printed when serve does not come up.
struct Figures {
  Stats idle_latency, loaded_latency;
  int unanswered = 0;
  uint64_t threads0 = 0, threads = 0, rss0_kb = 0, rss_kb = 0, big_rss_kb = 0;
  size_t fds0 = 0, fds = 0;
  int big_431 = 0;
  int cookie_status = 0;
  bool alive = false;
};

// Starts one serve process and puts it through the phases in turn, so later phases meet a process
// that has already been through the earlier ones.
Figures Measure(const Lab& lab, const std::string& client, int conns, int big, int requests) {
  Figures f;
  TempDir home;
  const int port = kiv::test::FreePort();
  std::vector<std::string> args = {client, "serve", "--port", std::to_string(port)};
  for (auto& a : lab.NodeFlags(home.path() + "/state", "bench-hostile")) args.push_back(a);
  args.push_back(lab.CameraIP(0));
  const std::string out = home.path() + "/serve.out";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child sends its output to a file, which keeps it out of the results table, and leads its
    // own process group so that the kill at the end can address the whole group.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setpgid(0, 0);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("SSL_CERT_FILE", lab.CaFile().c_str(), 1);
    // These pointers refer to the strings in args, which must stay unchanged until execv; the list
    // has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(client.c_str(), argv.data());
    ::_exit(127);
  }
  const std::string status = "/api/status?camera=" + lab.CameraIP(0);
  bool up = false;
  // Ready means a 200 from the status request, not just an open port. Refused attempts return at
  // once, so 600 tries with 100 ms pauses allow about a minute.
  for (int i = 0; i < 600 && !up; ++i) {
    up = Request(port, status).first == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "serve did not come up\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return f;
  }

  std::vector<double> ms;
  for (int i = 0; i < requests; ++i) ms.push_back(Request(port, status).second);
  f.idle_latency = Summarize(ms);
  f.threads0 = ProcStatusField(pid, "Threads:");
  f.rss0_kb = ProcStatusField(pid, "VmRSS:");
  f.fds0 = OpenDescriptors(pid);

  std::vector<int> slow;
  for (int i = 0; i < conns; ++i) {
    // Non-blocking, so a connection that is slow to be accepted does not hold up opening the rest.
    int fd = Dial(port, false);
    if (fd >= 0) slow.push_back(fd);
  }
  // Every second connection gets a partial head and the others stay silent: 10000 connections make
  // 5000 of each. The poll waits up to 2 s for the connect to finish. The head has no closing
  // blank line, so the request stays incomplete.
  for (size_t i = 0; i < slow.size(); i += 2) {
    pollfd p{slow[i], POLLOUT, 0};
    ::poll(&p, 1, 2000);
    const char partial[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    [[maybe_unused]] ssize_t n = ::send(slow[i], partial, sizeof partial - 1, MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(3s);  // let the bridge take what it will
  ms.clear();
  for (int i = 0; i < requests; ++i) {
    auto [st, t] = Request(port, status);
    // Any status but 200 counts here, as does no reply at all, and its time is left out of the
    // latency figures.
    if (st != 200) {
      ++f.unanswered;
    } else {
      ms.push_back(t);
    }
  }
  f.loaded_latency = Summarize(ms);
  // Read before the slow sockets are closed, so the figures include what the bridge holds for
  // them.
  f.threads = ProcStatusField(pid, "Threads:");
  f.rss_kb = ProcStatusField(pid, "VmRSS:");
  f.fds = OpenDescriptors(pid);
  for (int fd : slow) ::close(fd);
  std::this_thread::sleep_for(1s);

  std::vector<int> heavy;
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: a=" + std::string(1000000, 'c');
  for (int i = 0; i < big; ++i) {
    int fd = Dial(port, true);
    if (fd < 0) continue;
    // Without a send timeout, a bridge that stops reading would block SendAll for good. After 2 s
    // the send fails and the loop moves on.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SendAll(fd, head);
    // Kept open until the RSS has been read, so that memory is measured with all these connections
    // held at once.
    heavy.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  f.big_rss_kb = ProcStatusField(pid, "VmRSS:");
  for (int fd : heavy) {
    // Replies have had time to arrive by now, so 100 ms each is enough to collect them; 200 silent
    // connections would take 20 s.
    if (StatusOf(ReadToClose(fd, Clock::now() + 100ms)) == 431) ++f.big_431;
    ::close(fd);
  }

  std::string cookies = "Cookie: ";
  // Builds "k0=ccc...; k1=ccc..." up to k16 in a single header, 17 × 4096 = 69632 bytes of values.
  for (int i = 0; i < 17; ++i) cookies += (i ? "; k" : "k") + std::to_string(i) + "=" + std::string(4096, 'c');
  f.cookie_status = Request(port, "/", cookies + "\r\n").first;
  std::this_thread::sleep_for(500ms);
  int ws = 0;
  // With WNOHANG, 0 means the child is still running; its pid would mean it had exited.
  f.alive = ::waitpid(pid, &ws, WNOHANG) == 0;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &ws, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> clients = {{"this build", BinDir() + "/kiv-client"}};
  int conns = 10000, big = 200, requests = 50;
  // Options come in pairs with their value, so a last option without one is ignored. A baseline
  // goes to the front and is measured first.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--baseline") clients.insert(clients.begin(), {"baseline", argv[i + 1]});
    if (k == "--conns") conns = std::atoi(argv[i + 1]);
    if (k == "--big") big = std::atoi(argv[i + 1]);
    if (k == "--requests") requests = std::atoi(argv[i + 1]);
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Each held connection needs a descriptor here and one in the bridge. The limit is raised before
  // Measure forks because the child inherits it.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("descriptor limit %llu; %d slow connections, %d heads of 1 MB, %d requests per phase\n",
              static_cast<unsigned long long>(rl.rlim_cur), conns, big, requests);

  Lab lab(LabOptions{});
  if (!lab.ok()) {
    std::fprintf(stderr, "lab: %s\n", lab.why().c_str());
    return 1;
  }
  std::printf(
      "| client | request alone p50 / p90 / max | with slow conns p50 / p90 / max | unanswered | threads | fds | RSS "
      "| RSS with 1 MB heads | 431s | 17×4 KB cookies | alive |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [name, path] : clients) {
    Figures f = Measure(lab, path, conns, big, requests);
    std::printf(
        "| %s | %.2f / %.2f / %.2f ms | %.2f / %.2f / %.2f ms | %d of %d | %llu → %llu | %zu → %zu | %.1f → %.1f MB "
        "| %.1f MB | %d of %d | %d | %s |\n",
        name.c_str(), f.idle_latency.median, f.idle_latency.p90, f.idle_latency.max, f.loaded_latency.median,
        f.loaded_latency.p90, f.loaded_latency.max, f.unanswered, requests,
        static_cast<unsigned long long>(f.threads0), static_cast<unsigned long long>(f.threads), f.fds0, f.fds,
        static_cast<double>(f.rss0_kb) / 1024, static_cast<double>(f.rss_kb) / 1024,
        static_cast<double>(f.big_rss_kb) / 1024, f.big_431, big, f.cookie_status, f.alive ? "yes" : "no");
    // Shows each row as soon as its client is done, even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
  return 0;
}
