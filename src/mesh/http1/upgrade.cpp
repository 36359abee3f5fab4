/*
 * Matches a head's "Upgrade" value as a whole against a protocol name and formats the 101 head
 * that accepts it.
 */
#include "mesh/http1/upgrade.h"

#include "common/equal_fold.h"

namespace kiv::mesh::http1 {

bool UpgradeIs(const Head& head, std::string_view protocol) {
  return EqualFoldASCII(head.Get("Upgrade"), protocol);
}

std::string SwitchingProtocols(const Headers& headers) {
  return FormatResponseHead(101, "Switching Protocols", headers);
}

}  // namespace kiv::mesh::http1
