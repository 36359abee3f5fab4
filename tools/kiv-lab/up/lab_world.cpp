/*
 * Starts a whole tailnet lab in one process: DERP relays, a control server, camera nodes, a
 * Headscale-style API and a pairing server. Start builds them in order of need: the relays' ports
 * go into the control server's map, its URL and key let the camera nodes join, and the nodes'
 * addresses go to the pairing server, which issues the links. Each camera node passes tailnet
 * connections on to a simulator or a forward address. Later calls can restart relays, add a region
 * or silence a camera under the mutex, and Stop closes the users of a service before the service.
 */
#include "up/lab_world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <span>

#include "camera/simulator.h"
#include "common/files.h"
#include "common/filepath.h"
#include "common/tcp.h"
#include "control/control_server.h"
#include "derp/derp_server.h"
#include "headscale/headscale_server.h"
#include "lab_ca.h"
#include "mesh/mesh_node.h"
#include "pairing/pairing_server.h"

namespace kivlab {

namespace {

using namespace std::chrono_literals;

std::string RandomToken(size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  // The -1 leaves out the string's closing NUL, so the index runs from 0 to 35.
  for (size_t i = 0; i < n; ++i) out.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  return out;
}

// Copies one direction until either side ends, then ends the other side's
// writing so the peer sees the end of the stream.
void Pump(kiv::Conn& from, kiv::Conn& to) {
  // Each call has its own 64 KiB buffer, so the two directions of a connection share no state but
  // the connections.
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n.ok()) break;
    if (!to.Write(buf.data(), *n).ok()) break;
  }
  (void)to.CloseWrite();
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes a file that only its owner may read. The whole-file write keeps the
// mode of the file it replaces, so the file is made with mode 0600 first.
kiv::Error WritePrivateFile(const std::string& path, const std::string& text) {
  // The mode given to open applies only to a file it creates, so fchmod below also narrows one
  // that was there before. O_NOFOLLOW makes the open fail if the path's last part is a symbolic
  // link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kiv::Error::FromErrno(errno, "open " + path);
  int chmod_failed = ::fchmod(fd, 0600);
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (chmod_failed != 0) return kiv::Error::FromErrno(err, "chmod " + path);
  return kiv::WriteFile(path, AsBytes(text));
}

}  // namespace

// One camera: a tailnet node that accepts on the camera port and relays each
// connection to the simulator (or forward target) on loopback.
struct LabCameraNode {
  // Null when the camera forwards to an address given in the options.
  std::unique_ptr<camera::CameraSimulator> sim;
  std::unique_ptr<kiv::mesh::MeshNode> node;
  std::unique_ptr<kiv::mesh::netstack::TcpListener> listener;
  // Dialled anew for each accepted connection: the simulator's address or the forward entry.
  std::string target;
  std::thread acceptor;
  // StopNode cancels this scope, so StartCameraNode puts a new one in place each time the node
  // starts.
  kiv::Scope scope = kiv::Scope::Background().WithCancel();
  std::mutex mu;  // guards relays
  std::vector<std::thread> relays;

  // Runs on the acceptor thread until Accept fails, which StopNode brings about. It works on its
  // own copy of the scope, since the member is replaced when the node is started again.
  void Serve(kiv::Scope serving) {
    for (;;) {
      auto conn = listener->Accept(serving);
      if (!conn.ok()) return;
      // Shared because two threads, one per direction, use the connection and the thread functions
      // must be copyable or own it jointly.
      std::shared_ptr<kiv::Conn> inside(std::move(*conn));
      std::lock_guard lock(mu);
      // Each connection gets a thread, so a slow dial does not hold up the next Accept. The thread
      // object stays in relays until Stop joins it.
      relays.emplace_back([this, inside, serving] {
        kiv::TcpDialer dialer;
        // If the target cannot be reached within five seconds, the tailnet side is closed and the
        // peer sees the connection end.
        auto out = dialer.DialContext(serving.WithTimeout(5s), "tcp", target);
        if (!out.ok()) {
          (void)inside->Close();
          return;
        }
        std::shared_ptr<kiv::Conn> outside(std::move(*out));
        // The other direction needs its own thread because Pump blocks in Read. When one side
        // finishes sending, only that direction ends; both connections are closed after both pumps
        // are done.
        std::thread back([inside, outside] { Pump(*outside, *inside); });
        Pump(*inside, *outside);
        back.join();
        (void)inside->Close();
        (void)outside->Close();
      });
    }
  }

