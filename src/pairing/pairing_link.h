// Pairing links ("https://HOST[:PORT]/#pair=TOKEN") and their redemption
// with the pairing server the link names.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/scope.h"
#include "pairing/paired_node.h"

namespace kiv::pairing {

inline constexpr size_t kRedeemBodyLimit = 8192;

struct pairingLink {
  std::string redeemURL;         // https://host[:port]/api/pairings/redeem
  std::string cameraDetailsURL;  // https://host[:port]/api/cameras/resolve
  std::string token;             // 22 characters, as in the link
};

// Checks a link: "invalid HTTPS pairing link" or "invalid pairing token".
Result<pairingLink> parsePairingLink(std::string_view link);

// True for 22 URL-safe base64 characters that decode strictly (spare bits
// zero, no padding) to 16 bytes.
bool validPairingToken(std::string_view token);

// The JSON body of a redeem request.
std::string redeemRequestBody(const std::string& token, bool cameraLink);

// Redeems the link's token and gives the credentials the server answered.
// For a camera link the record's CameraEndpoint is the camera-details URL on
// the link's own host, whatever the server said.
Result<pairedNode> redeemLink(const Scope& scope, const http::Client& client, std::string_view link,
                              bool cameraLink);

}  // namespace kiv::pairing
