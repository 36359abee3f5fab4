// A stand-in for the Headscale REST API's node listing: GET /api/v1/machine
// (releases up to 0.22) or GET /api/v1/node (0.23 and later), with the
// bearer API key check and reply shapes of those releases.
#pragma once

#include <functional>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kivlab {

struct HeadscaleNode {
  std::string name;        // the host name the node reported
  std::string given_name;  // its DNS label
  bool online = false;
  std::vector<std::string> ip_addresses;
};

struct HeadscaleConfig {
  std::string api_key;
  bool machine_api = false;   // true: /api/v1/machine with "machines"
  int bad_key_status = 401;   // 500 before release 0.27
  std::vector<HeadscaleNode> nodes;
  // When set, asked on every request instead of `nodes` (a live tailnet).
  std::function<std::vector<HeadscaleNode>()> node_source;
};

// Reads nodes from JSON: an array of objects with "name", "givenName",
// "online" and "ipAddresses". False with *why on a bad text.
bool ParseHeadscaleNodes(const std::string& text, std::vector<HeadscaleNode>* out, std::string* why);

class HeadscaleServer {
 public:
  explicit HeadscaleServer(HeadscaleConfig cfg);
  ~HeadscaleServer();
  HeadscaleServer(const HeadscaleServer&) = delete;
  HeadscaleServer& operator=(const HeadscaleServer&) = delete;

  bool Start(const std::string& host, int port, std::string* why);
  void Stop();
  int port() const { return port_; }
  std::string BaseUrl() const;

  // Request paths in arrival order, for tests.
  std::vector<std::string> Paths() const;

 private:
  void Route();

  mutable std::mutex mu_;  // guards paths_
  std::vector<std::string> paths_;
  HeadscaleConfig cfg_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;
};

}  // namespace kivlab
