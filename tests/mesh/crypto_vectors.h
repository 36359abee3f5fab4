// Reads tests/mesh/testdata/vectors.txt: one record per line, a kind and then
// name=hex fields.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mesh/crypto/key.h"

namespace kiv::mesh::testing {

struct VectorRecord {
  std::string kind;
  std::map<std::string, std::vector<uint8_t>> fields;

  // Throws std::out_of_range when the field is missing, so a misspelt name can't pass as an empty
  // value.
  const std::vector<uint8_t>& at(const std::string& name) const { return fields.at(name); }
};

// A non-empty KIV_SOURCE_DIR wins over the directory compiled in.
inline std::string TestdataPath(const std::string& name) {
  if (const char* src = std::getenv("KIV_SOURCE_DIR"); src && *src)
    return std::string(src) + "/tests/mesh/testdata/" + name;
  return std::string(KIV_MESH_TESTDATA) + "/" + name;
}

// Returns the records of one kind in file order. An unreadable file gives an empty list, so
// callers should assert the count.
inline std::vector<VectorRecord> LoadVectors(const std::string& kind) {
  std::ifstream in(TestdataPath("vectors.txt"));
  std::vector<VectorRecord> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    VectorRecord rec;
    words >> rec.kind;
    if (rec.kind != kind) continue;
    std::string field;
    while (words >> field) {
      auto eq = field.find('=');
      // Without '=' the position is npos, and npos + 1 wraps to 0, so substr stays valid. Such a
      // field, like one with bad hex, is stored with an empty value.
      std::string hex = field.substr(eq + 1);
      std::vector<uint8_t> bytes(hex.size() / 2);
      if (eq == std::string::npos || !crypto::FromHex(hex, bytes)) bytes.clear();
      rec.fields[field.substr(0, eq)] = std::move(bytes);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace kiv::mesh::testing
