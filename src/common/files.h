// Reading and writing whole files: output files (frames, captures) as a user
// expects them to land, and the program's own state files, each replaced in
// one step so that a reader sees the old file or the new one, never a part.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kiv {

// Which names the errors of WriteFileAtomic carry.
enum class WriteErrorNames {
  // The target's, as if it were written in place: "open PATH", "write PATH",
  // "close PATH"; a failed rename reads "open PATH" too.
  kTarget,
  // Each step's own, with the temporary file: "open TEMP", "write TEMP",
  // "sync TEMP", "close TEMP", "link TEMP PATH", "rename TEMP PATH". When both
  // the write and the close fail, one error carries both messages on
  // separate lines, the write's first.
  kSteps,
};

// How WriteFileAtomic lays a file down. The defaults are those of an output
// file without parent creation.
struct WriteFileOptions {
  // Permission bits of a new file, narrowed by the umask unless exact_mode.
  unsigned mode = 0644;
  // The new file gets exactly mode, whatever the umask.
  bool exact_mode = false;
  // A file that is replaced keeps its permission bits (set-id and sticky
  // bits are not carried over).
  bool keep_mode = false;
  // Missing parent directories are created with these bits; 0 leaves them
  // alone, and a missing parent fails the open.
  unsigned parent_mode = 0;
  // The temporary file lies in the target's directory and is named by this
  // prefix and a random suffix; empty gives "." + the target's base name +
  // ".tmp-".
  std::string temp_prefix = {};
  // The bytes reach the disk before the file takes its name.
  bool sync_file = false;
  // The directory is synced after the file took its name, so the name
  // survives a power cut too; a failure of that sync is not reported.
  bool sync_dir = false;
  // The file is only created: it takes its name as a second hard link, which
  // fails with the file system's "file exists" when the name is taken, and
  // an existing file stays untouched.
  bool exclusive = false;
  WriteErrorNames errors = WriteErrorNames::kTarget;
};

// Writes data to path through a temporary file in the same directory that
// takes the final name only once it is whole: a full disk or a crash never
// leaves a cut file behind or destroys the file that was there before, and
// no failure leaves the temporary file behind. Errors keep the system error
// reachable.
Error WriteFileAtomic(std::string_view path, std::span<const uint8_t> data, const WriteFileOptions& options);

// Writes an output file: missing parent directories are created with 0755
// and a new file with 0644; a file that is replaced keeps its permission
// bits. Errors read like "open PATH: permission denied" or "mkdir PATH: not a
// directory".
Error WriteFile(std::string_view path, std::span<const uint8_t> data);

// The whole file; errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);

// Creates dir and its missing parents with the given permission; an
// existing directory is fine.
Error MkdirAll(std::string_view dir, unsigned mode);

}  // namespace kiv
