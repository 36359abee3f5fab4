// The Headscale registry client plugs into the bridge's camera list.
#include <gtest/gtest.h>

#include "discovery/registry.h"
#include "webui/camera_lister.h"

namespace kiv::webui {
namespace {

TEST(RegistryLister, PassesTheRegistryErrorOn) {
  // Nothing listens on port 1 of loopback: the registry fails at once.
  discovery::Registry registry = discovery::NewRegistry("http://127.0.0.1:1///", "test-key");
  RegistryLister<discovery::Registry> lister(registry);
  CameraLister& source = lister;
  auto found = source.DiscoverCameras();
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message().find("headscale request"), std::string::npos) << found.error().message();
}

}  // namespace
}  // namespace kiv::webui
