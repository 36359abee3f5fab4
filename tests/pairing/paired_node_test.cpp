/*
 * Checks the record a machine keeps about its pairing: which values pass as valid, which bytes
 * land in pairing.json, and what reading and replacing that file do when things go wrong. The
 * tests work on a real directory through the save and read calls and compare raw bytes and mode
 * bits, so a change in the encoder cannot hide behind a matching change in the decoder. Errors are
 * compared by code as well as text, because a missing file, a damaged file and a refused overwrite
 * have to stay distinguishable. The last test forks children and kills them in mid-save to check
 * that replacement is atomic.
 */
#include "pairing/paired_node.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "support/child_guard.h"
#include "temp_dir.h"

namespace kiv::pairing {
namespace {

using testing_util::Mode;
using testing_util::NamesWithPrefix;
using testing_util::ReadAll;
using testing_util::TempDir;
using testing_util::WriteAll;

// Positions in the initializer are hostname, login_server, auth_key, camera_id, camera_name,
// camera_access and camera_endpoint, as the JSON in BytesAsWritten shows. The five left empty here
// are the ones the encoder omits.
PairedNode Agent() { return {"agent-1", "https://hs.example.com", "", "", "", "", ""}; }

TEST(Valid, Table) {
  struct Case {
    std::string hostname, login;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"agent-1", "https://hs.example.com", true},
      {"agent-", "https://hs.example.com", true},
      {"agent-1", "HTTPS://hs.example.com:8443/path/", true},
      {"agent-1", "https://hs.example.com/?", true},
      {"agent-1", "https://[fd7a::1]/", true},
      {"agent", "https://hs.example.com", false},
      {"Agent-1", "https://hs.example.com", false},
      {"AGENT-1", "https://hs.example.com", false},
      {" agent-1", "https://hs.example.com", false},
      {"", "https://hs.example.com", false},
      {"agent-1", "http://hs.example.com", false},
      {"agent-1", "https://user@hs.example.com", false},
      {"agent-1", "https://user:pw@hs.example.com", false},
      {"agent-1", "https://hs.example.com/?x=1", false},
      {"agent-1", "https://hs.example.com/#frag", false},
      {"agent-1", "https://", false},
      {"agent-1", "https://:443", false},
      {"agent-1", "hs.example.com", false},
      {"agent-1", "", false},
      {"agent-1", "https://hs example.com", false},
  };
  for (const auto& c : cases) {
    PairedNode n{c.hostname, c.login, "", "", "", "", ""};
    EXPECT_EQ(Valid(n), c.ok) << c.hostname << " " << c.login;
  }
  PairedNode with_everything{"agent-1", "https://hs.example.com", "", "", "", "x", "not a url"};
  EXPECT_TRUE(Valid(with_everything));  // camera fields are not looked at
}

TEST(PairingFile, BytesAsWritten) {
  struct Case {
    PairedNode n;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {Agent(), R"({"hostname":"agent-1","login_server":"https://hs.example.com"})"},
      {PairedNode{}, R"({"hostname":"","login_server":""})"},
      {{"agent-1", "https://hs.example.com", "K", "", "", "", ""},
       R"({"hostname":"agent-1","login_server":"https://hs.example.com","auth_key":"K"})"},
      {{"agent-<1>", "https://hs.example.com/?a&b", "K&", "id\"1\\", "<Cam & \"Co\">", "acc\n", "https://p/x"},
       R"({"hostname":"agent-\u003c1\u003e","login_server":"https://hs.example.com/?a\u0026b","auth_key":"K\u0026",)"
       R"("camera_id":"id\"1\\","camera_name":"\u003cCam \u0026 \"Co\"\u003e","camera_access":"acc\n",)"
       R"("camera_endpoint":"https://p/x"})"},
      {{"agent-1", "https://h", "", "", "Café \u2028", "", ""},
       "{\"hostname\":\"agent-1\",\"login_server\":\"https://h\",\"camera_name\":\"Café \\u2028\"}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // An Error converts to true on failure, so ASSERT_FALSE means the save worked. Saving does not
    // validate: the empty PairedNode is written like any other.
    ASSERT_FALSE(SavePairedNode(dir.path(), true, c.n));
    EXPECT_EQ(ReadAll(dir / "pairing.json"), c.bytes);
    EXPECT_EQ(Mode(dir / "pairing.json"), 0600u);
    // The save goes through a temporary file named .pairing- plus a suffix, which must be gone
    // once it succeeds.
    EXPECT_TRUE(NamesWithPrefix(dir.path(), ".pairing-").empty());
    // Reading refuses records that fail Valid, so the round trip is tried just for valid rows. The
    // empty node and the one with "?a&b" are skipped here.
    if (Valid(c.n)) {
      auto back = ReadPairedNode(dir.path());
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, c.n);
    }
  }
}

TEST(PairingFile, ReadingIsLenientWhereItShouldBe) {
  TempDir dir;
  // Exercises surrounding whitespace, members out of order, an unknown nested member and a null,
  // which reads as an empty string.
  WriteAll(dir / "pairing.json",
           " \n{\"login_server\":\"https://hs.example.com\",\"other\":{\"x\":[1]},\"hostname\":\"agent-1\","
           "\"auth_key\":null,\"camera_id\":\"c\"}\n\t");
  auto n = ReadPairedNode(dir.path());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, (PairedNode{"agent-1", "https://hs.example.com", "", "c", "", "", ""}));
  // Saving again normalizes the file: members return to the encoder's order, and the unknown
  // member and the null are gone.
  ASSERT_FALSE(SavePairedNode(dir.path(), false, *n));
  EXPECT_EQ(ReadAll(dir / "pairing.json"),
            R"({"hostname":"agent-1","login_server":"https://hs.example.com","camera_id":"c"})");
}

TEST(PairingFile, InvalidContent) {
  const std::string good = R"({"hostname":"agent-1","login_server":"https://hs.example.com"})";
  // Unlike a redeem answer, a saved file may have nothing but whitespace after the object, so good
  // + " x" fails. Member names are matched with case, so "HOSTNAME" leaves the hostname empty and
  // the record invalid.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "null",
      "[]",
      "[" + good + "]",
      "\"agent-1\"",
      "42",
      good + " x",
      good + good,
      "{",
      R"({"hostname":1,"login_server":"https://hs.example.com"})",
      R"({"hostname":"agent-1","login_server":"https://hs.example.com","auth_key":true})",
      R"({"hostname":"agent-1","login_server":"https://hs.example.com","camera_name":["x"]})",
      R"({"hostname":"agent-1","login_server":"https://hs.example.com","camera_endpoint":{}})",
      R"({"hostname":"Agent-1","login_server":"https://hs.example.com"})",
      R"({"hostname":"agent","login_server":"https://hs.example.com"})",
      R"({"hostname":"agent-1","login_server":"http://hs.example.com"})",
      R"({"HOSTNAME":"agent-1","login_server":"https://hs.example.com"})",
  };
  for (const auto& content : bad) {
    TempDir dir;
    WriteAll(dir / "pairing.json", content);
    auto n = ReadPairedNode(dir.path());
    ASSERT_FALSE(n.ok()) << content;
    // Bad syntax, a wrong type and a record failing Valid all give this one message, with no
    // detail from the file's contents.
    EXPECT_EQ(n.error().message(), "invalid saved pairing") << content;
    EXPECT_TRUE(n.error().Is(ErrInvalidSavedPairing()));
  }
}

TEST(PairingFile, FileSystemErrorsComeBackUnchanged) {
  TempDir dir;
  auto missing = ReadPairedNode(dir.path());
  ASSERT_FALSE(missing.ok());
  // The system code has to survive, so that a caller can tell "not paired yet" from a damaged
  // file.
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/pairing.json: no such file or directory");

  ::mkdir((dir / "pairing.json").c_str(), 0700);
  // Linux lets a directory be opened for reading and fails the read itself with EISDIR, so this
  // covers an error after a successful open.
  auto is_dir = ReadPairedNode(dir.path());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_TRUE(is_dir.error().Is(std::errc::is_a_directory)) << is_dir.error().message();
}

TEST(SavePairedNode, ExclusiveNeverReplaces) {
  TempDir dir;
  WriteAll(dir / "pairing.json", "old bytes");
  Error e = SavePairedNode(dir.path(), true, Agent());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(std::errc::file_exists)) << e.message();
  EXPECT_NE(e.message().find(dir.path() + "/pairing.json: file exists"), std::string::npos) << e.message();
  // The old content is not even a valid pairing, yet it stays: the refusal depends on the name
  // existing, not on what it holds.
  EXPECT_EQ(ReadAll(dir / "pairing.json"), "old bytes");
  EXPECT_TRUE(NamesWithPrefix(dir.path(), ".pairing-").empty());
}

TEST(SavePairedNode, NonExclusiveReplacesInOneStep) {
  TempDir dir;
  WriteAll(dir / "pairing.json", "old bytes");
  ::chmod((dir / "pairing.json").c_str(), 0644);
  ASSERT_FALSE(SavePairedNode(dir.path(), false, Agent()));
  EXPECT_EQ(ReadAll(dir / "pairing.json"), R"({"hostname":"agent-1","login_server":"https://hs.example.com"})");
  // The 0644 set above must not carry over to the replacement, which may hold an auth key.
  EXPECT_EQ(Mode(dir / "pairing.json"), 0600u);
  EXPECT_TRUE(NamesWithPrefix(dir.path(), ".pairing-").empty());
}

TEST(SavePairedNode, MissingDirectoryFailsWithoutLeavingAnything) {
  TempDir dir;
  Error e = SavePairedNode(dir / "absent", true, Agent());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(std::errc::no_such_file_or_directory));
  // rfind with position 0 is a starts-with test; the random suffix is left open. The path also
  // shows that the temporary file is created beside its target, where a rename stays within one
  // file system.
  EXPECT_EQ(e.message().rfind("open " + dir.path() + "/absent/.pairing-", 0), 0u) << e.message();
}

// Kills a process that keeps saving at random moments: a reader must find
// pairing.json absent, old or new, never anything in between.
TEST(SavePairedNode, CrashAtAnyPointLeavesOldOrNew) {
  // The two records differ in length and content, so a truncated or mixed file can equal neither
  // encoding.
  const PairedNode a{"agent-a", "https://hs.example.com", "key-a", "", "", "", ""};
  const PairedNode b{"agent-b", "https://other.example.com/p", "", "cam", "Name", std::string(43, 'x'), "https://e/x"};
  const std::string bytes_a = *EncodePairedNode(a);
  const std::string bytes_b = *EncodePairedNode(b);
  // The fixed seed repeats the same delays on each run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 rng(12345);
  // Shared by the even rounds, so each save also meets whatever earlier killed children left
  // behind. It starts with a complete file, which is why absence is a failure there.
  TempDir replace_dir;
  ASSERT_FALSE(SavePairedNode(replace_dir.path(), true, a));
  for (int round = 0; round < 150; ++round) {
    bool exclusive = round % 2 == 1;
    TempDir fresh;
    const std::string dir = exclusive ? fresh.path() : replace_dir.path();
    pid_t pid = test::ForkTiedChild();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (exclusive) {
        // Leaving through _exit skips destructors, so the child's copies of the TempDir objects do
        // not delete directories the parent still has to inspect.
        SavePairedNode(dir, true, b);
        ::_exit(0);
      }
      // Begins with b, since i = 0 is even, and then alternates, so successive saves change the
      // content.
      for (int i = 0;; ++i) SavePairedNode(dir, false, i % 2 ? a : b);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    // Reaping the child before looking at the file guarantees that nothing is still writing during
    // the checks.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string path = dir + "/pairing.json";
    // An exclusive save killed early may leave no file, because its directory began empty.
    // Leftover .pairing- files are not checked, as a killed child cannot clean up.
    if (::access(path.c_str(), F_OK) != 0) {
      EXPECT_TRUE(exclusive) << "pairing.json vanished while being replaced";
      continue;
    }
    std::string got = ReadAll(path);
    if (exclusive) {
      EXPECT_EQ(got, bytes_b);
    } else {
      EXPECT_TRUE(got == bytes_a || got == bytes_b) << got;
    }
    // The mode must already be right when the name appears; setting it afterwards would leave a
    // gap that a kill could expose.
    EXPECT_EQ(Mode(path), 0600u);
  }
}

}  // namespace
}  // namespace kiv::pairing
