/*
 * Exercises UdpTransport on real sockets: how address texts become endpoint strings, how two
 * transports exchange datagrams, and which errors Bind returns. The transports run on the netstack
 * Stack's loop, so the exchange test starts, sends and destroys them inside RunSync, and received
 * data crosses to the test thread through promises. Each wait is capped at 5 s, so a lost datagram
 * fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <future>

#include "mesh/netstack/stack.h"
#include "mesh/udp_transport.h"

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;

// A mapped IPv6 address is unwrapped to plain IPv4 with its port kept. Rejected are a missing
// port, 65536 (one past the 16-bit maximum) and a host name in place of a numeric address.
TEST(UdpTransportTest, EndpointTexts) {
  struct Case {
    const char* address;
    const char* want;  // empty: rejected
  } cases[] = {
      {"127.0.0.1:51820", "udp:127.0.0.1:51820"},
      {"[::1]:9", "udp:[::1]:9"},
      {"[::ffff:10.0.0.1]:9", "udp:10.0.0.1:9"},
      {"127.0.0.1", ""},
      {"127.0.0.1:65536", ""},
      {"host.example:80", ""},
  };
  for (const auto& c : cases) {
    auto e = UdpTransport::EndpointFor(c.address);
    if (*c.want == '\0') {
      EXPECT_FALSE(e.ok()) << c.address;
    } else {
      ASSERT_TRUE(e.ok()) << c.address;
      EXPECT_EQ(*e, c.want);
    }
  }
}

// A dual-stack socket receives IPv4 senders as mapped addresses; they must
// read as plain IPv4 endpoints so that they match what the device was told,
// and sending back to such an endpoint must work.
TEST(UdpTransportTest, DualStackSocketSpeaksPlainIpv4Endpoints) {
  Loop& loop = netstack::Stack::Get().loop();
  auto v6 = UdpTransport::Bind(loop, "[::]:0");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 socket here: " << v6.error().message();
  auto v4 = UdpTransport::Bind(loop, "127.0.0.1:0");
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  // A promise takes one value and a second set_value throws, so each side must receive exactly one
  // datagram.
  std::promise<std::pair<std::string, std::string>> at_v6, at_v4;
  loop.RunSync([&] {
    (*v6)->Start([&](std::span<const uint8_t> d, const std::string& from) {
      at_v6.set_value({std::string(d.begin(), d.end()), from});
    });
    (*v4)->Start([&](std::span<const uint8_t> d, const std::string& from) {
      at_v4.set_value({std::string(d.begin(), d.end()), from});
    });
    std::string hello = "hello";
    (*v4)->Send({}, "udp:127.0.0.1:" + std::to_string((*v6)->Port()),
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  });
  auto f6 = at_v6.get_future();
  ASSERT_EQ(f6.wait_for(5s), std::future_status::ready);
  const auto [data, sender] = f6.get();
  const std::string from = sender;  // a lambda below sends back to it
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(from, (*v4)->LocalEndpoint());
  loop.RunSync([&] {
    std::string back = "back";
    (*v6)->Send({}, from, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(back.data()), back.size()));
    // Endpoints of other transports are not ours to send to.
    (*v6)->Send({}, "derp:1", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(back.data()), 1));
  });
  auto f4 = at_v4.get_future();
  ASSERT_EQ(f4.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f4.get().first, "back");
  // The handlers refer to the promises, which are declared after the transports and so would be
  // destroyed first; resetting here ends the transports while the promises still exist.
  loop.RunSync([&] {
    v6->reset();
    v4->reset();
  });
}

TEST(UdpTransportTest, BindErrors) {
  Loop& loop = netstack::Stack::Get().loop();
  auto bad = UdpTransport::Bind(loop, "localhost:0");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "udp: invalid listen address \"localhost:0\"");
  auto first = UdpTransport::Bind(loop, "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  // The first transport still holds the port the kernel picked for it, so binding the same one
  // must fail.
  auto taken = UdpTransport::Bind(loop, "127.0.0.1:" + std::to_string((*first)->Port()));
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().Is(std::errc::address_in_use)) << taken.error().message();
}

}  // namespace
}  // namespace kiv::mesh
