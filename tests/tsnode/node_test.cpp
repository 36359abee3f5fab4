/*
 * Checks how a mesh node is started, used and closed, with a fake node in place of a real network.
 * The fixture installs a factory, so the node that Start brings up is a fake whose Up result the
 * test supplies. What happened is then read back from three fixture members: the captured log
 * text, the options the factory received and a count of Close calls. The log sink and the factory
 * are global hooks that point into the fixture, so they are removed after each test.
 */
#include "tsnode/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/log.h"

namespace kiv::tsnode {
namespace {

using namespace std::chrono_literals;

// A mesh node whose behaviour each test sets.
struct FakeMeshNode : mesh::Node {
  // Must be set before Up runs: calling an empty std::function throws.
  std::function<Result<mesh::NodeStatus>(const Scope&)> up;
  // Points to a counter outside the node, so the count can still be read after the node is
  // destroyed.
  std::atomic<int>* closes;
  explicit FakeMeshNode(std::atomic<int>* c) : closes(c) {}
  Result<mesh::NodeStatus> Up(const Scope& s) override { return up(s); }
  // Returns the address in an error, so a test can see what reached the node without a connection.
  Result<std::unique_ptr<Conn>> Dial(const Scope&, std::string_view, std::string_view address) override {
    return Error::New("dialled " + std::string(address));
  }
  Error Close() override {
    ++*closes;
    return Error::New("close error");
  }
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSinkForTest(&logs_); }
  void TearDown() override {
    log::SetSinkForTest(nullptr);
    mesh::SetNodeFactoryForTest(nullptr);
  }
  // The factory runs later, inside Start, so it keeps its own copy of up. It also holds this, and
  // so must not outlive the fixture.
  void UseFake(std::function<Result<mesh::NodeStatus>(const Scope&)> up) {
    mesh::SetNodeFactoryForTest([this, up](mesh::NodeOptions o) {
      seen_ = o;
      auto n = std::make_unique<FakeMeshNode>(&closes_);
      n->up = up;
      return n;
    });
  }
  std::string logs_;
  std::atomic<int> closes_{0};
  mesh::NodeOptions seen_;
};

Config SomeConfig() { return Config{"kiv-client-box", "https://hs.example.com", "tskey-secret", "/tmp/x", true, {}}; }

TEST_F(NodeTest, StartLogsTheFirstIPv4AddressAndPassesTheSettings) {
  // The order matters: the second address contains dots but is still IPv6, so picking the first
  // one with a dot would give the wrong answer.
  UseFake([](const Scope&) { return mesh::NodeStatus{{"fd7a:115c:a1e0::5", "::ffff:1.2.3.4", "100.64.0.5"}}; });
  auto node = Start(Scope::Background(), SomeConfig());
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ((*node)->IPv4(), "100.64.0.5");
  EXPECT_EQ((*node)->Hostname(), "kiv-client-box");
  EXPECT_NE(logs_.find(" mesh up: hostname=kiv-client-box ip=100.64.0.5 control=https://hs.example.com\n"),
            std::string::npos)
      << logs_;
  EXPECT_EQ(logs_.find("tskey-secret"), std::string::npos);
  EXPECT_EQ(seen_.hostname, "kiv-client-box");
  EXPECT_EQ(seen_.auth_key, "tskey-secret");
  EXPECT_TRUE(seen_.ephemeral);
  EXPECT_TRUE(seen_.logf) << "an absent log function becomes one that discards";
}

TEST_F(NodeTest, NoIPv4AddressGivesEmptyText) {
  UseFake([](const Scope&) { return mesh::NodeStatus{{"fd7a:115c:a1e0::5"}}; });
  auto node = Start(Scope::Background(), SomeConfig());
  ASSERT_TRUE(node.ok());
  EXPECT_EQ((*node)->IPv4(), "");
  EXPECT_NE(logs_.find("mesh up: hostname=kiv-client-box ip= control="), std::string::npos) << logs_;
}

TEST_F(NodeTest, FailedUpClosesTheNodeAndWrapsTheError) {
  UseFake([](const Scope&) -> Result<mesh::NodeStatus> { return Error::New("registration refused"); });
  auto node = Start(Scope::Background(), SomeConfig());
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.error().message(), "mesh up: registration refused");
  // The caller gets no node to close when Start fails, so Start has to close it.
  EXPECT_EQ(closes_.load(), 1);
}

