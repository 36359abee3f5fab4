// Start-up cost of the control plane against the lab control server on
// loopback: from nothing to a registered node holding its first network map,
// next to the bare HTTP round trip (/key) and the Noise dial it builds on.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "control/control_server.h"
#include "mesh/control/control_client.h"
#include "mesh/tailcfg/key_text.h"
#include "mesh/control/ts2021_dial.h"

namespace {

using namespace std::chrono_literals;
namespace mesh = kiv::mesh;

struct World {
  World() {
    char tmpl[] = "/tmp/kiv-control-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    kivlab::ControlServerConfig cfg;
    cfg.derp_map = kivlab::LabDerpMap("127.0.0.1", 3340);
    server = kivlab::ControlServer::Start(cfg).value();
    kivlab::PreAuthKeyOptions opts;
    opts.reusable = true;
    opts.ephemeral = true;
    key = server->CreatePreAuthKey(opts);
    // One resident peer, so every map carries a peer as in real use.
    mesh::ControlClientOptions o;
    o.control_url = server->URL();
    o.hostname = "resident";
    o.auth_key = server->CreatePreAuthKey({});
    o.state_dir = root + "/resident";
    resident = mesh::ControlClient::Create(o).value();
    (void)resident->Register(kiv::Scope::Background().WithTimeout(5s));
    (void)resident->StartMapPoll(nullptr);
  }
  ~World() {
    resident->Close();
    server->Stop();
    std::filesystem::remove_all(root);
  }
  std::string root, key;
  std::unique_ptr<kivlab::ControlServer> server;
  std::unique_ptr<mesh::ControlClient> resident;
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_FetchKey(benchmark::State& state) {
  auto url = *mesh::ControlUrl::Parse(TheWorld().server->URL());
  for (auto _ : state) {
    auto key = mesh::FetchServerKey(kiv::Scope::Background().WithTimeout(5s), url, 116, {});
    if (!key) state.SkipWithError(key.error().message().c_str());
  }
}
BENCHMARK(BM_FetchKey)->Unit(benchmark::kMillisecond);

void BM_NoiseDial(benchmark::State& state) {
  auto url = *mesh::ControlUrl::Parse(TheWorld().server->URL());
  auto machine = mesh::NewPrivateKey();
  auto server_key = TheWorld().server->NoisePublicKey();
  for (auto _ : state) {
    auto conn = mesh::DialNoise(kiv::Scope::Background().WithTimeout(5s), url, 116, machine, server_key, {});
    if (!conn) state.SkipWithError(conn.error().message().c_str());
  }
}
BENCHMARK(BM_NoiseDial)->Unit(benchmark::kMillisecond);

// From a fresh state directory to the first network map.
void BM_JoinToNetMap(benchmark::State& state) {
  World& w = TheWorld();
  int i = 0;
  for (auto _ : state) {
    mesh::ControlClientOptions o;
    o.control_url = w.server->URL();
    o.hostname = "bench";
    o.auth_key = w.key;
    o.ephemeral = true;
    o.state_dir = w.root + "/join-" + std::to_string(i++);
    auto cc = mesh::ControlClient::Create(o);
    auto scope = kiv::Scope::Background().WithTimeout(5s);
    kiv::Error err = (*cc)->Register(scope);
    if (!err) err = (*cc)->StartMapPoll(nullptr);
    auto map = (*cc)->WaitNetMap(scope);
    if (err || !map || map->peers.empty()) state.SkipWithError("join failed");
    state.PauseTiming();
    (*cc)->Close();  // logs the ephemeral node out
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JoinToNetMap)->Unit(benchmark::kMillisecond);

// A restart on a saved registration, without a pre-auth key.
void BM_RejoinToNetMap(benchmark::State& state) {
  World& w = TheWorld();
  mesh::ControlClientOptions o;
  o.control_url = w.server->URL();
  o.hostname = "rejoin";
  o.auth_key = w.server->CreatePreAuthKey({});
  o.state_dir = w.root + "/rejoin";
  {
    auto first = mesh::ControlClient::Create(o);
    (void)(*first)->Register(kiv::Scope::Background().WithTimeout(5s));
  }
  o.auth_key.clear();
  for (auto _ : state) {
    auto cc = mesh::ControlClient::Create(o);
    auto scope = kiv::Scope::Background().WithTimeout(5s);
    kiv::Error err = (*cc)->Register(scope);
    if (!err) err = (*cc)->StartMapPoll(nullptr);
    auto map = (*cc)->WaitNetMap(scope);
    if (err || !map) state.SkipWithError("rejoin failed");
    state.PauseTiming();
    (*cc)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RejoinToNetMap)->Unit(benchmark::kMillisecond);

}  // namespace
