#include "common/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kiv {
namespace {

using namespace std::literals;

const std::string kPeerText =
    "cam\x1b]0;pwned\x07\0x\r\xc2\x9bok\n\tK\xc3\xbc"
    "che\n"s;

// Reads from fd until it has given `want` bytes or nothing more comes for
// ten seconds. A pty hands the master what the slave wrote in pieces, as the
// kernel's line discipline gets round to it, so one read may return a part.
std::string ReadBytes(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Console, ATerminalGetsControlCharactersEscaped) {
  int master = -1, slave = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  FILE* f = ::fdopen(slave, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(IsTerminal(f));
  const std::string want =
      "cam\\x1b]0;pwned\\a\\x00x\\r\\u009bok\n\tK\xc3\xbc"
      "che\n";
  EXPECT_EQ(ForConsole(f, kPeerText), want);
  ASSERT_FALSE(PrintPeerText(f, kPeerText));
  EXPECT_EQ(ReadBytes(master, want.size()), want);
  std::fclose(f);
  ::close(master);
}

TEST(Console, APipeGetsEveryByteAsItCame) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  FILE* f = ::fdopen(p[1], "w");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(IsTerminal(f));
  EXPECT_EQ(ForConsole(f, kPeerText), kPeerText);
  ASSERT_FALSE(PrintPeerText(f, kPeerText));
  std::fclose(f);
  EXPECT_EQ(ReadBytes(p[0], kPeerText.size()), kPeerText);
  ::close(p[0]);
}

TEST(Console, AFailedWriteIsReported) {
  FILE* f = std::fopen("/dev/full", "w");
  if (!f) GTEST_SKIP() << "no /dev/full";
  Error e = PrintPeerText(f, "text", "/dev/full");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "write /dev/full: no space left on device");
  std::fclose(f);
}

}  // namespace
}  // namespace kiv