TEST_F(NodeTest, CancelledCallerEndsUpEarly) {
  UseFake([](const Scope& s) -> Result<mesh::NodeStatus> {
    // Returns only once the scope given to Up ends, so the caller's cancellation has to reach that
    // scope for the test to finish promptly.
    s.Wait();
    return s.Err();
  });
  Scope caller = Scope::Background().WithCancel();
  caller.Cancel();
  auto node = Start(caller, SomeConfig());
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.error().message(), "mesh up: context canceled");
  EXPECT_EQ(closes_.load(), 1);
}

TEST_F(NodeTest, UpIsBoundedBySixtySeconds) {
  std::optional<Clock::time_point> deadline;
  UseFake([&](const Scope& s) -> Result<mesh::NodeStatus> {
    deadline = s.Deadline();
    return Error::New("stop");
  });
  // Taken before Start, so the measured span is the timeout plus a small delay; the one-second
  // margins absorb it.
  auto before = Clock::now();
  (void)Start(Scope::Background(), SomeConfig());
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline - before, 59s);
  EXPECT_LE(*deadline - before, 61s);
}

TEST_F(NodeTest, AbsentNodeOperations) {
  Node* absent = nullptr;
  auto conn = Dial(absent, Scope::Background(), "tcp", "100.64.0.2:8080");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "mesh node not started");
  EXPECT_EQ(IPv4(absent), "");
  EXPECT_EQ(Hostname(absent), "");
  // An Error that holds no error tests as false.
  EXPECT_FALSE(Close(absent));
}

TEST_F(NodeTest, DialAndDialContextPassThroughAndCloseReturnsTheError) {
  UseFake([](const Scope&) { return mesh::NodeStatus{{"100.64.0.9"}}; });
  auto node = Start(Scope::Background(), SomeConfig());
  ASSERT_TRUE(node.ok());
  EXPECT_EQ((*node)->Dial(Scope::Background(), "tcp", "100.64.0.2:8080").error().message(),
            "dialled 100.64.0.2:8080");
  EXPECT_EQ((*node)->DialContext(Scope::Background(), "tcp", "100.64.0.3:8080").error().message(),
            "dialled 100.64.0.3:8080");
  EXPECT_EQ((*node)->Close().message(), "close error");
}

// The close count runs on through the blocks: 1 after the first, 2 after the second, and two more
// nodes bring it to 4.
TEST_F(NodeTest, StartedNodeClosesItsNodeOnceReleasedOrOutOfScope) {
  UseFake([](const Scope&) { return mesh::NodeStatus{{"100.64.0.9"}}; });
  auto start_one = [] {
    auto node = Start(Scope::Background(), SomeConfig());
    EXPECT_TRUE(node.ok());
    return StartedNode(node.ok() ? std::move(*node) : nullptr);
  };
  {
    StartedNode started = start_one();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->IPv4(), "100.64.0.9");
    EXPECT_EQ(closes_.load(), 0);
  }
  EXPECT_EQ(closes_.load(), 1) << "out of scope";

  {
    StartedNode started = start_one();
    started.Release();
    EXPECT_EQ(closes_.load(), 2);
    EXPECT_FALSE(started);
    EXPECT_EQ(started.get(), nullptr);
    started.Release();
  }
  EXPECT_EQ(closes_.load(), 2) << "released once, closed once";

  {
    StartedNode first = start_one();
    Node* node = first.get();
    StartedNode second(std::move(first));
    EXPECT_EQ(second.get(), node);
    EXPECT_FALSE(first);
    first.Release();
    EXPECT_EQ(closes_.load(), 2) << "the moved-from owner closes nothing";
    StartedNode third = start_one();
    // Closes the node third held, making 3, and takes over the one that began in first. At the end
    // of the block only third still owns a node, which makes 4.
    third = std::move(second);
    EXPECT_EQ(closes_.load(), 3) << "assigning over an owner closes its node";
    EXPECT_EQ(third.get(), node);
  }
  EXPECT_EQ(closes_.load(), 4);
}

}  // namespace
}  // namespace kiv::tsnode
