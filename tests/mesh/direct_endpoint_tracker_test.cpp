// Our STUN endpoints stay advertised for 5 min 10 s after they were last
// seen, six per IP address at most, so that a flapping result does not
// churn the list peers and the control server get.
#include "mesh/endpoint_tracker.h"

#include <gtest/gtest.h>

namespace kiv::mesh {
namespace {

using namespace std::chrono_literals;

OwnEndpoint Stun(const char* text) { return {*disco::AddrPort::Parse(text), OwnEndpoint::kStun}; }

std::vector<std::string> Texts(const std::vector<OwnEndpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.addr.ToString());
  return out;
}

TEST(EndpointTrackerTest, RemembersEachEndpointForItsLifetimeAfterItWasLastSeen) {
  EndpointTracker t;
  const auto t0 = EndpointTracker::Clock::time_point() + 1h;
  struct Step {
    std::chrono::seconds at;
    std::vector<const char*> found;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {0s, {"203.0.113.7:4000"}, {"203.0.113.7:4000"}},
      // The NAT flaps: the old port is still advertised, after the new one.
      {25s, {"203.0.113.7:5000"}, {"203.0.113.7:5000", "203.0.113.7:4000"}},
      // A round without an answer keeps both.
      {50s, {}, {"203.0.113.7:5000", "203.0.113.7:4000"}},
      // Seen again at 60 s: it lives until 60 s + 5 min 10 s.
      {60s, {"203.0.113.7:4000"}, {"203.0.113.7:4000", "203.0.113.7:5000"}},
      {335s, {}, {"203.0.113.7:4000", "203.0.113.7:5000"}},  // 5000 is due at 335 s: not yet gone
      {336s, {}, {"203.0.113.7:4000"}},
      {370s, {}, {"203.0.113.7:4000"}},
      {371s, {}, {}},
  };
  for (const auto& s : steps) {
    std::vector<OwnEndpoint> found;
    for (const char* f : s.found) found.push_back(Stun(f));
    EXPECT_EQ(Texts(t.Update(t0 + s.at, found)), s.want) << "at " << s.at.count() << " s";
  }
}

TEST(EndpointTrackerTest, KeepsAtMostSixPerAddressTheOldestGoingFirst) {
  EndpointTracker t;
  const auto t0 = EndpointTracker::Clock::time_point() + 1h;
  for (int i = 0; i < 8; ++i) {
    const std::string ep = "203.0.113.7:" + std::to_string(4000 + i);
    t.Update(t0 + i * 1s, {Stun(ep.c_str())});
  }
  auto got = t.Update(t0 + 10s, {Stun("198.51.100.1:4000")});
  EXPECT_EQ(Texts(got), (std::vector<std::string>{"198.51.100.1:4000", "203.0.113.7:4007", "203.0.113.7:4006",
                                                  "203.0.113.7:4005", "203.0.113.7:4004", "203.0.113.7:4003",
                                                  "203.0.113.7:4002"}));
}

TEST(EndpointTrackerTest, AnEndpointFoundNowIsListedOnceWithItsCurrentType) {
  EndpointTracker t;
  const auto t0 = EndpointTracker::Clock::time_point() + 1h;
  t.Update(t0, {Stun("203.0.113.7:41641")});
  OwnEndpoint forwarded{*disco::AddrPort::Parse("203.0.113.7:41641"), OwnEndpoint::kStun4LocalPort};
  auto got = t.Update(t0 + 1s, {forwarded});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], forwarded);
}

}  // namespace
}  // namespace kiv::mesh
