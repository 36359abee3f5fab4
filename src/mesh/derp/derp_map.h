// The DERP transport's names for the relay map, which is the control
// protocol's own type (mesh/tailcfg/derp_map.h).
#pragma once

#include "mesh/tailcfg/derp_map.h"

namespace kiv::mesh::derp {

using mesh::DerpMap;
using mesh::DerpMapToJson;
using mesh::DerpNode;
using mesh::DerpRegion;
using mesh::ParseDerpMap;
using mesh::ParseDerpMapText;

}  // namespace kiv::mesh::derp
