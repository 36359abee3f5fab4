// The command handlers. Each lives in its own file in this folder.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace kiv::cli {

using Args = std::vector<std::string>;

// pair and cameras hand their error back to the dispatcher.
Error CmdPair(const Args& args);
Error CmdCameras(const Args& args);

// The others end the process themselves on failure; returning means success.
void CmdDiscover(const Args& args);
void CmdStatus(const Args& args);
void CmdFrame(const Args& args);
void CmdStream(const Args& args);
void CmdServe(const Args& args);

}  // namespace kiv::cli
