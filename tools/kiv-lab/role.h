// kiv-lab is one program with several roles (camera, pairing, headscale,
// up, ...). Each role lives in its own file and registers itself here.
#pragma once

#include <string>
#include <vector>

namespace kivlab {

struct Role {
  const char* name;
  const char* summary;  // one line for the role list
  int (*run)(const std::vector<std::string>& args);
};

// Called from a static initialiser in each role's file:
//   const bool kRegistered = kivlab::RegisterRole({"camera", "...", RunCamera});
bool RegisterRole(Role role);
const std::vector<Role>& Roles();

}  // namespace kivlab
