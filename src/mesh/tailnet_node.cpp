#include "mesh/node.h"

namespace kiv::mesh {

namespace {

// Stands in until the data plane, control client and DERP are assembled
// into a joinable node: every start fails with a clear message.
class UnavailableNode final : public Node {
 public:
  Result<NodeStatus> Up(const Scope&) override { return Error::New("joining a tailnet is not implemented yet"); }
  Result<std::unique_ptr<Conn>> Dial(const Scope&, std::string_view, std::string_view) override {
    return Error::New("joining a tailnet is not implemented yet");
  }
  Error Close() override { return Error(); }
};

}  // namespace

std::unique_ptr<Node> NewTailnetNode(NodeOptions) { return std::make_unique<UnavailableNode>(); }

}  // namespace kiv::mesh
