// The Headscale registry client: lists the tailnet's nodes through the
// Headscale REST API and keeps the online cameras. Needs no mesh node.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json_read.h"

namespace kiv::discovery {

struct CameraInfo {
  std::string Name;  // "name"
  std::string IP;    // "ip"

  bool operator==(const CameraInfo&) const = default;
};

json::Value toJSON(const CameraInfo& c);

struct headscaleNode {
  std::string GivenName;
  bool Online = false;
  std::vector<std::string> IPAddresses;
};

struct headscaleListResponse {
  std::vector<headscaleNode> Machines;
  std::vector<headscaleNode> Nodes;
};

// Reads a list reply: keys matched with case ignored, other keys ignored,
// only the first JSON value of the body looked at.
Result<headscaleListResponse> decodeListResponse(std::string_view body);

class Registry {
 public:
  std::string HeadscaleURL;  // without trailing "/"
  std::string APIKey;

  // The online cameras, in the server's order.
  Result<std::vector<CameraInfo>> DiscoverCameras() const;

  // "/api/v1/machine", falling back to "/api/v1/node" on any failure.
  Result<std::vector<headscaleNode>> listMachines() const;
  Result<std::vector<headscaleNode>> fetchNodes(std::string_view path) const;

 private:
  friend Registry NewRegistry(std::string url, std::string apiKey);
  std::shared_ptr<const http::Client> client;
};

// Drops every trailing "/" from url; each request ends within 10 seconds.
Registry NewRegistry(std::string url, std::string apiKey);

}  // namespace kiv::discovery