  // Stops accepting and leaves the tailnet; the simulator keeps running.
  void StopNode() {
    // Cancelling and closing the listener release a blocked Accept, and joining then makes sure no
    // further relay is added. Only after that is the node closed. The checks cover a camera whose
    // start failed halfway.
    scope.Cancel();
    if (listener) (void)listener->Close();
    if (acceptor.joinable()) acceptor.join();
    if (node) (void)node->Close();  // resets the relayed connections
  }

  void Stop() {
    StopNode();
    if (sim) sim->Stop();
    // The acceptor has ended, so the list no longer grows. It is moved out under the mutex and
    // joined without it; closing the node and stopping the simulator have ended the reads that the
    // relay threads were blocked in.
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(relays);
    }
    for (auto& t : done) t.join();
  }
};

// Member order matters: members are destroyed last to first, so control goes before the embedded
// relay that its handler points to, and headscale goes before the control server that its node
// source points to.
struct LabWorld::Impl {
  LabWorldOptions opts;
  // The relays by region, with their configurations to start them again on
  // the same ports with the same keys.
  std::map<int, std::unique_ptr<DerpServer>> relays;
  std::map<int, DerpServerConfig> relay_configs;
  CertAndKey relay_cert;  // every TLS listener's: localhost, 127.0.0.1 and ::1
  std::unique_ptr<DerpServer> embedded;  // region 999, reached through the control server
  // Zero until the control server is listening; Map leaves region 999 out as long as it is.
  uint16_t control_port = 0;
  std::mutex mu;  // guards relays, relay_configs and cameras after start
  std::unique_ptr<ControlServer> control;
  std::unique_ptr<HeadscaleServer> headscale;
  std::unique_ptr<PairingServer> pairing;
  std::vector<std::unique_ptr<LabCameraNode>> cameras;
  std::vector<std::string> camera_names;

  kiv::Error StartRelay(int region, DerpServerConfig dc);
  kiv::mesh::DerpMap Map() const;
  kiv::Error StartCameraNode(LabCameraNode& cam, const std::string& name, int home, const std::string& login,
                             const std::string& auth_key, const std::string& ca_file, LabCameraInfo* info);
};

kiv::Error LabWorld::Impl::StartRelay(int region, DerpServerConfig dc) {
  auto derp = DerpServer::Start(dc);
  if (!derp.ok()) return kiv::Error::Wrap(derp.error(), "DERP server for region " + std::to_string(region));
  // The ports actually bound are written back into the saved configuration. A relay first started
  // on a free port, say 41000, is therefore started again on 41000, which the published map still
  // names.
  dc.port = (*derp)->Port();
  dc.stun_port = (*derp)->StunPort();
  relay_configs[region] = dc;
  relays[region] = std::move(*derp);
  return kiv::Error();
}

kiv::mesh::DerpMap LabWorld::Impl::Map() const {
  kiv::mesh::DerpMap m;
  for (const auto& [id, r] : relays) {
    // A relay without a STUN port reports 0, which is passed on as -1.
    auto one = LabDerpMap("127.0.0.1", r->Port(), r->StunPort() ? r->StunPort() : -1, id);
    m.regions[id] = one.regions.at(id);
  }
  // The embedded relay is listed under the control server's port, not its own, because its
  // connections arrive there and are handed over by derp_handler. Only its STUN port is its own.
  if (embedded && control_port) {
    auto one = LabDerpMap("127.0.0.1", control_port, embedded->StunPort(), 999);
    one.regions.at(999).region_code = "headscale";
    one.regions.at(999).region_name = "Headscale Embedded DERP";
    m.regions[999] = one.regions.at(999);
  }
  return m;
}

