// A whole tailnet in this process for the mesh node's end-to-end tests: lab
// relays with emulated distance (one may refuse connections), the lab's
// control server, camera nodes placed in chosen regions that echo what they
// are sent, and nodes under test dialling them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <thread>

#include "common/conn.h"
#include "control/control_server.h"
#include "derp/derp_server.h"
#include "lab_ca.h"
#include "mesh/mesh_node.h"

namespace kiv::mesh {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t kEchoPort = 7000;

struct RegionSetup {
  int id;
  std::chrono::milliseconds latency{0};
  bool refuse = false;
};

// A camera: a node that echoes every connection on kEchoPort.
struct EchoNode {
  std::unique_ptr<MeshNode> node;
  std::unique_ptr<netstack::TcpListener> listener;
  std::thread acceptor;
  Scope scope = Scope::Background().WithCancel();
  std::vector<std::thread> conns;

  // Runs on the acceptor thread, the only one that appends to conns. Each connection gets its own
  // thread, so a slow one does not hold up the next.
  void Serve() {
    for (;;) {
      auto c = listener->Accept(scope);
      if (!c) return;
      std::shared_ptr<Conn> conn(std::move(*c));
      conns.emplace_back([conn] {
        char buf[4096];
        for (;;) {
          auto n = conn->Read(buf, sizeof buf);
          if (!n || !conn->Write(buf, *n)) break;
        }
        (void)conn->Close();
      });
    }
  }
  // The order matters: the acceptor is joined first so that conns can no longer grow, and the node
  // is closed before the connection threads are joined because they may be waiting in Read. The
  // checks cover a camera whose Up failed, which has neither listener nor acceptor.
  void Stop() {
    scope.Cancel();
    if (listener) (void)listener->Close();
    if (acceptor.joinable()) acceptor.join();
    if (node) (void)node->Close();
    for (auto& t : conns) t.join();
    conns.clear();
  }
  ~EchoNode() { Stop(); }
};

// A test calls Start first, since Options reads the control server's URL and key, then AddCamera
// and Join. The CA and certificate are made once per suite; the directory, relays, control server
// and nodes are new for each test. An Error is true on failure, hence EXPECT_FALSE around calls
// that should succeed.
class TailnetE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = kivlab::LabCa::Create();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    ca_ = new kivlab::LabCa(std::move(*ca));
    auto cert = ca_->IssueLocalhostCert();
    ASSERT_TRUE(cert.ok());
    cert_ = new kivlab::CertAndKey(*cert);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/kiv-regions-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ca_file_ = root_ + "/ca.pem";
    ASSERT_FALSE(ca_->WriteCertFile(ca_file_));
  }
  // Nodes go before the servers they talk to, and the directory goes last because their state
  // lives in it. control_ is null if the test never got a control server.
  void TearDown() override {
    for (auto& n : nodes_) (void)n->Close();
    cameras_.clear();
    nodes_.clear();
    if (control_) control_->Stop();
    for (auto& [id, r] : relays_) r->Close();
    for (auto& r : embedded_relays_) r->Close();
    fs::remove_all(root_);
  }

  // Once the control server runs, a test must also call SetDerpMap(Map()) for nodes to hear of the
  // new relay. A refusing relay is put in the map like the others.
  void AddRelay(const RegionSetup& region) {
    kivlab::DerpServerConfig dc;
    dc.cert_pem = cert_->cert_pem;
    dc.key_pem = cert_->key_pem;
    dc.added_latency = region.latency;
    dc.refuse = region.refuse;
    dc.stun = true;
    auto s = kivlab::DerpServer::Start(dc);
    ASSERT_TRUE(s.ok()) << s.error().message();
    relays_[region.id] = std::move(*s);
  }
  DerpMap Map() const {
    DerpMap m;
    for (const auto& [id, r] : relays_) m.regions[id] = r->Region(id);
    return m;
  }
  void Start(const std::vector<RegionSetup>& regions, kivlab::ControlServerConfig cc = {}) {
    for (const auto& r : regions) AddRelay(r);
    // The relays must be up by now, because the control server starts with their regions.
    cc.derp_map = Map();
    auto c = kivlab::ControlServer::Start(std::move(cc));
    ASSERT_TRUE(c.ok()) << c.error().message();
    control_ = std::move(*c);
    kivlab::PreAuthKeyOptions ko;
    // The cameras and clients of a test all join with this one key.
    ko.reusable = true;
    key_ = control_->CreatePreAuthKey(ko);
  }

  // With fixed_home 0 the node picks its region itself; another value pins it, so 2 homes it in
  // region 2. Names must differ within a test, as each names a state directory.
  MeshNodeOptions Options(const std::string& name, int fixed_home = 0) {
    MeshNodeOptions o;
    o.node.hostname = name;
    o.node.control_url = control_->URL();
    o.node.auth_key = key_;
    o.node.state_dir = root_ + "/" + name;
    o.ca_file = ca_file_;
    o.regions.fixed_home = fixed_home;
    o.regions.idle_timeout = idle_;
    o.direct.local_addresses = {"127.0.0.1"};  // nothing leaves loopback
    return o;
  }

  // Joins a camera that echoes on kEchoPort; returns its tailnet IPv4 address.
  std::string AddCamera(const std::string& name, int home) {
    auto cam = std::make_unique<EchoNode>();
    cam->node = std::make_unique<MeshNode>(Options(name, home));
    auto st = cam->node->Up(Scope::Background().WithTimeout(20s));
    EXPECT_TRUE(st.ok()) << st.error().message();
    if (!st.ok()) return "";
    auto l = cam->node->Listen(kEchoPort);
    EXPECT_TRUE(l.ok());
    cam->listener = std::move(*l);
    // The camera stays at this address when the unique_ptr moves into cameras_, so the thread's
    // pointer remains valid.
    EchoNode* raw = cam.get();
    cam->acceptor = std::thread([raw] { raw->Serve(); });
    cameras_.push_back(std::move(cam));
    return st->addresses.at(0);
  }

  // The fixture keeps the node even if Up fails, so TearDown closes it; the caller gets a borrowed
  // pointer, null on failure.
  MeshNode* Join(MeshNodeOptions o) {
    nodes_.push_back(std::make_unique<MeshNode>(std::move(o)));
    auto st = nodes_.back()->Up(Scope::Background().WithTimeout(20s));
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? nodes_.back().get() : nullptr;
  }

  // Dials ip:kEchoPort and checks that a message comes back.
  Error Echo(MeshNode* n, const std::string& ip, Clock::duration within = 10s) {
    // The limit in within covers the dial alone; the read below has its own 10 s.
    auto c = n->Dial(Scope::Background().WithTimeout(within), "tcp", ip + ":" + std::to_string(kEchoPort));
    if (!c) return c.error();
    const std::string msg = "hello across regions";
    if (auto w = (*c)->Write(msg.data(), msg.size()); !w) return w.error();
    std::string got(msg.size(), '\0');
    (*c)->SetReadDeadline(Clock::now() + 10s);
    if (Error e = ReadFull(**c, got.data(), got.size())) return e;
    (void)(*c)->Close();
    return got == msg ? Error() : Error::New("echo differs: " + got);
  }

  // Gives -1 while the control server lists no such host, so a poll for a region simply goes on.
  int ControlHomeOf(const std::string& hostname) {
    for (const auto& n : control_->Nodes()) {
      if (n.name == hostname) return n.home_derp;
    }
    return -1;
  }

  template <class F>
  bool Eventually(F f, Clock::duration timeout = 10s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return f();
  }

  inline static kivlab::LabCa* ca_ = nullptr;
  inline static kivlab::CertAndKey* cert_ = nullptr;
  std::string root_, ca_file_, key_;
  // Options copies this value, so a test has to change it before it creates its nodes.
  std::chrono::milliseconds idle_{60000};
  std::map<int, std::unique_ptr<kivlab::DerpServer>> relays_;
  std::unique_ptr<kivlab::ControlServer> control_;
  // Relays served on the control server's listener: they outlive it, since
  // it may hand them a connection until it has stopped.
  std::vector<std::unique_ptr<kivlab::DerpServer>> embedded_relays_;
  std::vector<std::unique_ptr<EchoNode>> cameras_;
  std::vector<std::unique_ptr<MeshNode>> nodes_;
};


}  // namespace kiv::mesh
