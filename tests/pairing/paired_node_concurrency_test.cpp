#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pairing/paired_node.h"
#include "temp_dir.h"

namespace kiv::pairing {
namespace {

// Two exclusive saves into one directory at once: the file system picks
// exactly one winner, the other sees "file exists", and no temporary file
// is left.
TEST(SavePairedNodeConcurrency, ExactlyOneExclusiveSaveWins) {
  const PairedNode a{"agent-a", "https://hs.example.com", "ka", "", "", "", ""};
  const PairedNode b{"agent-b", "https://hs.example.com", "kb", "", "", "", ""};
  for (int round = 0; round < 100; ++round) {
    testing_util::TempDir dir;
    std::atomic<int> ready{0};
    Error ea, eb;
    auto run = [&](const PairedNode& n, Error* out) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      *out = SavePairedNode(dir.path(), true, n);
    };
    std::thread ta(run, std::cref(a), &ea);
    std::thread tb(run, std::cref(b), &eb);
    ta.join();
    tb.join();
    ASSERT_NE(static_cast<bool>(ea), static_cast<bool>(eb)) << ea.message() << " / " << eb.message();
    const Error& loser = ea ? ea : eb;
    EXPECT_TRUE(loser.Is(std::errc::file_exists)) << loser.message();
    auto saved = ReadPairedNode(dir.path());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, ea ? b : a);
    EXPECT_TRUE(testing_util::NamesWithPrefix(dir.path(), ".pairing-").empty());
  }
}

}  // namespace
}  // namespace kiv::pairing
