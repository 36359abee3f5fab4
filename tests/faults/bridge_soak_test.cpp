// A short load run of the bridge: 100 MJPEG viewers that leave abruptly and
// come back, API clients at over 1000 requests a second, ten cameras. Nothing
// may leak (threads, descriptors, connections, camera sessions) and every
// request is answered with the status it should get.
#include <gtest/gtest.h>

#include "../../bench/soak/soak_run.h"

namespace kiv::soak {
namespace {

TEST(BridgeSoak, ManyViewersAndRequestsLeakNothing) {
  SoakOptions o;
  o.duration = std::chrono::seconds(8);
  SoakReport r = RunSoak(o);
  ASSERT_EQ(r.error, "");
  std::printf("%s", Describe(r, o).c_str());
  EXPECT_GE(r.streams_opened, o.viewers);
  EXPECT_GT(r.stream_parts, 0);
  EXPECT_GT(r.api_requests, 0);
  EXPECT_EQ(r.api_failures, 0) << ::testing::PrintToString(r.failed);
  EXPECT_EQ(r.open_connections_after, 0u);
  EXPECT_LE(r.threads_after, r.threads_before) << "threads leaked";
  EXPECT_LE(r.fds_after, r.fds_before) << "sockets leaked";
  // One session per camera for the whole run: none was dropped and remade.
  EXPECT_EQ(r.camera_connects, static_cast<size_t>(o.cameras));
}

}  // namespace
}  // namespace kiv::soak
