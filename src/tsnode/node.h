// The small wrapper through which commands start the mesh node, learn its
// IPv4 address and host name, dial cameras through it and leave.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/conn.h"
#include "common/error.h"
#include "common/scope.h"
#include "mesh/node.h"

namespace kiv::tsnode {

// The one word that names the mesh node in every text that mentions it.
inline constexpr std::string_view kComponentWord = "mesh";

struct Config {
  std::string hostname;
  std::string login_server;
  std::string auth_key;
  std::string state_dir;
  bool ephemeral = false;
  std::function<void(const std::string&)> logf;  // empty: discard
};

// A started node. The free functions below also accept an absent node.
class Node : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> Dial(const Scope& scope, std::string_view network, std::string_view address);
  Result<std::unique_ptr<Conn>> DialContext(const Scope& scope, std::string_view network,
                                            std::string_view address) override;
  // The first IPv4 tailnet address, or empty text; asks the node again
  // under a fresh 5-second deadline.
  std::string IPv4() const;
  const std::string& Hostname() const { return cfg_.hostname; }
  Error Close();

 private:
  friend Result<std::unique_ptr<Node>> Start(const Scope& scope, Config cfg);
  Node(std::unique_ptr<mesh::Node> srv, Config cfg) : srv_(std::move(srv)), cfg_(std::move(cfg)) {}
  std::unique_ptr<mesh::Node> srv_;  // set once by Start, only read afterwards
  Config cfg_;
};

// Brings a node up within 60 seconds (and the caller's scope) and logs
// "mesh up: hostname=... ip=... control=...".
Result<std::unique_ptr<Node>> Start(const Scope& scope, Config cfg);

// The same operations on a possibly absent node.
Result<std::unique_ptr<Conn>> Dial(Node* node, const Scope& scope, std::string_view network, std::string_view address);
std::string IPv4(const Node* node);
std::string Hostname(const Node* node);
Error Close(Node* node);

// What every node start for a command gives: the one owner of the node.
// Release closes the node and drops the error of that close; going out of
// scope releases a node not yet released. Moving hands the node on.
class StartedNode {
 public:
  StartedNode() = default;
  explicit StartedNode(std::unique_ptr<Node> node) : node_(std::move(node)) {}
  StartedNode(StartedNode&& other) noexcept = default;
  StartedNode& operator=(StartedNode&& other) noexcept;
  StartedNode(const StartedNode&) = delete;
  StartedNode& operator=(const StartedNode&) = delete;
  ~StartedNode() { Release(); }

  // Closes the node, once; afterwards there is no node.
  void Release();

  // The node; nullptr once released.
  Node* get() const { return node_.get(); }
  Node& operator*() const { return *node_; }
  Node* operator->() const { return node_.get(); }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  std::unique_ptr<Node> node_;
};

// "mesh node not started".
const Error& NotStartedError();

}  // namespace kiv::tsnode
