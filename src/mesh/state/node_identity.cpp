/*
 * Loads and saves a node's keys and registration state as one JSON object in a state directory.
 * Both directions make sure of the directory first and use the same field names, so a field added
 * to one must be added to the other. Loading generates keys when the file does not exist but does
 * not store them; the caller has to save the result to keep the same identity on the next start.
 */
#include "mesh/state/node_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/files.h"
#include "mesh/tailcfg/key_text.h"

namespace kiv::mesh {
namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Tries mkdir first and examines the path only on EEXIST, so a directory that is already there is
// accepted with its mode unchanged. Parents are not created: a missing one is returned as an
// error.
Error EnsureDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return Error::FromErrno(errno, "create state directory " + dir);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "stat state directory " + dir);
  if (!S_ISDIR(st.st_mode)) return Error::New("state directory " + dir + " is not a directory");
  return {};
}

}  // namespace

Result<NodeIdentity> LoadOrCreateNodeIdentity(const std::string& dir) {
  if (Error err = EnsureDir(dir)) return err;
  const std::string path = JoinPath(dir, kNodeIdentityFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing file means a new identity. Any other failure, such as denied permission, is
    // returned, so that existing keys are not mistaken for absent ones and replaced by a later
    // save.
    if (errno != ENOENT) return Error::FromErrno(errno, "open " + path);
    NodeIdentity fresh;
    fresh.machine_key = NewPrivateKey();
    fresh.node_key = NewPrivateKey();
    return fresh;
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error::New("read " + path + ": not a JSON object");

  // A missing field and one of the wrong type both read as an empty string.
  auto str = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  NodeIdentity id;
  auto machine = ParsePrivateKeyText(str("machine_key"));
  if (!machine) return Error::Wrap(machine.error(), "read " + path + ": machine_key");
  auto node = ParsePrivateKeyText(str("node_key"));
  if (!node) return Error::Wrap(node.error(), "read " + path + ": node_key");
  id.machine_key = *machine;
  id.node_key = *node;
  // Absent outside a rotation, so empty is accepted here; text that is present but does not parse
  // still fails the load.
  if (std::string old = str("old_node_key"); !old.empty()) {
    auto parsed = ParsePrivateKeyText(old);
    if (!parsed) return Error::Wrap(parsed.error(), "read " + path + ": old_node_key");
    id.old_node_key = *parsed;
  }
  id.control_url = str("control_url");
  id.registered = doc.value("registered", false);
  id.ephemeral = doc.value("ephemeral", false);
  if (auto it = doc.find("node_id"); it != doc.end() && it->is_number_integer()) id.node_id = it->get<int64_t>();
  return id;
}

Error SaveNodeIdentity(const std::string& dir, const NodeIdentity& identity) {
  if (Error err = EnsureDir(dir)) return err;
  nlohmann::json doc = {
      {"machine_key", PrivateKeyText(identity.machine_key)},
      {"node_key", PrivateKeyText(identity.node_key)},
      {"control_url", identity.control_url},
      {"registered", identity.registered},
      {"ephemeral", identity.ephemeral},
      {"node_id", identity.node_id},
  };
  if (identity.old_node_key) doc["old_node_key"] = PrivateKeyText(*identity.old_node_key);
  std::string data = doc.dump() + "\n";

  const WriteFileOptions options{
      .mode = 0600,
      .exact_mode = true,
      .temp_prefix = std::string(kNodeIdentityFile) + ".tmp-",
      .sync_file = true,
      .sync_dir = true,
      .errors = WriteErrorNames::kSteps,
  };
  Error err = WriteFileAtomic(JoinPath(dir, kNodeIdentityFile),
                              {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, options);
  // The text contains private keys. It is wiped after the write, which reads from this buffer, and
  // before the error check, so that both outcomes clear it.
  crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
  if (err) return Error::Wrap(err, "save node identity");
  return {};
}

}  // namespace kiv::mesh
