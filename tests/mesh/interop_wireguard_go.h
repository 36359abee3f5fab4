// A real, independent WireGuard peer for interop tests and benchmarks:
// Debian's wireguard-go on a TUN inside a network namespace this process
// creates, reached over a veth pair from a second namespace that holds our
// node's UDP socket. Every address (10.203.0.0/24 on the veth, 100.64.203.0/24
// in the tunnel) exists only inside these two namespaces; both are deleted
// afterwards. Needs root; Create says why when it cannot run. A benchmark may
// put its own link between the namespaces instead of the veth (make_link),
// as long as it gives the two ends the same veth addresses.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh/crypto/key.h"
#include "mesh/crypto/x25519.h"
#include "support/child_guard.h"

extern char** environ;

namespace kiv::mesh::interop {

// Runs a program (no shell) and waits; output goes to *out when given.
inline int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string path = "/tmp/kiv-interop-out." + std::to_string(getpid());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
  }
  unlink(path.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Base64(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Runs fn on the calling thread while it is inside the named namespace;
// sockets made meanwhile stay in that namespace for good.
template <class F>
auto InNetns(const std::string& ns, F&& fn) -> decltype(fn()) {
  int self = open(("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/ns/net").c_str(), O_RDONLY);
  int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
  struct Restore {
    int self, target;
    ~Restore() {
      if (self >= 0) setns(self, CLONE_NEWNET);
      if (self >= 0) close(self);
      if (target >= 0) close(target);
    }
  } restore{self, target};
  if (self < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    fprintf(stderr, "interop: cannot enter namespace %s: %s\n", ns.c_str(), strerror(errno));
    abort();
  }
  return fn();
}

// A kernel TCP listener on ip:port inside the named namespace, or -1.
inline int ListenTcpIn(const std::string& ns, const char* ip, uint16_t port) {
  return InNetns(ns, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
}

// Deterministic test data: byte i of stream `seed`.
inline uint8_t PatternByte(uint64_t i, uint32_t seed) {
  uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t{seed} << 32);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint8_t>(x >> (8 * (i % 8)));
}
inline void FillPattern(uint8_t* buf, size_t n, uint64_t offset, uint32_t seed) {
  for (size_t k = 0; k < n; ++k) buf[k] = PatternByte(offset + k, seed);
}

// One wireguard-go instance on a TUN named ifname inside namespace ns, with
// one peer, the tunnel addresses and a route to the peer.
struct WireguardGoConfig {
  std::string ns, ifname;
  crypto::PrivateKey key;
  int listen_port = 0;  // 0: any
  crypto::PublicKey peer;
  std::string peer_tunnel_ip, own_tunnel_ip;
  std::string endpoint;           // "ip:port" of the peer; empty: learned from it
  int persistent_keepalive = 0;   // seconds; 0: off
  size_t mtu = 1280;
  std::string log_path;           // its output
};

// Starts it in the foreground, in a process group of its own that dies with
// this process; *pid_out is that group's leader. False with *why set.
inline bool StartWireguardGoIn(const WireguardGoConfig& c, pid_t* pid_out, std::string* why) {
  auto step = [&](const std::vector<std::string>& argv) {
    std::string out;
    if (Run(argv, &out) == 0) return true;
    *why = "setup step failed:";
    for (const auto& a : argv) *why += " " + a;
    *why += ": " + out;
    return false;
  };
  std::vector<std::string> argv = {"ip", "netns", "exec", c.ns, "env", "WG_PROCESS_FOREGROUND=1",
                                   "LOG_LEVEL=error", "wireguard-go", "-f", c.ifname};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const char* log_path = c.log_path.empty() ? "/dev/null" : c.log_path.c_str();
  *pid_out = test::ForkTiedChild();
  if (*pid_out == 0) {
    int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    execvp("ip", args.data());
    _exit(127);
  }
  if (*pid_out < 0) {
    *why = "cannot start wireguard-go";
    return false;
  }
  std::string sock = "/var/run/wireguard/" + c.ifname + ".sock";
  for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (access(sock.c_str(), F_OK) != 0) {
    std::ifstream f(log_path);
    std::stringstream ss;
    ss << f.rdbuf();
    *why = "wireguard-go did not come up: " + ss.str();
    return false;
  }
  char key_path[] = "/tmp/kiv-wg-key-XXXXXX";
  int fd = mkstemp(key_path);  // 0600
  if (fd < 0) {
    *why = "cannot write the key file";
    return false;
  }
  std::string k = Base64(c.key.span()) + "\n";
  bool wrote = write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size());
  close(fd);
  std::vector<std::string> set = {"ip", "netns", "exec", c.ns, "wg", "set", c.ifname, "private-key", key_path};
  if (c.listen_port != 0) set.insert(set.end(), {"listen-port", std::to_string(c.listen_port)});
  set.insert(set.end(), {"peer", Base64(c.peer.span()), "allowed-ips", c.peer_tunnel_ip + "/32"});
  if (!c.endpoint.empty()) set.insert(set.end(), {"endpoint", c.endpoint});
  if (c.persistent_keepalive > 0) set.insert(set.end(), {"persistent-keepalive", std::to_string(c.persistent_keepalive)});
  bool ok = wrote && step(set);
  unlink(key_path);
  return ok && step({"ip", "-n", c.ns, "addr", "add", c.own_tunnel_ip + "/32", "dev", c.ifname}) &&
         step({"ip", "-n", c.ns, "link", "set", c.ifname, "mtu", std::to_string(c.mtu), "up"}) &&
         step({"ip", "-n", c.ns, "route", "add", c.peer_tunnel_ip + "/32", "dev", c.ifname});
}

class WireguardGoPeer {
 public:
  static constexpr const char* kOurTunnelIp = "100.64.203.1";
  static constexpr const char* kPeerTunnelIp = "100.64.203.2";
  static constexpr const char* kOurVethIp = "10.203.0.1";
  static constexpr const char* kPeerVethIp = "10.203.0.2";
  static constexpr int kPeerPort = 51820;

  // Joins client_ns to peer_ns with kOurVethIp on the client's side and
  // kPeerVethIp on the peer's; false with *why set when it cannot.
  using LinkMaker = std::function<bool(const std::string& client_ns, const std::string& peer_ns, std::string* why)>;

  // nullptr with *why set when this machine cannot host the peer.
  static std::unique_ptr<WireguardGoPeer> Create(std::string* why, size_t mtu = 1280, LinkMaker make_link = {}) {
    if (geteuid() != 0) {
      *why = "needs root to create network namespaces";
      return nullptr;
    }
    for (const char* tool : {"ip", "wg", "wireguard-go"}) {
      if (Run({"sh", "-c", std::string("command -v ") + tool}) != 0) {
        *why = std::string(tool) + " is not installed";
        return nullptr;
      }
    }
    std::unique_ptr<WireguardGoPeer> p(new WireguardGoPeer());
    std::string tag = std::to_string(getpid());
    p->client_ns_ = "kiv-wgc-" + tag;
    p->peer_ns_ = "kiv-wgp-" + tag;
    // wireguard-go's control socket path is per machine, not per namespace.
    p->peer_if_ = "kwgp" + tag;
    p->client_if_ = "kwgc" + tag;
    p->mtu_ = mtu;
    auto kp = crypto::X25519::Generate();
    p->peer_key_ = kp.private_key;
    p->peer_public_ = kp.public_key;
    auto ck = crypto::X25519::Generate();
    p->client_key_ = ck.private_key;
    p->client_public_ = ck.public_key;
    std::string out;
    if (Run({"ip", "netns", "add", p->client_ns_}, &out) != 0) {
      *why = "cannot create a network namespace: " + out;
      return nullptr;
    }
    p->made_client_ns_ = true;
    p->make_link_ = std::move(make_link);
    if (!p->Setup(why)) return nullptr;
    return p;
  }

  ~WireguardGoPeer() {
    StopClientWireguardGo();
    StopProcess(peer_pid_);
    if (made_peer_ns_) Run({"ip", "netns", "del", peer_ns_});
    if (made_client_ns_) Run({"ip", "netns", "del", client_ns_});
    for (const auto& path : logs_) unlink(path.c_str());
  }

  const std::string& client_ns() const { return client_ns_; }
  const std::string& peer_ns() const { return peer_ns_; }
  const crypto::PrivateKey& client_key() const { return client_key_; }
  const crypto::PublicKey& peer_public() const { return peer_public_; }
  std::string peer_endpoint() const { return std::string("udp:") + kPeerVethIp + ":" + std::to_string(kPeerPort); }
  std::string log() const {
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string PeerShow() const {
    std::string out;
    Run({"ip", "netns", "exec", peer_ns_, "wg", "show", peer_if_}, &out);
    return out;
  }

  // The baseline for benchmarks: a second wireguard-go in the client
  // namespace with our node's key and tunnel address, so kernel TCP there
  // reaches the peer through two wireguard-go instances.
  bool StartClientWireguardGo(std::string* why) {
    return StartWireguardGo(client_ns_, client_if_, client_key_, 0, peer_public_, kPeerTunnelIp,
                            std::string(kPeerVethIp) + ":" + std::to_string(kPeerPort), kOurTunnelIp, &client_pid_,
                            why);
  }
  pid_t client_wireguard_go_pid() const { return client_pid_; }
  void StopClientWireguardGo() {
    StopProcess(client_pid_);
    client_pid_ = -1;
  }

 private:
  WireguardGoPeer() = default;

  bool Step(const std::vector<std::string>& argv, std::string* why) {
    std::string out;
    if (Run(argv, &out) == 0) return true;
    *why = "setup step failed:";
    for (const auto& a : argv) *why += " " + a;
    *why += ": " + out;
    return false;
  }

  bool Setup(std::string* why) {
    if (!Step({"ip", "netns", "add", peer_ns_}, why)) return false;
    made_peer_ns_ = true;
    if (!Step({"ip", "-n", client_ns_, "link", "set", "lo", "up"}, why) ||
        !Step({"ip", "-n", peer_ns_, "link", "set", "lo", "up"}, why)) {
      return false;
    }
    if (make_link_) {
      return make_link_(client_ns_, peer_ns_, why) &&
             StartWireguardGo(peer_ns_, peer_if_, peer_key_, kPeerPort, client_public_, kOurTunnelIp, "",
                              kPeerTunnelIp, &peer_pid_, why);
    }
    return Step({"ip", "-n", client_ns_, "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-p", "netns",
                 peer_ns_},
                why) &&
           Step({"ip", "-n", client_ns_, "addr", "add", std::string(kOurVethIp) + "/24", "dev", "veth-c"}, why) &&
           Step({"ip", "-n", peer_ns_, "addr", "add", std::string(kPeerVethIp) + "/24", "dev", "veth-p"}, why) &&
           Step({"ip", "-n", client_ns_, "link", "set", "veth-c", "up"}, why) &&
           Step({"ip", "-n", peer_ns_, "link", "set", "veth-p", "up"}, why) &&
           StartWireguardGo(peer_ns_, peer_if_, peer_key_, kPeerPort, client_public_, kOurTunnelIp, "",
                            kPeerTunnelIp, &peer_pid_, why);
  }

  bool StartWireguardGo(const std::string& ns, const std::string& ifname, const crypto::PrivateKey& key, int port,
                        const crypto::PublicKey& peer, const std::string& peer_tunnel_ip, const std::string& endpoint,
                        const std::string& own_tunnel_ip, pid_t* pid_out, std::string* why) {
    WireguardGoConfig c;
    c.ns = ns;
    c.ifname = ifname;
    c.key = key;
    c.listen_port = port;
    c.peer = peer;
    c.peer_tunnel_ip = peer_tunnel_ip;
    c.endpoint = endpoint;
    c.own_tunnel_ip = own_tunnel_ip;
    c.mtu = mtu_;
    log_path_ = "/tmp/kiv-wireguard-go-" + ifname + ".log";
    logs_.push_back(log_path_);
    c.log_path = log_path_;
    return StartWireguardGoIn(c, pid_out, why);
  }

  static void StopProcess(pid_t pid) {
    test::EndChildGroup(pid, SIGTERM, std::chrono::milliseconds(3000));
  }

  std::string client_ns_, peer_ns_, peer_if_, client_if_, log_path_;
  std::vector<std::string> logs_;
  size_t mtu_ = 1280;
  LinkMaker make_link_;
  bool made_client_ns_ = false, made_peer_ns_ = false;
  pid_t peer_pid_ = -1, client_pid_ = -1;
  crypto::PrivateKey peer_key_, client_key_;
  crypto::PublicKey peer_public_, client_public_;
};

// A plain kernel TCP server on the peer's tunnel address: for each
// connection it sends `send_bytes` of pattern `send_seed`, and reads until the
// end of the stream, checking pattern `recv_seed`. Results arrive through
// the callback.
class KernelTcpServer {
 public:
  struct Result {
    uint64_t received = 0;
    bool received_ok = true;  // every byte matched the pattern
    uint64_t sent = 0;
  };

  // check=false: benchmarks; the data is neither made per byte nor verified.
  KernelTcpServer(const std::string& ns, const char* ip, uint16_t port, uint64_t send_bytes, uint32_t send_seed,
                  uint32_t recv_seed, bool check = true)
      : send_bytes_(send_bytes), send_seed_(send_seed), recv_seed_(recv_seed), check_(check) {
    fd_ = ListenTcpIn(ns, ip, port);
  }
  ~KernelTcpServer() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }

  void set_send_bytes(uint64_t n) { send_bytes_ = n; }

  // Serves one connection on the calling thread.
  std::optional<Result> ServeOne() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return std::nullopt;
    Result r;
    std::thread sender([&] {
      std::vector<uint8_t> buf(256 * 1024);
      if (!check_) FillPattern(buf.data(), buf.size(), 0, send_seed_);
      while (r.sent < send_bytes_) {
        size_t n = std::min<uint64_t>(buf.size(), send_bytes_ - r.sent);
        if (check_) FillPattern(buf.data(), n, r.sent, send_seed_);
        ssize_t w = send(c, buf.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        r.sent += static_cast<uint64_t>(w);
        if (static_cast<size_t>(w) < n) continue;
      }
      shutdown(c, SHUT_WR);
    });
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t k = 0; check_ && k < n; ++k) {
        if (buf[k] != PatternByte(r.received + k, recv_seed_)) r.received_ok = false;
      }
      r.received += static_cast<uint64_t>(n);
    }
    sender.join();
    close(c);
    return r;
  }

 private:
  int fd_ = -1;
  uint64_t send_bytes_;
  uint32_t send_seed_, recv_seed_;
  bool check_;
};

}  // namespace kiv::mesh::interop
