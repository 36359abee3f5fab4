// The NAT lab: a small internet of network namespaces for tests of direct
// paths between peers behind NAT routers.
//
//   client (10.1.0.2) -- lan | client router | wan 198.18.1.2 --+
//                                                               internet (198.18.0.1: servers)
//   camera (10.2.0.2) -- lan | camera router | wan 198.18.2.2 --+
//
// Each router masquerades its LAN behind its WAN address with nftables and,
// like a home router, drops unsolicited packets from the WAN. How it maps
// ports is chosen per router (NatKind) and can be changed while a test runs,
// e.g. to cut UDP mid-stream. Every address lives only inside these
// namespaces (198.18.0.0/15 is the range set aside for such labs), and the
// namespaces are named for this process and lab, removed by the destructor,
// and swept on the next run if a crash left them behind.
//
// Needs root, ip(8) and nft(8); Create says why when it cannot run, and the
// test skips with that message.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"

extern char** environ;

namespace kiv::test {

enum class NatKind {
  // One public port per private socket whatever the destination, so the
  // address a rendezvous sees is the one a peer can punch to.
  kEndpointIndependent,
  // A fresh random public port for every destination: hole punching fails.
  kEndpointDependent,
  // No UDP crosses the router at all; TCP still does.
  kUdpBlocked,
};

class NatLab {
 public:
  enum class Side { kClient, kCamera };

  static constexpr const char* kServerIp = "198.18.0.1";  // in the internet namespace
  static constexpr const char* kClientIp = "10.1.0.2";
  static constexpr const char* kCameraIp = "10.2.0.2";
  static constexpr const char* kClientRouterWanIp = "198.18.1.2";
  static constexpr const char* kCameraRouterWanIp = "198.18.2.2";

  // nullptr with *why set when this machine cannot host the lab.
  static std::unique_ptr<NatLab> Create(NatKind client_nat, NatKind camera_nat, std::string* why) {
    if (::geteuid() != 0) {
      *why = "the NAT lab needs root to create network namespaces";
      return nullptr;
    }
    std::unique_ptr<NatLab> lab(new NatLab());
    lab->ip_ = FindTool("ip");
    lab->nft_ = FindTool("nft");
    if (lab->ip_.empty() || lab->nft_.empty()) {
      *why = "the NAT lab needs ip (iproute2) and nft (nftables)";
      return nullptr;
    }
    SweepStale(lab->ip_);
    static std::atomic<int> serial{0};
    lab->prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-";
    if (!lab->Build(client_nat, camera_nat, why)) return nullptr;
    return lab;
  }

  ~NatLab() {
    for (pid_t pid : std::vector<pid_t>(children_)) Stop(pid);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) Run(ip_, {"netns", "del", *it});
  }
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  const std::string& internet_ns() const { return internet_; }
  const std::string& client_ns() const { return client_; }
  const std::string& camera_ns() const { return camera_; }
  const std::string& router_ns(Side side) const { return side == Side::kClient ? client_router_ : camera_router_; }

  // Changes how a router treats traffic from now on. Flows already mapped
  // keep their mapping unless UDP is blocked.
  bool SetNat(Side side, NatKind kind, std::string* why) {
    const std::string& ns = router_ns(side);
    RunOptions o;
    o.input = "table ip kivnat\ndelete table ip kivnat\n" + Ruleset(kind);
    auto r = RunProgram(ip_, {"netns", "exec", ns, nft_, "-f", "-"}, o);
    if (r.status != 0) {
      *why = "nft in " + ns + ": " + r.err;
      return false;
    }
    return true;
  }

  // Drops every UDP datagram that crosses the internet from one site to the
  // other (pass=false), as a firewall between them would, or lets them
  // through again. STUN to the servers is not touched: it ends in the
  // internet namespace rather than crossing it.
  bool SetTransitUdp(bool pass, std::string* why) {
    RunOptions o;
    o.input = "table ip kivtransit\ndelete table ip kivtransit\n";
    if (!pass) {
      o.input +=
          "table ip kivtransit {\n  chain forward {\n    type filter hook forward priority filter; policy accept;\n"
          "    meta l4proto udp drop\n  }\n}\n";
    }
    auto r = RunProgram(ip_, {"netns", "exec", internet_, nft_, "-f", "-"}, o);
    if (r.status != 0) {
      *why = "nft in " + internet_ + ": " + r.err;
      return false;
    }
    return true;
  }

