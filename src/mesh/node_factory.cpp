/*
 * Builds nodes through a replaceable factory, falling back to the real node when none is set.
 */
#include "mesh/node.h"

#include <mutex>

namespace kiv::mesh {

std::unique_ptr<Node> NewTailnetNode(NodeOptions options);  // the real node

namespace {
std::mutex g_mu;  // guards g_factory
NodeFactory g_factory;
}  // namespace

void SetNodeFactoryForTest(NodeFactory factory) {
  std::lock_guard lock(g_mu);
  g_factory = std::move(factory);
}

std::unique_ptr<Node> NewNode(NodeOptions options) {
  NodeFactory factory;
  {
    std::lock_guard lock(g_mu);
    // Copied so that the factory runs without g_mu held and may itself call SetNodeFactoryForTest.
    factory = g_factory;
  }
  if (factory) return factory(std::move(options));
  return NewTailnetNode(std::move(options));
}

}  // namespace kiv::mesh