// Serves both the first start and a later move to another region. A move passes a null info, since
// only the first start has details to fill in. The caller must have stopped an earlier node of
// this camera.
kiv::Error LabWorld::Impl::StartCameraNode(LabCameraNode& cam, const std::string& name, int home,
                                           const std::string& login, const std::string& auth_key,
                                           const std::string& ca_file, LabCameraInfo* info) {
  kiv::mesh::MeshNodeOptions mo;
  mo.node.hostname = name;
  mo.node.control_url = login;
  mo.node.auth_key = auth_key;
  // Named after the camera, so a camera that is moved starts again with the same state directory.
  mo.node.state_dir = kiv::filepath::Join(opts.dir, "nodes/" + name);
  if (kiv::Error e = kiv::MkdirAll(mo.node.state_dir, 0700)) return kiv::Error::Wrap(e, name + " state");
  mo.ca_file = ca_file;
  mo.regions.fixed_home = home;
  mo.regions.idle_timeout = std::chrono::milliseconds(opts.derp_idle_ms);
  if (opts.verbose) mo.node.logf = [name](const std::string& s) { std::fprintf(stderr, "%s: %s\n", name.c_str(), s.c_str()); };
  cam.scope = kiv::Scope::Background().WithCancel();
  cam.node = std::make_unique<kiv::mesh::MeshNode>(std::move(mo));
  // Joining is limited to 30 seconds, so a control server that does not answer makes the start
  // fail instead of hang.
  auto status = cam.node->Up(kiv::Scope::Background().WithTimeout(30s));
  if (!status.ok()) return kiv::Error::Wrap(status.error(), name + " join");
  auto listener = cam.node->Listen(static_cast<uint16_t>(opts.camera_port));
  if (!listener.ok()) return kiv::Error::Wrap(listener.error(), name + " listen");
  cam.listener = std::move(*listener);
  if (info) {
    for (const auto& a : status->addresses) {
      if (a.find(':') == std::string::npos) {
        info->ip = a;
        break;
      }
    }
  }
  // The thread keeps this pointer, so the camera must stay at its address. It does, because
  // callers hold it in a unique_ptr, and moving that into cameras does not move the object. The
  // thread starts last, so the error returns above leave none running.
  LabCameraNode* raw = &cam;
  cam.acceptor = std::thread([raw, serving = cam.scope] { raw->Serve(serving); });
  return kiv::Error();
}

LabWorld::LabWorld() : impl_(std::make_unique<Impl>()) {}

LabWorld::~LabWorld() { Stop(); }

// Also runs from the destructor, which covers an explicit earlier call and a Start that gave up
// halfway; hence the null checks. The control server stops before the embedded relay closes, since
// it passes connections to it.
void LabWorld::Stop() {
  if (!impl_) return;
  if (impl_->pairing) impl_->pairing->Stop();
  for (auto& c : impl_->cameras) c->Stop();
  impl_->cameras.clear();
  if (impl_->headscale) impl_->headscale->Stop();
  if (impl_->control) impl_->control->Stop();
  for (auto& [id, r] : impl_->relays) r->Close();
  if (impl_->embedded) impl_->embedded->Close();
}

void LabWorld::StopControl() {
  // The object is kept, because the Headscale API's node source still holds a pointer to it.
  if (impl_->control) impl_->control->Stop();
}

kiv::Error LabWorld::RestartDerp() {
  std::lock_guard lock(impl_->mu);
  for (auto& [id, r] : impl_->relays) {
    // The old relay has to close first, because the new one binds the same ports.
    r->Close();
    r.reset();
    auto derp = DerpServer::Start(impl_->relay_configs[id]);
    if (!derp.ok()) return kiv::Error::Wrap(derp.error(), "DERP server");
    r = std::move(*derp);
  }
  return kiv::Error();
}

