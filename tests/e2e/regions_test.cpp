// The client against `kiv-lab up --regions 3`: region 1 refuses connections,
// regions 2 and 3 are 40 and 120 ms away, cameras live in regions 2 and 3,
// and the control server calls every node offline a millisecond after its
// last map request (as Headscale 0.22 decides Online).
#include <fstream>

#include "lab.h"

namespace kiv::e2e {
namespace {

class Regions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Lab::ExtraArgs() = {"--regions", "3", "--refuse-region", "1", "--region-latency", "0,40,120",
                        "--online-window", "1", "--derp-idle", "300"};
  }
  void SetUp() override {
    if (!Lab::Get().ok()) GTEST_SKIP() << "no lab: " << Lab::Get().why();
  }
  RunResult Status(const std::string& ip) {
    std::vector<std::string> args = {"status"};
    for (const auto& f : Lab::Get().NodeFlags(home_ / "state")) args.push_back(f);
    args.push_back(ip);
    RunOptions o;
    for (const auto& [k, v] : Lab::Get().Env(home_.path())) o.env.emplace(k, v);
    o.cwd = home_.path();
    return RunProgram(BinDir() + "/kiv-client", args, o);
  }
  std::string LabOutput() {
    std::ifstream f(Lab::Get().dir() + "/lab.out");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  TempDir home_;
};

TEST_F(Regions, CamerasInOtherRegionsAreReachedThoughTheFirstRegionRefuses) {
  const auto& info = Lab::Get().info();
  ASSERT_EQ(info["regions"].size(), 3u);
  EXPECT_TRUE(info["regions"][0]["refuses"].get<bool>());
  std::set<int> homes;
  for (size_t i = 0; i < info["cameras"].size(); ++i) {
    homes.insert(info["cameras"][i]["home_region"].get<int>());
    // Every camera is "offline" by the control server's clock, and up.
    RunResult r = Status(Lab::Get().Camera(i));
    EXPECT_EQ(r.status, 0) << "camera in region " << info["cameras"][i]["home_region"] << ": " << r.err;
  }
  EXPECT_EQ(homes, (std::set<int>{2, 3}));
}

TEST_F(Regions, CameraMovedToARegionAddedAtRunTimeIsReached) {
  ASSERT_EQ(::kill(Lab::Get().pid(), SIGHUP), 0);
  bool moved = false;
  for (int i = 0; i < 200 && !moved; ++i) {
    moved = LabOutput().find("region 4 added; last camera moved there") != std::string::npos;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(moved) << LabOutput();
  RunResult r = Status(Lab::Get().Camera(2));
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kiv::e2e
