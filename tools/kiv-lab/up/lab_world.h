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

  // Relay regions. One: the lab's single region 900. More: regions 1..N,
  // each its own relay, camera i homed in region 1 + i mod N (skipping a
  // refusing region).
  int regions = 1;
  std::vector<int> region_latency_ms;  // per region, emulated inside its relay
  std::vector<double> region_loss;     // per region, 0..1
  int refuse_region = 0;               // a region whose relay refuses every connection
  // Region 999 served at /derp on the control server's own HTTPS listener,
  // as Headscale's embedded DERP is (with a STUN port of its own).
  bool embedded_region = false;
  // Control server semantics (see ControlServerConfig).
  int online_window_ms = 0;
  int update_delay_ms = 0;
  // Camera nodes close idle non-home relay connections after this long.
  int derp_idle_ms = 60000;
};

struct LabCameraInfo {
  std::string id;  // the camera's identifier at the pairing server
  std::string name;
  std::string ip;         // tailnet IPv4
  std::string simulator;  // loopback address of its simulator, or the forward target
  std::string link;       // a fresh camera connection link (single use)
  int home_region = 0;    // the relay region its node is homed in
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
  // A certificate from the lab CA for localhost, 127.0.0.1 and ::1 and its
  // key (mode 0600), for more local servers of a test.
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }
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
  // Adds a relay region to the map the control server pushes, and moves the
  // last camera there (its node rejoins homed in the new region, keeping its
  // address). Returns the new region's ID.
  kiv::Result<int> AddRegionAndMoveCamera();
  // The last camera's node leaves without a word: it stays in the network
  // map, and packets sent to it go unanswered. Its simulator keeps running.
  void SilenceLastCamera();

  struct Impl;

 private:
  LabWorld();
  std::unique_ptr<Impl> impl_;
  std::string login_server_, auth_key_, api_key_, headscale_url_, ca_file_, cert_file_, key_file_, pairing_url_,
      agent_link_;
  std::vector<LabCameraInfo> cameras_;
};

}  // namespace kivlab
