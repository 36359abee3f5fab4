// The command handlers. Each lives in its own file in this folder.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace kiv::cli {

using Args = std::vector<std::string>;

// pair and cameras hand their error back to the dispatcher.
Error cmdPair(const Args& args);
Error cmdCameras(const Args& args);

// The others end the process themselves on failure; returning means success.
void cmdDiscover(const Args& args);
void cmdStatus(const Args& args);
void cmdFrame(const Args& args);
void cmdStream(const Args& args);
void cmdServe(const Args& args);

}  // namespace kiv::cli
