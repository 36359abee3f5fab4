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

struct PairingLink {
  std::string redeem_url;         // https://host[:port]/api/pairings/redeem
  std::string camera_details_url;  // https://host[:port]/api/cameras/resolve
  std::string token;             // 22 characters, as in the link
};

// Checks a link: "invalid HTTPS pairing link" or "invalid pairing token".
Result<PairingLink> ParsePairingLink(std::string_view link);

// True for 22 URL-safe base64 characters that decode strictly (spare bits
// zero, no padding) to 16 bytes.
bool ValidPairingToken(std::string_view token);

// The JSON body of a redeem request.
std::string RedeemRequestBody(const std::string& token, bool camera_link);

// Redeems the link's token and gives the credentials the server answered.
// For a camera link the record's CameraEndpoint is the camera-details URL on
// the link's own host, whatever the server said.
Result<PairedNode> RedeemLink(const Scope& scope, const http::Client& client, std::string_view link,
                              bool camera_link);

}  // namespace kiv::pairing
