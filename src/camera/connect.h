// Opens a camera session through a dialler (the mesh node in the program).
#pragma once

#include <memory>
#include <string>

#include "camera/session.h"
#include "common/conn.h"
#include "common/error.h"

namespace kiv::camera {

// A connected session named name to ip:port, dialled through dialer within
// 15 s of its own (not under any caller's scope). Errors come back unchanged
// from ConnectContext.
Result<std::shared_ptr<Camera>> ConnectCamera(Dialer& dialer, const std::string& name, const std::string& ip, int port);

}  // namespace kiv::camera
