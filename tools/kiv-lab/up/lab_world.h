// A whole tailnet on loopback: the test CA, a DERP relay, the control
// server, the Headscale REST stand-in over the control server's node list,
// and simulated cameras that are tailnet nodes of their own listening on the
// camera port (each runs a camera simulator behind it, or forwards to a TCP
// address given by the user), and the pairing server whose links redeem to
// credentials for this tailnet.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace kivlab {

struct LabWorldOptions {
  std::string dir;  // the lab's files: CA certificate, node state, lab.json
  int cameras = 3;
  // Forward these camera nodes' connections to existing TCP addresses
  // instead of running simulators (one camera node per address).
  std::vector<std::string> forward;
  int camera_port = 8080;  // the port camera nodes listen on inside the tailnet
  int frame_width = 640;
  int frame_height = 360;
  int fps = 5;
  std::string api_key;  // empty: a fresh random one
  bool verbose = false;
};

struct LabCameraInfo {
  std::string id;  // the camera's identifier at the pairing server
  std::string name;
  std::string ip;         // tailnet IPv4
  std::string simulator;  // loopback address of its simulator, or the forward target
  std::string link;       // a fresh camera connection link (single use)
};

class LabWorld {
 public:
  static kiv::Result<std::unique_ptr<LabWorld>> Start(LabWorldOptions options);
  ~LabWorld();
  void Stop();

  const std::string& LoginServer() const { return login_server_; }
  const std::string& AuthKey() const { return auth_key_; }
  const std::string& ApiKey() const { return api_key_; }
  const std::string& HeadscaleURL() const { return headscale_url_; }
  const std::string& CaFile() const { return ca_file_; }
  const std::vector<LabCameraInfo>& Cameras() const { return cameras_; }
  // The pairing server (https, lab CA). Its links are single use; more come
  // from GET <PairingURL>/lab/links?kind=agent or ?kind=camera&camera=<id>.
  const std::string& PairingURL() const { return pairing_url_; }
  const std::string& AgentLink() const { return agent_link_; }
  // Everything a test needs, as JSON.
  std::string Describe() const;

  // Fault hooks for tests: the control server goes away for good (nodes keep
  // the network map they have), or the DERP relay restarts on its port with
  // its key, dropping every client connection.
  void StopControl();
  kiv::Error RestartDerp();

  struct Impl;

 private:
  LabWorld();
  std::unique_ptr<Impl> impl_;
  std::string login_server_, auth_key_, api_key_, headscale_url_, ca_file_, pairing_url_, agent_link_;
  std::vector<LabCameraInfo> cameras_;
};

}  // namespace kivlab