kiv::Result<int> LabWorld::AddRegionAndMoveCamera() {
  std::lock_guard lock(impl_->mu);
  Impl& im = *impl_;
  // The map is sorted by id, so the last key is the highest: regions 1 to 3 give 4, and a lone 900
  // gives 901. The id 900 is skipped, as it belongs to the single-region lab.
  int id = im.relays.empty() ? 1 : im.relays.rbegin()->first + 1;
  if (id == 900) id = 901;
  DerpServerConfig dc;
  dc.cert_pem = im.relay_cert.cert_pem;
  dc.key_pem = im.relay_cert.key_pem;
  dc.server_key = kiv::mesh::derp::PrivateKey::Generate();
  dc.stun = true;
  if (kiv::Error e = im.StartRelay(id, dc)) return e;
  // The new map is published before the camera moves, so that its node can find the new home
  // region in it.
  im.control->SetDerpMap(im.Map());
  if (im.cameras.empty()) return id;
  LabCameraNode& cam = *im.cameras.back();
  // Joins the acceptor thread, which must happen before StartCameraNode assigns a new one:
  // assigning over a running std::thread ends the program. The simulator and the target stay as
  // they are.
  cam.StopNode();
  if (kiv::Error e = im.StartCameraNode(cam, im.camera_names.back(), id, login_server_, auth_key_, ca_file_, nullptr)) {
    return e;
  }
  return id;
}

void LabWorld::SilenceLastCamera() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->cameras.empty()) impl_->cameras.back()->StopNode();
}

