// The kiv-lab camera program as other tests and people run it: started as a
// process, address read from its standard output, pictures decodable.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "camera/session.h"
#include "common/tcp.h"
#include "support/child_guard.h"

namespace kiv::camera {
namespace {

// Owns one kiv-lab process: the constructor starts it and blocks until it prints its address line
// or closes its output, and the destructor ends it.
class LabCamera {
 public:
  explicit LabCamera(std::vector<std::string> args) {
    const char* bin = std::getenv("KIV_BIN_DIR");
    path_ = std::string(bin ? bin : "bin") + "/kiv-lab";
    // Without the program no child is started and pid_ stays -1; the test asks available() and
    // skips.
    if (access(path_.c_str(), X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    // Port 0 lets the system choose a free port, which is why the address has to be read back from
    // the output.
    std::vector<std::string> all = {path_, "camera", "--listen", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so all must be complete by now and outlive the
    // execv call.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = test::ForkTiedChild();
    if (pid_ == 0) {
      // Standard output becomes the pipe's write end, and the two original descriptors are then no
      // longer needed.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(path_.c_str(), argv.data());
      // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    // If the parent kept its write end open, fgets would never see end of file from a child that
    // died without printing.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {0};
    // Keeps the text before the newline; with no line at all addr_ stays empty, which the test
    // checks.
    if (out && std::fgets(line, sizeof line, out)) addr_ = std::string(line, strcspn(line, "\n"));
    if (out) std::fclose(out);
  }
  ~LabCamera() { Stop(); }
  bool available() const { return access(path_.c_str(), X_OK) == 0; }
  const std::string& addr() const { return addr_; }
  // Gives the child's wait status, or -1 when none is running. Clearing pid_ makes the
  // destructor's call harmless after an explicit Stop.
  int Stop() {
    if (pid_ <= 0) return -1;
    const int status = test::EndChildGroup(pid_);
    pid_ = -1;
    return status;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  std::string addr_;
};

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

bool DecodeJPEG(std::span<const uint8_t> data, Decoded& out) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  // Corrupt data only warns in libjpeg; a warning counts as failure here.
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), data.size());
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Has to be set between reading the header and starting decompression; the output size is valid
  // only after the start.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Rows are packed without padding: at width 160, row 2 starts at byte 2 * 160 * 3 = 960.
    // jpeg_read_scanlines advances output_scanline, which ends the loop.
    JSAMPROW row = &out.rgb[static_cast<size_t>(cinfo.output_scanline) * out.width * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  bool clean = err.num_warnings == 0;
  jpeg_destroy_decompress(&cinfo);
  return clean;
}

TEST(LabCamera, ServesStatusCapturesAndAStreamOfRealJPEGs) {
  LabCamera lab({"--width", "160", "--height", "120", "--fps", "20", "--heartbeat-every-ms", "50"});
  if (!lab.available()) GTEST_SKIP() << "kiv-lab is not built";
  ASSERT_FALSE(lab.addr().empty());
  auto hp = SplitHostPort(lab.addr());
  ASSERT_TRUE(hp.ok());
  auto cam = Camera::New("camera", hp->first, std::stoi(hp->second));
  // Connect returns an Error, which is true on failure.
  ASSERT_FALSE(cam->Connect());

  auto status = cam->GetStatus();
  ASSERT_TRUE(status.ok()) << status.error().message();
  auto json = nlohmann::json::parse(*status);
  // The expected values mirror the arguments the program was started with.
  EXPECT_EQ(json["online"], true);
  EXPECT_EQ(json["fps"], 20);
  EXPECT_EQ(json["resolution"], "160x120");

  auto shot = cam->Capture();
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  Decoded d;
  ASSERT_TRUE(DecodeJPEG((*shot)->Data(), d));
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);

  auto a = cam->Frames().TakeFor(std::chrono::seconds(10));
  auto b = cam->Frames().TakeFor(std::chrono::seconds(10));
  ASSERT_TRUE(a && b);
  // Greater, not exactly one more, so a frame dropped between the two does not fail the test.
  EXPECT_GT((*b)->Index(), (*a)->Index());
  Decoded da, db;
  ASSERT_TRUE(DecodeJPEG((*a)->Data(), da));
  ASSERT_TRUE(DecodeJPEG((*b)->Data(), db));
  EXPECT_NE(da.rgb, db.rgb) << "the pattern moves from frame to frame";
  EXPECT_TRUE(cam->IsConnected());

  int status_code = lab.Stop();
  // WIFEXITED tells a normal exit from death by a signal.
  EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0);
  // The camera going away ends the session: the queue drains and closes.
  while (cam->Frames().TakeFor(std::chrono::seconds(10))) {
  }
  // Tells a closed queue from a loop that ended only because 10 s passed without a frame.
  EXPECT_TRUE(cam->Frames().ClosedAndDrained());
  EXPECT_FALSE(cam->IsConnected());
}

}  // namespace
}  // namespace kiv::camera
