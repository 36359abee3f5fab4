/*
 * Checks the file helpers against a real temporary directory: what is written, which permissions
 * result, how errors are worded and whether temporary files are left behind. WriteFile is tested
 * as the plain call that creates parent directories, WriteFileAtomic through its options for mode,
 * exclusive creation, syncing and error naming. The fixture sets the process-wide umask, on which
 * the expected modes depend, so a test that changes it has to set it back.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;

class WriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-files-XXXXXX";
    // mkdtemp fills in the X characters in place, so tmpl holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // With 022 fixed here, the expected 0755 and 0644 don't depend on the umask of whoever runs
    // the tests.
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
  // The span only points into s. A temporary string lives until the end of the full expression,
  // which is long enough for a call argument but not for a stored span.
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
  ASSERT_FALSE(WriteFile(path, Bytes("jpeg")));
  EXPECT_EQ(Read(path), "jpeg");
  EXPECT_EQ(Mode(root_ + "/a"), 0755u);
  EXPECT_EQ(Mode(root_ + "/a/b"), 0755u);
  EXPECT_EQ(Mode(path), 0644u);
}

TEST_F(WriteFileTest, TruncatesAnExistingFile) {
  std::string path = root_ + "/f.jpg";
  ASSERT_FALSE(WriteFile(path, Bytes("a much longer content")));
  ASSERT_FALSE(WriteFile(path, Bytes("short")));
  EXPECT_EQ(Read(path), "short");
}

// A non-root user can't open a 0444 file for writing, so the read-only case needs the file to be
// replaced and not rewritten in place.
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
      // The unnamed stream is closed at the end of this statement, so the text is on file before
      // chmod takes write permission away.
      std::ofstream(path) << "old picture";
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    ASSERT_FALSE(WriteFile(path, Bytes("new picture")));
    EXPECT_EQ(Read(path), "new picture");
    // Mode() masks with 0777 and would hide a surviving set-id bit; 07777 shows that 04755 really
    // became 0755.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

TEST_F(WriteFileTest, RelativePathInTheWorkingDirectory) {
  std::string cwd = fs::current_path();
  fs::current_path(root_);
  Error e = WriteFile("plain.jpg", Bytes("x"));
  // Goes back before the assertion, which may return early and would leave the process inside a
  // directory that TearDown removes.
  fs::current_path(cwd);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(Read(root_ + "/plain.jpg"), "x");
}

TEST_F(WriteFileTest, ErrorsNameTheOperationAndPath) {
  std::string file = root_ + "/file";
  ASSERT_FALSE(WriteFile(file, Bytes("x")));
  // The parent "file/sub" can't be made because "file" is a regular file, and the message names
  // that file, not the path asked for.
  Error e = WriteFile(file + "/sub/out.jpg", Bytes("x"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + file + ": not a directory");
  EXPECT_TRUE(e.Is(std::errc::not_a_directory));

  Error dir_target = WriteFile(root_, Bytes("x"));
  ASSERT_TRUE(dir_target);
  EXPECT_EQ(dir_target.message(), "open " + root_ + ": is a directory");

  // Root is not held back by permission bits, so the refusal can't be provoked there.
  if (geteuid() != 0) {
    std::string locked = root_ + "/locked";
    ASSERT_FALSE(MkdirAll(locked, 0755));
    chmod(locked.c_str(), 0555);
    Error denied = WriteFile(locked + "/x.jpg", Bytes("x"));
    chmod(locked.c_str(), 0755);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied.message(), "open " + locked + "/x.jpg: permission denied");
    EXPECT_TRUE(denied.Is(std::errc::permission_denied));
  }
}


// Names in dir that begin with prefix.
std::vector<std::string> NamesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST_F(WriteFileTest, ModeOptions) {
  // The umask applies to a new file unless exact_mode is set: 0644 under 077 becomes 0600, or
  // stays 0644 with it. keep_mode counts only when a file exists, and then wins over both mode and
  // exact_mode; for a new file mode applies as usual.
  struct Case {
    const char* name;
    WriteFileOptions options;
    mode_t umask;
    int existing;  // -1: no file yet
    unsigned want;
  } cases[] = {
      {"umask narrows a new file", {.mode = 0644}, 077, -1, 0600},
      {"exact mode ignores the umask", {.mode = 0644, .exact_mode = true}, 077, -1, 0644},
      {"private file", {.mode = 0600}, 022, -1, 0600},
      {"replaced file takes the mode", {.mode = 0600}, 022, 0644, 0600},
      {"replaced file keeps its mode", {.mode = 0644, .keep_mode = true}, 022, 0640, 0640},
      {"kept mode beats exact mode", {.mode = 0600, .exact_mode = true, .keep_mode = true}, 022, 0444, 0444},
      {"exact mode for a new file beside keep", {.mode = 0600, .exact_mode = true, .keep_mode = true}, 0, -1, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = root_ + "/" + c.name;
    if (c.existing >= 0) {
      std::ofstream(path) << "old";
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    umask(c.umask);
    Error e = WriteFileAtomic(path, Bytes("new"), c.options);
    // Reset before the assertion, so that an early return or the next case's setup doesn't run
    // under this case's umask.
    umask(022);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(Read(path), "new");
    EXPECT_EQ(Mode(path), c.want);
  }
  // No case name starts with a dot, so an entry that does would be a leftover temporary file.
  EXPECT_TRUE(NamesWithPrefix(root_, ".").empty());
}

TEST_F(WriteFileTest, ExclusiveOnlyCreates) {
  const WriteFileOptions exclusive{.mode = 0600, .temp_prefix = ".state-", .exclusive = true,
                                   .errors = WriteErrorNames::kSteps};
  std::string path = root_ + "/state.json";
  ASSERT_FALSE(WriteFileAtomic(path, Bytes("first"), exclusive));
  EXPECT_EQ(Read(path), "first");
  EXPECT_EQ(Mode(path), 0600u);

  Error e = WriteFileAtomic(path, Bytes("second"), exclusive);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(std::errc::file_exists)) << e.message();
  // The finished temporary file is put in place with a hard link, which fails if the name exists.
  // Unlike a rename it can't replace the first file, and no separate existence check is needed.
  EXPECT_EQ(e.message().rfind("link " + root_ + "/.state-", 0), 0u) << e.message();
  EXPECT_NE(e.message().find(" " + path + ": file exists"), std::string::npos) << e.message();
  EXPECT_EQ(Read(path), "first");
  EXPECT_TRUE(NamesWithPrefix(root_, ".state-").empty());
}

// The same two failures are each reported both ways. kTarget words them as an open of the path the
// caller gave, even when the rename failed; kSteps names the step that failed and the temporary
// file.
TEST_F(WriteFileTest, ErrorNamesAndTemporaryFiles) {
  struct Case {
    const char* name;
    std::string path;
    WriteErrorNames names;
    std::string want_prefix;  // of the message
    std::errc want;
  } cases[] = {
      {"missing directory, target named", root_ + "/absent/f", WriteErrorNames::kTarget,
       "open " + root_ + "/absent/f: no such file or directory", std::errc::no_such_file_or_directory},
      {"missing directory, temporary named", root_ + "/absent/f", WriteErrorNames::kSteps,
       "open " + root_ + "/absent/.tmp-f-", std::errc::no_such_file_or_directory},
      {"rename over a directory, target named", root_ + "/dir", WriteErrorNames::kTarget,
       "open " + root_ + "/dir: is a directory", std::errc::is_a_directory},
      {"rename over a directory, steps named", root_ + "/dir", WriteErrorNames::kSteps,
       "rename " + root_ + "/.tmp-f-", std::errc::is_a_directory},
  };
  // Must exist before the loop: renaming a file over a directory is what makes the last two cases
  // fail.
  ASSERT_FALSE(MkdirAll(root_ + "/dir", 0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = WriteFileAtomic(c.path, Bytes("x"), {.temp_prefix = ".tmp-f-", .errors = c.names});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind(c.want_prefix, 0), 0u) << e.message();
    EXPECT_TRUE(e.Is(c.want)) << e.message();
    EXPECT_TRUE(NamesWithPrefix(root_, ".tmp-f-").empty());
  }
  // Without parent_mode nothing is created on the way.
  EXPECT_FALSE(fs::exists(root_ + "/absent"));
}

TEST_F(WriteFileTest, SyncedWriteReplacesInOneStep) {
  const WriteFileOptions synced{.mode = 0600, .temp_prefix = "id.tmp-", .sync_file = true, .sync_dir = true};
  std::string path = root_ + "/id.json";
  ASSERT_FALSE(WriteFileAtomic(path, Bytes("one"), synced));
  ASSERT_FALSE(WriteFileAtomic(path, Bytes("two"), synced));
  EXPECT_EQ(Read(path), "two");
  // The second write went through a temporary file too, and neither may remain.
  EXPECT_TRUE(NamesWithPrefix(root_, "id.tmp-").empty());
}

TEST_F(WriteFileTest, ReadFileGivesTheBytesOrNamesThePath) {
  std::string path = root_ + "/bytes";
  std::string big(100000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values, zero and newline included, so stopping
  // at a zero byte or translating line ends would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary) << big;
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, big);

  auto missing = ReadFile(root_ + "/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + root_ + "/absent: no such file or directory");
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));

  auto dir = ReadFile(root_);
  ASSERT_FALSE(dir.ok());
  // A directory can be opened for reading and fails only at the read, so the message says "read"
  // and not "open".
  EXPECT_EQ(dir.error().message(), "read " + root_ + ": is a directory");
}

}  // namespace
}  // namespace kiv
