/*
 * Checks how a node's keys and registration survive on disk, and how keys are written as text. The
 * disk tests share a fixture that gives each one a fresh temporary root and the path of a state
 * directory inside it. They load an identity from that path, in one case save it and load it
 * again, and look at modes, leftover files and fields; two of them put something unusable there
 * first and expect an error. The key text test touches no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mesh/tailcfg/key_text.h"
#include "mesh/state/node_identity.h"

namespace kiv::mesh {
namespace {

namespace fs = std::filesystem;

class IdentityDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the parent exists so far. The directory itself is left to the code under test, so that
    // the mode checked later is the one it sets and not the one mkdtemp gave the root.
    dir_ = root_ + "/state";
  }
  void TearDown() override { fs::remove_all(root_); }
  // The mask drops the file type but keeps setuid, setgid and sticky along with the permissions,
  // so a comparison with 0700 fails on any extra bit.
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string root_, dir_;
};

TEST_F(IdentityDir, FreshIdentityCreatesOwnerOnlyDirectoryAndDistinctKeys) {
  auto id = LoadOrCreateNodeIdentity(dir_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_FALSE(id->registered);
  EXPECT_FALSE(id->machine_key.IsZero());
  EXPECT_FALSE(id->node_key == id->machine_key);
  // Keys are stored clamped, as Tailscale stores them.
  EXPECT_EQ(id->node_key.data()[0] & 7, 0);
  // The top two bits must be 01: a last byte of 0xff is clamped to 0x7f, and 0x7f & 0xc0 is 0x40.
  EXPECT_EQ(id->node_key.data()[31] & 0xc0, 0x40);
  // Loading does not write: a crash before registration leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir_ + "/" + kNodeIdentityFile));
}

TEST_F(IdentityDir, SavedIdentityRoundTripsWithOwnerOnlyFileAndNoTemporaries) {
  auto id = LoadOrCreateNodeIdentity(dir_);
  ASSERT_TRUE(id);
  id->registered = true;
  id->ephemeral = true;
  id->control_url = "http://127.0.0.1:8080";
  id->node_id = 7;
  id->old_node_key = NewPrivateKey();
  ASSERT_FALSE(SaveNodeIdentity(dir_, *id));
  ASSERT_FALSE(SaveNodeIdentity(dir_, *id));  // replacing works too
  EXPECT_EQ(Mode(dir_ + "/" + kNodeIdentityFile), 0600u);
  // The count is needed beside the name check: the loop alone would also pass on an empty
  // directory.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_EQ(e.path().filename(), kNodeIdentityFile);
  }
  EXPECT_EQ(files, 1);

  auto back = LoadOrCreateNodeIdentity(dir_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->machine_key == id->machine_key);
  EXPECT_TRUE(back->node_key == id->node_key);
  ASSERT_TRUE(back->old_node_key);
  EXPECT_TRUE(*back->old_node_key == *id->old_node_key);
  EXPECT_TRUE(back->registered);
  EXPECT_TRUE(back->ephemeral);
  EXPECT_EQ(back->control_url, "http://127.0.0.1:8080");
  EXPECT_EQ(back->node_id, 7);
}

TEST_F(IdentityDir, DamagedFileIsAnErrorNotAFreshIdentity) {
  // Silently making new keys would orphan the node's registration.
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"not json", "{{{"},
      {"bad machine key", R"({"machine_key":"privkey:zz","node_key":"privkey:00"})"},
      {"missing node key", R"({"machine_key":"privkey:0000000000000000000000000000000000000000000000000000000000000000"})"},
  };
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    // The stream is a temporary, so the text is flushed and the file closed before the load;
    // opening it truncates what the previous case wrote.
    std::ofstream(dir_ + "/" + kNodeIdentityFile) << c.text;
    auto id = LoadOrCreateNodeIdentity(dir_);
    EXPECT_FALSE(id) << c.name;
  }
}

TEST_F(IdentityDir, StateDirectoryThatIsAFileIsRefused) {
  std::ofstream(dir_) << "x";
  EXPECT_FALSE(LoadOrCreateNodeIdentity(dir_));
}

TEST(KeyText, FormatsAndParsesWithPrefix) {
  crypto::PublicKey zero;
  EXPECT_EQ(KeyText(kNodePublicPrefix, zero), "nodekey:" + std::string(64, '0'));
  auto priv = NewPrivateKey();
  auto pub = PublicFromPrivate(priv);
  auto text = KeyText(kDiscoPublicPrefix, pub);
  auto parsed = ParseKeyText(kDiscoPublicPrefix, text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, pub);
  std::string upper = text;
  // Starts after the prefix, which keeps its case: only the digits may come in either case here.
  for (size_t i = kDiscoPublicPrefix.size(); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(ParseKeyText(kDiscoPublicPrefix, upper));
  EXPECT_FALSE(ParseKeyText(kNodePublicPrefix, text));                // wrong prefix
  EXPECT_FALSE(ParseKeyText(kDiscoPublicPrefix, text.substr(0, 70)));  // short
  auto ptext = PrivateKeyText(priv);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ptext.rfind("privkey:", 0), 0u);
  auto pparsed = ParsePrivateKeyText(ptext);
  ASSERT_TRUE(pparsed);
  EXPECT_TRUE(*pparsed == priv);
}

}  // namespace
}  // namespace kiv::mesh