  // The router forgets every mapping it made and maps its LAN, endpoint-
  // independently, to public ports lo..hi from now on, as a home router does
  // after a restart or a change of its port pool: established flows move to
  // new public ports. (Taking the WAN address away and giving it back makes
  // the kernel drop the masquerade's connection-tracking entries.)
  bool RemapPorts(Side side, int lo, int hi, std::string* why) {
    const std::string& ns = router_ns(side);
    const std::string wan = side == Side::kClient ? kClientRouterWanIp : kCameraRouterWanIp;
    const std::string gateway = side == Side::kClient ? "198.18.1.1" : "198.18.2.1";
    RunOptions o;
    o.input = "table ip kivnat\ndelete table ip kivnat\n" +
              Ruleset(NatKind::kEndpointIndependent, std::to_string(lo) + "-" + std::to_string(hi));
    auto r = RunProgram(ip_, {"netns", "exec", ns, nft_, "-f", "-"}, o);
    if (r.status != 0) {
      *why = "nft in " + ns + ": " + r.err;
      return false;
    }
    return Step(ns, {"addr", "del", wan + "/24", "dev", "wan"}, why) &&
           Step(ns, {"addr", "add", wan + "/24", "dev", "wan"}, why) &&
           Step(ns, {"route", "replace", "default", "via", gateway}, why);
  }