kiv::Result<std::unique_ptr<LabWorld>> LabWorld::Start(LabWorldOptions options) {
  // From here on each early return destroys w, whose destructor stops whatever has been started so
  // far.
  std::unique_ptr<LabWorld> w(new LabWorld());
  Impl& im = *w->impl_;
  im.opts = options;
  if (kiv::Error e = kiv::MkdirAll(options.dir, 0700)) return kiv::Error::Wrap(e, "lab directory");

  auto ca = LabCa::Create();
  if (!ca.ok()) return kiv::Error::Wrap(ca.error(), "test CA");
  w->ca_file_ = kiv::filepath::Join(options.dir, "lab-ca.pem");
  if (kiv::Error e = ca->WriteCertFile(w->ca_file_)) return kiv::Error::Wrap(e, "write CA");
  auto cert = ca->IssueLocalhostCert();
  if (!cert.ok()) return kiv::Error::Wrap(cert.error(), "DERP certificate");
  // For more local servers of a test (kiv-lab pairing --cert --key), so
  // that one CA file covers them too.
  w->cert_file_ = kiv::filepath::Join(options.dir, "lab-cert.pem");
  w->key_file_ = kiv::filepath::Join(options.dir, "lab-key.pem");
  if (kiv::Error e = kiv::WriteFile(w->cert_file_, AsBytes(cert->cert_pem))) {
    return kiv::Error::Wrap(e, "write certificate");
  }
  if (kiv::Error e = WritePrivateFile(w->key_file_, cert->key_pem)) return kiv::Error::Wrap(e, "write key");

  im.relay_cert = *cert;
  // Zero or a negative count still gives one region.
  const int nregions = std::max(1, options.regions);
  std::vector<int> homes;  // where cameras may live
  for (int i = 0; i < nregions; ++i) {
    // One region keeps the lab's usual ID; several are numbered from 1 as
    // a public map's are.
    const int id = nregions == 1 ? 900 : i + 1;
    DerpServerConfig dc;
    dc.cert_pem = cert->cert_pem;
    dc.key_pem = cert->key_pem;
    dc.server_key = kiv::mesh::derp::PrivateKey::Generate();
    // The latency and loss lists may be shorter than the number of regions; regions beyond their
    // end keep the defaults.
    if (static_cast<size_t>(i) < options.region_latency_ms.size()) {
      dc.added_latency = std::chrono::milliseconds(options.region_latency_ms[static_cast<size_t>(i)]);
    }
    if (static_cast<size_t>(i) < options.region_loss.size()) dc.loss = options.region_loss[static_cast<size_t>(i)];
    dc.refuse = id == options.refuse_region;
    dc.stun = nregions > 1;
    if (kiv::Error e = im.StartRelay(id, dc)) return e;
    // A refusing region stays in the map, but no camera gets it as its home. With three regions
    // and region 2 refusing, homes is {1, 3}.
    if (!dc.refuse) homes.push_back(id);
  }
  if (homes.empty()) return kiv::Error::New("every region refuses connections");

  ControlServerConfig cc;
  if (options.embedded_region) {
    DerpServerConfig ec;
    ec.cert_pem = cert->cert_pem;
    ec.key_pem = cert->key_pem;
    ec.stun = true;
    auto embedded = DerpServer::Start(ec);
    if (!embedded.ok()) return kiv::Error::Wrap(embedded.error(), "embedded DERP server");
    im.embedded = std::move(*embedded);
    DerpServer* raw = im.embedded.get();
    // Connections that reach the control server for the relay are handed over together with the
    // bytes already read from them.
    cc.derp_handler = [raw](kiv::Conn& conn, std::string already_read) { raw->ServeConn(conn, std::move(already_read)); };
  }
  // Region 999 is still missing from this map, as control_port is 0 until the server has started.
  cc.derp_map = im.Map();
  cc.online_window = std::chrono::milliseconds(options.online_window_ms);
  cc.peer_update_delay = std::chrono::milliseconds(options.update_delay_ms);
  // Saved pairings accept only an https login server, so the lab serves one.
  cc.tls_cert_pem = cert->cert_pem;
  cc.tls_key_pem = cert->key_pem;
  if (options.verbose) cc.logf = [](const std::string& s) { std::fprintf(stderr, "control: %s\n", s.c_str()); };
  auto control = ControlServer::Start(std::move(cc));
  if (!control.ok()) return kiv::Error::Wrap(control.error(), "control server");
  im.control = std::move(*control);
  w->login_server_ = im.control->URL();
  if (im.embedded) {
    auto colon = w->login_server_.rfind(':');
    im.control_port = static_cast<uint16_t>(std::atoi(w->login_server_.c_str() + colon + 1));
    im.control->SetDerpMap(im.Map());
  }
  PreAuthKeyOptions key_opts;
  // All camera nodes join with this one key, and the pairing server hands out the same key again.
  key_opts.reusable = true;
  w->auth_key_ = im.control->CreatePreAuthKey(key_opts);

  // Camera nodes.
  const int n = options.forward.empty() ? options.cameras : static_cast<int>(options.forward.size());
  for (int i = 0; i < n; ++i) {
    auto cam = std::make_unique<LabCameraNode>();
    std::string name = "camera-" + std::to_string(i + 1);
    // A non-empty forward list replaces the simulators and also sets the number of cameras,
    // whatever options.cameras says.
    if (options.forward.empty()) {
      camera::SimulatorOptions so;
      so.width = options.frame_width;
      so.height = options.frame_height;
      so.fps = options.fps;
      so.camera_id = "sim-" + std::to_string(1000 + i + 1);
      cam->sim = std::make_unique<camera::CameraSimulator>(so);
      if (kiv::Error e = cam->sim->Start()) return kiv::Error::Wrap(e, name + " simulator");
      cam->target = cam->sim->Addr();
    } else {
      cam->target = options.forward[static_cast<size_t>(i)];
    }
    LabCameraInfo info;
    info.id = "cam-" + std::to_string(i + 1);
    info.name = name;
    // Cameras are spread over the usable regions in turn: with homes {1, 3}, cameras 1, 2 and 3
    // get regions 1, 3 and 1. With a single region the node is given 0 as its home, while the info
    // reports 900.
    const int home = nregions == 1 ? 0 : homes[static_cast<size_t>(i) % homes.size()];
    info.home_region = nregions == 1 ? 900 : home;
    // Fills in info.ip, so info can be stored only after this call.
    if (kiv::Error e = im.StartCameraNode(*cam, name, home, w->login_server_, w->auth_key_, w->ca_file_, &info)) return e;
    info.simulator = cam->target;
    w->cameras_.push_back(info);
    im.cameras.push_back(std::move(cam));
    im.camera_names.push_back(name);
  }

  // The REST stand-in lists the control server's nodes as they are now.
  w->api_key_ = options.api_key.empty() ? "kivlab-" + RandomToken(32) : options.api_key;
  HeadscaleConfig hc;
  hc.api_key = w->api_key_;
  ControlServer* cs = im.control.get();
  // Runs when the API needs the list, not now. It captures a plain pointer, which the order of the
  // members in Impl keeps valid.
  hc.node_source = [cs] {
    std::vector<HeadscaleNode> out;
    for (const auto& n : cs->Nodes()) {
      HeadscaleNode h;
      h.name = n.name;
      h.given_name = n.given_name;
      h.online = n.online;
      h.ip_addresses = n.ip_addresses;
      out.push_back(std::move(h));
    }
    return out;
  };
  im.headscale = std::make_unique<HeadscaleServer>(std::move(hc));
  std::string why;
  if (!im.headscale->Start("127.0.0.1", 0, &why)) return kiv::Error::New("Headscale API: " + why);
  w->headscale_url_ = im.headscale->BaseUrl();

  // The pairing server hands out this tailnet's credentials and reports the
  // camera nodes' tailnet addresses.
  PairingServerConfig pc;
  pc.login_server = w->login_server_;
  pc.auth_key = w->auth_key_;
  for (const auto& c : w->cameras_) pc.cameras.push_back({c.id, c.name, c.ip, true});
  // Uses the same certificate as the relays, so a client that trusts the lab's CA file can reach
  // this server too.
  im.pairing = std::make_unique<PairingServer>(std::move(pc), &im.relay_cert);
  if (!im.pairing->Start("127.0.0.1", 0, &why)) return kiv::Error::New("pairing server: " + why);
  w->pairing_url_ = im.pairing->BaseUrl();
  // Links can be issued only after Start, since they contain the port it picked. The ids passed
  // below are those just configured, so each camera gets a link.
  w->agent_link_ = im.pairing->IssueAgentLink();
  for (auto& c : w->cameras_) c.link = im.pairing->IssueCameraLink(c.id);
  return w;
}

