/*
 * Finds the role named by the first argument and runs it with the remaining ones. Roles add
 * themselves to a shared registry during static initialization, so main only looks them up, and it
 * lists them when no role or an unknown one is given.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "role.h"

namespace kivlab {

namespace {
std::vector<Role>& Registry() {
  // A function-local static is built on first use, so registrations from other source files work
  // in whatever order their initializers run.
  static std::vector<Role> roles;
  return roles;
}
}  // namespace

bool RegisterRole(Role role) {
  Registry().push_back(role);
  return true;
}

const std::vector<Role>& Roles() {
  auto& roles = Registry();
  // Registration order is unspecified, so sorting by name keeps the listing stable.
  std::sort(roles.begin(), roles.end(), [](const Role& a, const Role& b) { return std::strcmp(a.name, b.name) < 0; });
  return roles;
}

}  // namespace kivlab

static void PrintUsage(FILE* out) {
  std::fprintf(out,
               "kiv-lab - a test world for kiv-client on this machine\n\n"
               "Usage:\n  kiv-lab <role> [options]   (kiv-lab <role> --help for a role's options)\n\nRoles:\n");
  for (const auto& r : kivlab::Roles()) std::fprintf(out, "  %-12s %s\n", r.name, r.summary);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    PrintUsage(stdout);
    return 0;
  }
  for (const auto& r : kivlab::Roles()) {
    if (name == r.name) return r.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "kiv-lab: unknown role %s\n\n", name.c_str());
  PrintUsage(stderr);
  return 2;
}