  // A socket of `type` created inside namespace ns (sockets stay in the
  // namespace they were made in); -1 on failure.
  static int SocketIn(const std::string& ns, int type) {
    int self =
        ::open(("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
      fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (::setns(self, CLONE_NEWNET) != 0) std::abort();  // this thread must not stay in the lab
    }
    if (self >= 0) ::close(self);
    if (target >= 0) ::close(target);
    return fd;
  }

  // Starts a program inside a namespace (a server in the internet, a node
  // behind a router) with its output going to log_path, or nowhere. It is
  // stopped with SIGTERM (then SIGKILL) by Stop or at the latest with the
  // lab. Returns its pid, or -1.
  pid_t Spawn(const std::string& ns, const std::vector<std::string>& argv, const std::string& log_path = "/dev/null") {
    std::vector<std::string> args = {ip_, "netns", "exec", ns};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, ip_.c_str(), &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    children_.push_back(pid);
    return pid;
  }
  void Stop(pid_t pid) {
    auto it = std::find(children_.begin(), children_.end(), pid);
    if (it == children_.end()) return;  // not ours, or already stopped and reaped
    children_.erase(it);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 60; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      ::usleep(50 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Runs a program inside a namespace and waits for it.
  RunResult Exec(const std::string& ns, const std::vector<std::string>& argv, const RunOptions& o = {}) const {
    std::vector<std::string> args = {"netns", "exec", ns};
    args.insert(args.end(), argv.begin(), argv.end());
    return RunProgram(ip_, args, o);
  }

 private:
  static constexpr const char* kPrefix = "kivnat";

  NatLab() = default;

  static std::string FindTool(const std::string& name) {
    std::string path = std::string(::getenv("PATH") ? ::getenv("PATH") : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string candidate = path.substr(start, end - start) + "/" + name;
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return "";
  }

  static RunResult Run(const std::string& tool, const std::vector<std::string>& args) { return RunProgram(tool, args); }

  // Namespaces of labs whose process is gone (it crashed before its destructor).
  static void SweepStale(const std::string& ip) {
    DIR* d = ::opendir("/var/run/netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(kPrefix, 0) != 0) continue;
      long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
      if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        stale.push_back(name);
      }
    }
    ::closedir(d);
    for (const auto& name : stale) RunProgram(ip, {"netns", "del", name});
  }

  // ports: "lo-hi" to map to those public ports only; empty: the kernel's choice.
  static std::string Ruleset(NatKind kind, const std::string& ports = "") {
    std::string masquerade = kind == NatKind::kEndpointDependent ? "masquerade fully-random" : "masquerade";
    // Only ports of a transport protocol can be chosen; the rest keeps the plain rule below.
    if (!ports.empty()) masquerade = "meta l4proto { tcp, udp } " + masquerade + " to :" + ports + "\n    oifname \"wan\" masquerade";
    std::string udp = kind == NatKind::kUdpBlocked ? "    meta l4proto udp drop\n" : "";
    // Dropping new flows from the WAN in the filter hooks also keeps them out
    // of conntrack, so a peer's early punch cannot occupy the tuple our own
    // outgoing flow needs (which would push it onto another port).
    std::string rules = "table ip kivnat {\n";
    rules += "  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
    rules += "    oifname \"wan\" " + masquerade + "\n  }\n";
    for (std::string hook : {"input", "forward"}) {
      rules += "  chain " + hook + " {\n    type filter hook " + hook + " priority filter; policy accept;\n";
      rules += "    iifname \"wan\" ct state new drop\n" + udp + "  }\n";
    }
    return rules + "}\n";
  }

  bool Step(const std::string& ns, const std::vector<std::string>& args, std::string* why) {
    std::vector<std::string> full;
    if (!ns.empty()) full = {"-n", ns};
    full.insert(full.end(), args.begin(), args.end());
    auto r = RunProgram(ip_, full);
    if (r.status == 0) return true;
    *why = "NAT lab setup: ip";
    for (const auto& a : full) *why += " " + a;
    *why += ": " + r.err;
    return false;
  }

  bool AddNs(const std::string& name, std::string* why) {
    if (!Step("", {"netns", "add", name}, why)) return false;
    made_.push_back(name);
    return Step(name, {"link", "set", "lo", "up"}, why);
  }

  // Turns on forwarding; /proc/sys/net belongs to the namespace of whoever opens it.
  bool EnableForwarding(const std::string& ns, std::string* why) {
    auto r = Exec(ns, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
    if (r.status == 0) return true;
    *why = "NAT lab setup: cannot enable forwarding in " + ns + ": " + r.err;
    return false;
  }

  // One LAN behind one router, wired to the internet namespace.
  bool BuildSite(const std::string& host, const std::string& router, const std::string& inet_if,
                 const std::string& inet_ip, const std::string& wan_ip, const std::string& lan_router_ip,
                 const std::string& host_ip, NatKind kind, std::string* why) {
    return AddNs(router, why) && AddNs(host, why) &&
           Step(internet_, {"link", "add", inet_if, "type", "veth", "peer", "name", "wan", "netns", router}, why) &&
           Step(internet_, {"addr", "add", inet_ip + "/24", "dev", inet_if}, why) &&
           Step(internet_, {"link", "set", inet_if, "up"}, why) &&
           Step(router, {"addr", "add", wan_ip + "/24", "dev", "wan"}, why) &&
           Step(router, {"link", "set", "wan", "up"}, why) &&
           Step(router, {"link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", host}, why) &&
           Step(router, {"addr", "add", lan_router_ip + "/24", "dev", "lan"}, why) &&
           Step(router, {"link", "set", "lan", "up"}, why) &&
           Step(router, {"route", "add", "default", "via", inet_ip}, why) &&
           Step(host, {"addr", "add", host_ip + "/24", "dev", "eth0"}, why) &&
           Step(host, {"link", "set", "eth0", "up"}, why) &&
           Step(host, {"route", "add", "default", "via", lan_router_ip}, why) && EnableForwarding(router, why) &&
           SetNat(router == client_router_ ? Side::kClient : Side::kCamera, kind, why);
  }

  bool Build(NatKind client_nat, NatKind camera_nat, std::string* why) {
    internet_ = prefix_ + "inet";
    client_ = prefix_ + "cli";
    camera_ = prefix_ + "cam";
    client_router_ = prefix_ + "crt";
    camera_router_ = prefix_ + "krt";
    return AddNs(internet_, why) &&
           Step(internet_, {"addr", "add", std::string(kServerIp) + "/32", "dev", "lo"}, why) &&
           EnableForwarding(internet_, why) &&
           BuildSite(client_, client_router_, "to-client", "198.18.1.1", kClientRouterWanIp, "10.1.0.1", kClientIp,
                     client_nat, why) &&
           BuildSite(camera_, camera_router_, "to-camera", "198.18.2.1", kCameraRouterWanIp, "10.2.0.1", kCameraIp,
                     camera_nat, why);
  }

  std::string ip_, nft_, prefix_;
  std::string internet_, client_, camera_, client_router_, camera_router_;
  std::vector<std::string> made_;  // namespaces to delete, in creation order
  std::vector<pid_t> children_;    // programs started with Spawn
};

}  // namespace kiv::test
