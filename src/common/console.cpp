/*
 * Escapes peer text for terminals only, then writes and flushes it.
 */
#include "common/console.h"

#include <unistd.h>

#include <cerrno>

#include "common/quote.h"

namespace kiv {

bool IsTerminal(FILE* f) {
  // A null stream counts as no terminal.
  const int fd = f ? ::fileno(f) : -1;
  return fd >= 0 && ::isatty(fd) == 1;
}

std::string ForConsole(FILE* f, std::string_view text) {
  if (!IsTerminal(f)) return std::string(text);
  return EscapeControls(text, "\n\t");
}

Error PrintPeerText(FILE* f, std::string_view text, std::string_view name) {
  const std::string out = ForConsole(f, text);
  // Checking the flush too catches errors that buffering would otherwise hide.
  if (std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fflush(f) != 0) {
    return Error::FromErrno(errno, "write " + std::string(name));
  }
  return Error();
}

}  // namespace kiv
