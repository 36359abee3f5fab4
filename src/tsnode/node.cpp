/*
 * Wraps a mesh node so that callers receive it only after it has come up. Start configures the
 * node, waits for it to join and hands it to a Node, which passes on dialling and address queries;
 * StartedNode owns that Node and closes it on release. The free functions answer for a null node
 * with an error, empty text or success.
 */
#include "tsnode/node.h"

#include <arpa/inet.h>

#include <chrono>

#include "common/log.h"

namespace kiv::tsnode {

namespace {

using namespace std::chrono_literals;

// Dotted-decimal only: an IPv4 address written in IPv6 form does not count.
bool IsIPv4Text(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

const Error& NotStartedError() {
  static const Error kSentinel = Error::New(std::string(kComponentWord) + " node not started");
  return kSentinel;
}

Result<std::unique_ptr<Node>> Start(const Scope& scope, Config cfg) {
  mesh::NodeOptions opts;
  opts.hostname = cfg.hostname;
  opts.control_url = cfg.login_server;
  opts.auth_key = cfg.auth_key;
  opts.state_dir = cfg.state_dir;
  opts.ephemeral = cfg.ephemeral;
  if (cfg.logf) {
    opts.logf = cfg.logf;
  } else {
    // Gives the node a function it can call even when the caller supplied none.
    opts.logf = [](const std::string&) {};
  }
  std::unique_ptr<mesh::Node> srv = mesh::NewNode(std::move(opts));

  Scope up_scope = scope.WithTimeout(60s);
  auto status = srv->Up(up_scope);
  if (!status.ok()) {
    (void)srv->Close();
    up_scope.Cancel();
    return Error::Wrap(status.error(), std::string(kComponentWord) + " up");
  }
  std::unique_ptr<Node> node(new Node(std::move(srv), std::move(cfg)));
  // IPv4 runs under its own 5-second limit, not the caller's scope; if it fails, the log shows an
  // empty address and the start still succeeds.
  std::string ip = node->IPv4();
  // Reads the names from the node, because cfg was moved into it above.
  log::Printf("{} up: hostname={} ip={} control={}", kComponentWord, node->cfg_.hostname, ip,
              node->cfg_.login_server);
  up_scope.Cancel();
  return node;
}

Result<std::unique_ptr<Conn>> Node::Dial(const Scope& scope, std::string_view network, std::string_view address) {
  if (!srv_) return NotStartedError();
  return srv_->Dial(scope, network, address);
}

Result<std::unique_ptr<Conn>> Node::DialContext(const Scope& scope, std::string_view network,
                                                std::string_view address) {
  return Dial(scope, network, address);
}

std::string Node::IPv4() const {
  if (!srv_) return "";
  Scope scope = Scope::Background().WithTimeout(5s);
  auto status = srv_->Up(scope);
  scope.Cancel();
  if (!status.ok()) return "";
  for (const auto& a : status->addresses) {
    if (IsIPv4Text(a)) return a;
  }
  return "";
}

Error Node::Close() {
  if (!srv_) return Error();
  return srv_->Close();
}

Result<std::unique_ptr<Conn>> Dial(Node* node, const Scope& scope, std::string_view network, std::string_view address) {
  if (!node) return NotStartedError();
  return node->Dial(scope, network, address);
}

std::string IPv4(const Node* node) { return node ? node->IPv4() : ""; }

std::string Hostname(const Node* node) { return node ? node->Hostname() : ""; }

Error Close(Node* node) { return node ? node->Close() : Error(); }

StartedNode& StartedNode::operator=(StartedNode&& other) noexcept {
  if (this != &other) {
    // Closes the node held so far; plain pointer assignment would destroy it without calling
    // Close.
    Release();
    node_ = std::move(other.node_);
  }
  return *this;
}

void StartedNode::Release() {
  // node_ is emptied before the close, so a second Release, the destructor's included, finds
  // nothing to do.
  std::unique_ptr<Node> node = std::move(node_);
  if (node) (void)node->Close();
}

}  // namespace kiv::tsnode