// ordered_json keeps the keys in the order they are added here, so the output has a stable layout.
std::string LabWorld::Describe() const {
  nlohmann::ordered_json j;
  j["login_server"] = login_server_;
  j["auth_key"] = auth_key_;
  j["headscale_url"] = headscale_url_;
  j["api_key"] = api_key_;
  j["ca_file"] = ca_file_;
  j["cert_file"] = cert_file_;
  j["key_file"] = key_file_;
  j["pairing_url"] = pairing_url_;
  j["agent_link"] = agent_link_;
  j["cameras"] = nlohmann::ordered_json::array();
  for (const auto& c : cameras_) {
    j["cameras"].push_back(
        {{"name", c.name}, {"ip", c.ip}, {"simulator", c.simulator}, {"id", c.id}, {"link", c.link},
         {"home_region", c.home_region}});
  }
  j["regions"] = nlohmann::ordered_json::array();
  // Read from the saved configurations because they hold the bound ports together with latency,
  // loss and refusal.
  for (const auto& [id, dc] : impl_->relay_configs) {
    j["regions"].push_back({{"id", id},
                            {"derp_port", dc.port},
                            {"stun_port", dc.stun_port},
                            {"latency_ms", dc.added_latency.count()},
                            {"loss", dc.loss},
                            {"refuses", dc.refuse}});
  }
  // The embedded relay has no saved configuration, so its entry is written out here, with the
  // control server's port as in Map.
  if (impl_->embedded) {
    j["regions"].push_back({{"id", 999}, {"derp_port", impl_->control_port}, {"stun_port", impl_->embedded->StunPort()},
                            {"latency_ms", 0}, {"loss", 0}, {"refuses", false}});
  }
  return j.dump(2);
}

}  // namespace kivlab
