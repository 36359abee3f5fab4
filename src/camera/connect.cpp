/*
 * Builds a session and connects it, handing it out only on success.
 */
#include "camera/connect.h"

#include <chrono>

namespace kiv::camera {

Result<std::shared_ptr<Camera>> ConnectCamera(Dialer& dialer, const std::string& name, const std::string& ip,
                                              int port) {
  auto cam = Camera::New(name, ip, port);
  cam->SetDialer(&dialer);
  Scope scope = Scope::Background().WithTimeout(std::chrono::seconds(15));
  Error err = cam->ConnectContext(scope);
  // Comes before the error check, so success and failure both end the scope.
  scope.Cancel();
  if (err) return err;
  return cam;
}

}  // namespace kiv::camera
