// stream and frame on a disk that fills up: a small tmpfs this test mounts
// itself (needs root; skipped with a message otherwise). A picture on disk is
// always whole, and a picture saved before is never lost to a failed write.
#include <sys/mount.h>

#include <regex>

#include "fault_world.h"

namespace kiv::faults {
namespace {

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::Lab::Get().ok()) GTEST_SKIP() << "no lab: " << e2e::Lab::Get().why();
    disk_ = work_ / "disk";
    std::filesystem::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs (" << std::strerror(errno) << "); run as root to test a full disk";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  // Fills the disk until fewer than `room` bytes are left.
  void FillLeaving(size_t room) {
    std::ofstream f(disk_ + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (std::filesystem::space(disk_).available > room + block.size()) f.write(block.data(), block.size());
    f.flush();
  }
  RunResult Client(std::vector<std::string> args) {
    auto flags = e2e::Lab::Get().NodeFlags(home_ / "state");
    args.insert(args.end() - 1, flags.begin(), flags.end());
    RunOptions o;
    o.env = e2e::Lab::Get().Env(home_.path());
    o.cwd = work_.path();
    o.timeout_ms = 60000;
    return RunProgram(BinDir() + "/kiv-client", args, o);
  }
  static bool WholeJpeg(const std::string& s) {
    return s.size() > 4 && s.compare(0, 2, "\xFF\xD8") == 0 && s.find("\xFF\xD9") != std::string::npos;
  }

  TempDir home_, work_;
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(DiskFull, FrameKeepsTheFileThatWasThere) {
  // An earlier file smaller than the free space, a new picture larger.
  const std::string before = "an earlier picture";
  std::ofstream(disk_ + "/shot.jpg") << before;
  FillLeaving(2048);

  RunResult r = Client({"frame", "-o", "disk/shot.jpg", e2e::Lab::Get().Camera(0)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_search(WithoutTimes(r.err),
                                std::regex("\nFailed to write file: write disk/shot\\.jpg: no space left on device\n$")))
      << r.err;
  EXPECT_TRUE(ReadAll(disk_ + "/shot.jpg") == before) << "the earlier file was cut or lost ("
                                                     << ReadAll(disk_ + "/shot.jpg").size() << " bytes now)";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(disk_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "shot.jpg"}));
}

TEST_F(DiskFull, StreamSkipsFramesItCannotWriteAndGoesOnWhenThereIsRoom) {
  FillLeaving(1024);
  // The disk frees up a while after the stream starts.
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::filesystem::remove(disk_ + "/filler");
  });
  RunResult r = Client({"stream", "--count", "3", "--fps", "10", "-d", "disk/frames", e2e::Lab::Get().Camera(1)});
  freer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      WithoutTimes(r.err),
      std::regex("\nFailed to write disk/frames/frame_\\d{5}_\\d{13}\\.jpg: write disk/frames/frame_\\d{5}_\\d{13}\\.jpg: "
                 "no space left on device\n")))
      << r.err;
  EXPECT_NE(r.out.find("\nSaved 3 frames to disk/frames\n"), std::string::npos) << r.out;
  // Exactly the three counted files, each a whole picture: no empty or cut
  // file of a failed write is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(disk_ + "/frames")) {
    names.push_back(e.path().filename());
    EXPECT_TRUE(WholeJpeg(ReadAll(e.path()))) << e.path();
  }
  EXPECT_EQ(names.size(), 3u);
}

}  // namespace
}  // namespace kiv::faults
