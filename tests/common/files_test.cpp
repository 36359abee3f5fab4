#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kiv {
namespace {

namespace fs = std::filesystem;

class WriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_;
  mode_t old_umask_ = 0;
};

TEST_F(WriteFileTest, CreatesParentsAndFileWithTheirPermissions) {
  std::string path = root_ + "/a/b/frame.jpg";
  ASSERT_FALSE(writeFile(path, Bytes("jpeg")));
  EXPECT_EQ(Read(path), "jpeg");
  EXPECT_EQ(Mode(root_ + "/a"), 0755u);
  EXPECT_EQ(Mode(root_ + "/a/b"), 0755u);
  EXPECT_EQ(Mode(path), 0644u);
}

TEST_F(WriteFileTest, TruncatesAnExistingFile) {
  std::string path = root_ + "/f.jpg";
  ASSERT_FALSE(writeFile(path, Bytes("a much longer content")));
  ASSERT_FALSE(writeFile(path, Bytes("short")));
  EXPECT_EQ(Read(path), "short");
}

TEST_F(WriteFileTest, AReplacedFileKeepsItsPermissions) {
  struct Case {
    const char* name;
    int existing;  // -1: no file yet
    unsigned want;
  } cases[] = {
      {"private", 0600, 0600},
      {"group-readable", 0640, 0640},
      {"read-only", 0444, 0444},
      {"set-id bits dropped", 04755, 0755},
      {"new file", -1, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = root_ + "/" + c.name + ".jpg";
    if (c.existing >= 0) {
      std::ofstream(path) << "old picture";
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    ASSERT_FALSE(writeFile(path, Bytes("new picture")));
    EXPECT_EQ(Read(path), "new picture");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

TEST_F(WriteFileTest, RelativePathInTheWorkingDirectory) {
  std::string cwd = fs::current_path();
  fs::current_path(root_);
  Error e = writeFile("plain.jpg", Bytes("x"));
  fs::current_path(cwd);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(Read(root_ + "/plain.jpg"), "x");
}

TEST_F(WriteFileTest, ErrorsNameTheOperationAndPath) {
  std::string file = root_ + "/file";
  ASSERT_FALSE(writeFile(file, Bytes("x")));
  Error e = writeFile(file + "/sub/out.jpg", Bytes("x"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + file + ": not a directory");
  EXPECT_TRUE(e.Is(std::errc::not_a_directory));

  Error dir_target = writeFile(root_, Bytes("x"));
  ASSERT_TRUE(dir_target);
  EXPECT_EQ(dir_target.message(), "open " + root_ + ": is a directory");

  if (geteuid() != 0) {
    std::string locked = root_ + "/locked";
    ASSERT_FALSE(MkdirAll(locked, 0755));
    chmod(locked.c_str(), 0555);
    Error denied = writeFile(locked + "/x.jpg", Bytes("x"));
    chmod(locked.c_str(), 0755);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied.message(), "open " + locked + "/x.jpg: permission denied");
    EXPECT_TRUE(denied.Is(std::errc::permission_denied));
  }
}

}  // namespace
}  // namespace kiv
