// Text from peers (cameras, pairing and Headscale servers) on the console.
// A terminal acts on escape sequences and other control characters, so a
// peer could move the cursor, rewrite the screen or the window title, or
// hide part of a line; on a terminal such characters are shown escaped.
// Output that goes to a pipe or a file keeps every byte as it came.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kiv {

// Whether f writes to a terminal.
bool IsTerminal(FILE* f);

// text as it is to be written to f: when f is a terminal, every control
// character but newline and tab escaped as EscapeControls (common/quote.h)
// writes it ("\x1b", "\x00", "\u009b", "\u202e"); otherwise unchanged.
std::string ForConsole(FILE* f, std::string_view text);

// Writes ForConsole(f, text) whole, NUL bytes included, and flushes f; a
// failure reads "write NAME: ..." with the stream's name.
Error PrintPeerText(FILE* f, std::string_view text, std::string_view name = "/dev/stdout");

}  // namespace kiv
