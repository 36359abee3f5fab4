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
  std::string name;  // "name"
  std::string ip;    // "ip"

  bool operator==(const CameraInfo&) const = default;
};

json::Value ToJson(const CameraInfo& c);

struct HeadscaleNode {
  std::string given_name;
  bool online = false;
  std::vector<std::string> ip_addresses;
};

struct HeadscaleListResponse {
  std::vector<HeadscaleNode> machines;
  std::vector<HeadscaleNode> nodes;
};

// Reads a list reply: keys matched with case ignored, other keys ignored,
// only the first JSON value of the body looked at.
Result<HeadscaleListResponse> DecodeListResponse(std::string_view body);

class Registry {
 public:
  std::string headscale_url;  // without trailing "/"
  std::string api_key;

  // The online cameras, in the server's order.
  Result<std::vector<CameraInfo>> DiscoverCameras() const;

  // "/api/v1/machine", falling back to "/api/v1/node" on any failure.
  Result<std::vector<HeadscaleNode>> ListMachines() const;
  Result<std::vector<HeadscaleNode>> FetchNodes(std::string_view path) const;

 private:
  friend Registry NewRegistry(std::string url, std::string api_key);
  std::shared_ptr<const http::Client> client_;
};

// Drops every trailing "/" from url; each request ends within 10 seconds.
Registry NewRegistry(std::string url, std::string api_key);

}  // namespace kiv::discovery
