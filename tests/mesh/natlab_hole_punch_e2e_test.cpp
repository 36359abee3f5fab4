// The NAT lab itself: two hosts behind endpoint-independent NATs punch a UDP
// hole through a rendezvous in the internet namespace; endpoint-dependent
// mapping or blocked UDP keeps them apart. What later direct-path tests build on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/nat_lab.h"

namespace kiv::test {
namespace {

using Clock = std::chrono::steady_clock;
// Both hosts bind this port, which works because they sit in different namespaces. The
// cut-and-restore test also sends to the camera router's WAN address on this same port, so it
// relies on that NAT keeping the source port.
constexpr uint16_t kPeerPort = 41641;

// Takes the port in host order and stores it in network order; ip must be a dotted IPv4 literal.
sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Gives "ip:port", so one string comparison covers both parts of a NAT mapping.
std::string Text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// A bound UDP socket that stays in namespace ns wherever it is used from. It owns fd: a copy would
// close the same descriptor twice, so the fixture builds each one in place with emplace.
struct Socket {
  int fd = -1;
  Socket(const std::string& ns, const char* ip, uint16_t port) : fd(NatLab::SocketIn(ns, SOCK_DGRAM)) {
    sockaddr_in a = Addr(ip, port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // A failed bind looks the same as a failed socket call: Start's assertions see -1 and the
      // destructor closes nothing.
      fd = -1;
    }
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  // The result of the send is ignored; a datagram that never left shows up as a timeout in
  // Receive.
  void SendTo(const sockaddr_in& to, const std::string& text) const {
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram within timeout_ms, with its source.
  std::optional<std::pair<std::string, sockaddr_in>> Receive(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as no datagram.
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Zero is not a failure here: an empty datagram is valid and gives an empty string.
    if (n < 0) return std::nullopt;
    return std::pair{std::string(buf, static_cast<size_t>(n)), from};
  }
};

class NatLabTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function only, so each test must check IsSkipped() right after
  // Start, or it would go on to use a null lab_ and empty sockets.
  void Start(NatKind client_nat, NatKind camera_nat) {
    std::string why;
    lab_ = NatLab::Create(client_nat, camera_nat, &why);
    if (!lab_) GTEST_SKIP() << "NAT lab not available: " << why;
    // The two servers share one address and differ only in port, which is enough to show whether a
    // NAT picks a new mapping per destination.
    rendezvous_.emplace(lab_->internet_ns(), NatLab::kServerIp, 3478);
    second_server_.emplace(lab_->internet_ns(), NatLab::kServerIp, 3479);
    client_.emplace(lab_->client_ns(), "0.0.0.0", kPeerPort);
    camera_.emplace(lab_->camera_ns(), "0.0.0.0", kPeerPort);
    ASSERT_GE(rendezvous_->fd, 0);
    ASSERT_GE(second_server_->fd, 0);
    ASSERT_GE(client_->fd, 0);
    ASSERT_GE(camera_->fd, 0);
  }

  // Where `server` sees a datagram from `from` come from, if it arrives.
  std::optional<sockaddr_in> SeenBy(const Socket& server, const Socket& from, uint16_t server_port) {
    // server_port must be the port `server` is bound to. The first datagram queued there is taken
    // as the answer without a look at its text, so an unread leftover would be mistaken for it.
    from.SendTo(Addr(NatLab::kServerIp, server_port), "hello");
    auto got = server.Receive(1000);
    if (!got) return std::nullopt;
    return got->second;
  }

  // Both hosts tell the rendezvous about themselves, learn each other's
  // public address from it and send to it for up to two seconds. True when
  // each heard the other.
  bool HolePunch() {
    // These lookups also make each NAT create the mapping that is punched to below. They run one
    // after the other because both read from the same rendezvous socket.
    auto client_public = SeenBy(*rendezvous_, *client_, 3478);
    auto camera_public = SeenBy(*rendezvous_, *camera_, 3478);
    if (!client_public || !camera_public) return false;
    bool client_heard = false, camera_heard = false;
    auto end = Clock::now() + std::chrono::seconds(2);
    // Both sides send before either listens, since a NAT may drop an incoming punch until its own
    // host has sent out. A silent pass takes about 100 ms, so roughly 20 are tried.
    while (Clock::now() < end && !(client_heard && camera_heard)) {
      client_->SendTo(*camera_public, "punch from client");
      camera_->SendTo(*client_public, "punch from camera");
      // Matching the exact text keeps any other queued datagram from counting as the peer.
      if (auto m = client_->Receive(50); m && m->first == "punch from camera") client_heard = true;
      if (auto m = camera_->Receive(50); m && m->first == "punch from client") camera_heard = true;
    }
    return client_heard && camera_heard;
  }

  // Declared before the sockets, so it is destroyed after them: members go in reverse order, and
  // the sockets close while the namespaces still exist.
  std::unique_ptr<NatLab> lab_;
  std::optional<Socket> rendezvous_, second_server_, client_, camera_;
};

TEST_F(NatLabTest, EndpointIndependentNatsLetAHolePunchThrough) {
  Start(NatKind::kEndpointIndependent, NatKind::kEndpointIndependent);
  if (IsSkipped()) return;
  auto seen = SeenBy(*rendezvous_, *client_, 3478);
  ASSERT_TRUE(seen.has_value());
  // rfind with position 0 is a starts-with test, so only the address is checked and the port may
  // be anything.
  EXPECT_EQ(Text(*seen).rfind(NatLab::kClientRouterWanIp, 0), 0u) << "masqueraded: " << Text(*seen);
  auto seen_elsewhere = SeenBy(*second_server_, *client_, 3479);
  ASSERT_TRUE(seen_elsewhere.has_value());
  EXPECT_EQ(Text(*seen), Text(*seen_elsewhere)) << "one mapping for every destination";
  EXPECT_TRUE(HolePunch());
}

TEST_F(NatLabTest, EndpointDependentNatsDefeatTheHolePunch) {
  Start(NatKind::kEndpointDependent, NatKind::kEndpointDependent);
  if (IsSkipped()) return;
  auto seen = SeenBy(*rendezvous_, *client_, 3478);
  auto seen_elsewhere = SeenBy(*second_server_, *client_, 3479);
  ASSERT_TRUE(seen.has_value() && seen_elsewhere.has_value()) << "UDP itself still works";
  EXPECT_NE(Text(*seen), Text(*seen_elsewhere)) << "a new mapping per destination";
  // The punch leaves through a different mapping from the one the rendezvous saw, so each side
  // aims at an address its peer is not using. This runs the full two seconds.
  EXPECT_FALSE(HolePunch());
}

TEST_F(NatLabTest, BlockedUdpBlocksTheHolePunch) {
  Start(NatKind::kUdpBlocked, NatKind::kEndpointIndependent);
  if (IsSkipped()) return;
  EXPECT_FALSE(SeenBy(*rendezvous_, *client_, 3478).has_value());
  // Returns without punching: the client's lookup times out after a second.
  EXPECT_FALSE(HolePunch());
}

TEST_F(NatLabTest, CuttingAndRestoringUdpOnAnOpenPath) {
  Start(NatKind::kEndpointIndependent, NatKind::kEndpointIndependent);
  if (IsSkipped()) return;
  ASSERT_TRUE(HolePunch());
  std::string why;
  ASSERT_TRUE(lab_->SetNat(NatLab::Side::kCamera, NatKind::kUdpBlocked, &why)) << why;
  auto camera_public = Addr(NatLab::kCameraRouterWanIp, kPeerPort);
  client_->SendTo(camera_public, "after the cut");
  EXPECT_FALSE(camera_->Receive(300).has_value());
  ASSERT_TRUE(lab_->SetNat(NatLab::Side::kCamera, NatKind::kEndpointIndependent, &why)) << why;
  // The camera sends nothing after the restore, so delivery depends on the mapping opened by the
  // earlier punch.
  client_->SendTo(camera_public, "restored");
  auto got = camera_->Receive(1000);
  ASSERT_TRUE(got.has_value()) << "the open mapping carries traffic again";
  EXPECT_EQ(got->first, "restored");
}

// Two paths with the same inode name the same namespace; 0 means the path could not be read.
ino_t NetnsInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(NatLabTest, ProgramsRunInsideTheirNamespaceAndEndWithTheLab) {
  Start(NatKind::kEndpointIndependent, NatKind::kEndpointIndependent);
  if (IsSkipped()) return;
  pid_t pid = lab_->Spawn(lab_->camera_ns(), {"sleep", "30"});
  ASSERT_GT(pid, 0);
  ino_t want = NetnsInode("/var/run/netns/" + lab_->camera_ns());
  ino_t got = 0;
  // The child may still be entering its namespace when Spawn returns, so this polls for up to 2 s
  // (100 x 20 ms).
  for (int i = 0; i < 100 && got != want; ++i) {
    ::usleep(20 * 1000);
    got = NetnsInode("/proc/" + std::to_string(pid) + "/ns/net");
  }
  EXPECT_EQ(got, want);
  // The same order as the fixture's own teardown: sockets first, then the lab.
  rendezvous_.reset();
  second_server_.reset();
  client_.reset();
  camera_.reset();
  lab_.reset();
  // Signal 0 only asks whether the process exists. A zombie would still answer, so failure shows
  // it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0) << "stopped and reaped with the lab";
}

TEST_F(NatLabTest, NamespacesAreRemovedWithTheLab) {
  Start(NatKind::kEndpointIndependent, NatKind::kEndpointIndependent);
  if (IsSkipped()) return;
  // Copied out now because lab_ is gone by the time the names are checked again.
  std::vector<std::string> names = {lab_->internet_ns(), lab_->client_ns(), lab_->camera_ns(),
                                    lab_->router_ns(NatLab::Side::kClient), lab_->router_ns(NatLab::Side::kCamera)};
  for (const auto& n : names) EXPECT_EQ(::access(("/var/run/netns/" + n).c_str(), F_OK), 0) << n;
  rendezvous_.reset();
  second_server_.reset();
  client_.reset();
  camera_.reset();
  lab_.reset();
  for (const auto& n : names) EXPECT_NE(::access(("/var/run/netns/" + n).c_str(), F_OK), 0) << n;
}

}  // namespace
}  // namespace kiv::test
