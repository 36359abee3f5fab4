// Switching an HTTP/1.1 connection to another protocol: the client asks with
// an "Upgrade" header, the server answers "101 Switching Protocols", and the
// bytes after the two heads belong to the new protocol (ReadHead hands the
// ones it read too far back as leftover).
#pragma once

#include <string>
#include <string_view>

#include "mesh/http1/head.h"

namespace kiv::mesh::http1 {

// Whether the "Upgrade" header of a head names protocol, without ASCII case:
// the protocol a request asks for, or the one a 101 response switched to.
bool UpgradeIs(const Head& head, std::string_view protocol);

// Whether a response switched protocols.
inline bool Switched(const Head& response) { return response.status == 101; }

// "HTTP/1.1 101 Switching Protocols", the headers in the order given, and
// the blank line.
std::string SwitchingProtocols(const Headers& headers);

}  // namespace kiv::mesh::http1
