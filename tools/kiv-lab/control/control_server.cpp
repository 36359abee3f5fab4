/*
 * Runs a control server in memory: clients fetch its key, upgrade to a Noise stream and speak
 * HTTP/2 over it to register nodes and poll for network maps. Each connection has a thread that
 * goes from ServeAccepted through ServeConn to ServeNoise, where nghttp2 callbacks collect
 * requests and call the handlers. Handlers change the registry and mark it dirty; one notifier
 * thread then works out what each open map stream has not seen and pushes it. A session's lock is
 * taken before the registry lock, not after it, so the notifier lets go of the registry before it
 * writes.
 */
#include "control/control_server.h"

#include <nghttp2/nghttp2.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include <unistd.h>

#include "common/scope.h"
#include "common/tcp.h"
#include "mesh/http1/body.h"
#include "mesh/http1/head.h"
#include "mesh/http1/upgrade.h"
#include "mesh/tailcfg/key_text.h"
#include "mesh/control/map_frame.h"
#include "mesh/control/noise.h"
#include "mesh/control/noise_conn.h"
#include "mesh/control/scope_close.h"
#include "mesh/control/ts2021_dial.h"
#include "mesh/crypto/key.h"
#include "mesh/tls/tls_conn.h"

namespace kivlab {

using kiv::Error;
using kiv::Result;
using Json = nlohmann::json;
namespace mesh = kiv::mesh;
namespace crypto = kiv::mesh::crypto;
using SteadyClock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

namespace {

constexpr size_t kMaxRequestBody = 1u << 20;  // Headscale's noiseBodyLimit
constexpr int kNoiseCapabilityVersion = 39;

// Gives UTC in whole seconds, such as 2024-01-02T03:04:05Z; the fraction is dropped.
std::string Rfc3339(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Returns false for empty or unreadable text and then leaves out untouched. Parsing stops after
// the seconds, and timegm takes the fields as UTC.
bool ParseRfc3339(const std::string& s, SysClock::time_point* out) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // The zero time of the control protocol (year 1) means "not set"; it is also
  // out of the clock's range.
  if (!end || tm.tm_year < 70) return false;
  *out = SysClock::from_time_t(timegm(&tm));
  return true;
}

std::string RandomToken(size_t n, std::string_view alphabet) {
  std::string out(n, ' ');
  for (auto& c : out) c = alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
  return out;
}

// Headscale's given-name rules: a DNS label from the reported host name.
std::string SanitizeLabel(std::string host) {
  // Only the first matching suffix goes, and a name that is nothing but the suffix keeps it.
  // My_Laptop.local loses .local, then the underscore becomes a hyphen and the capitals go down,
  // which gives my-laptop.
  for (std::string_view suffix : {".localdomain", ".local", ".lan"}) {
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      host.resize(host.size() - suffix.size());
      break;
    }
  }
  // Cut before the ends are trimmed, so a hyphen or dot that the cut leaves at the end is still
  // removed; a DNS label holds at most 63 characters.
  if (host.size() > 63) host.resize(63);
  // The cast matters because isalnum is undefined for negative values, which bytes of UTF-8 text
  // have where char is signed; the second test keeps to ASCII whatever the locale.
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128; };
  size_t b = 0, e = host.size();
  while (b < e && !alnum(host[b])) ++b;
  while (e > b && !alnum(host[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    char c = host[i];
    if (c == ' ' || c == '.' || c == '@' || c == '_') {
      out.push_back('-');
    } else if (alnum(c) || c == '-') {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out.empty() ? "node" : out;
}

struct PreAuthKey {
  std::string id;
  std::string key;
  PreAuthKeyOptions opts;
  bool used = false;
};

// One registered machine. open_streams counts its live map polls. When the last one of an
// ephemeral node closes, delete_at is set, and a new poll clears it again.
struct Node {
  int64_t id = 0;
  crypto::PublicKey machine_key, node_key, disco_key;
  std::string hostname, given_name, user;
  int64_t user_id = 0;
  uint32_t ipv4 = 0;  // host order
  uint32_t ipv6_suffix = 0;
  std::vector<std::string> endpoints;
  int home_derp = 0;
  std::optional<bool> mapping_varies;  // NetInfo.MappingVariesByDestIP
  bool ephemeral = false;
  std::optional<SysClock::time_point> expiry;
  SysClock::time_point created, last_seen;
  int open_streams = 0;
  std::optional<SteadyClock::time_point> delete_at;  // ephemeral, stream closed
  std::string key_id;
  int cap = 0;

  // No expiry means the node does not expire. An expiry equal to the present moment counts as
  // expired, so setting it to now takes effect at once.
  bool Expired() const { return expiry && *expiry <= SysClock::now(); }
  // Takes the host-order number apart from the top byte down: 0x64400001 gives 100.64.0.1.
  std::string V4() const {
    return std::to_string(ipv4 >> 24) + "." + std::to_string(ipv4 >> 16 & 255) + "." + std::to_string(ipv4 >> 8 & 255) +
           "." + std::to_string(ipv4 & 255);
  }
  std::string V6() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "fd7a:115c:a1e0::%x", ipv6_suffix);
    return buf;
  }
};

struct Session;

// One open streaming poll. The sent_* fields belong to the notifier thread.
struct MapStream {
  // Weak, so a stream listed in the registry does not keep a finished session alive; the notifier
  // skips it when the lock comes back empty.
  std::weak_ptr<Session> session;
  int32_t stream_id = 0;
  int64_t node_id = 0;
  bool zstd = false;
  bool first_sent = false;
  // The JSON text last sent for the node itself, its peers and the DERP map. The notifier compares
  // new text with these to decide what a stream still has to be told.
  std::string sent_self;
  std::map<int64_t, std::string> sent_peers;
  std::string sent_derp;
  bool closed = false;  // guarded by the server's state lock
};

// One HTTP/2 request and its answer. The callbacks fill method, path and body; out holds answer
// bytes that ReadBody has not yet handed to nghttp2. deferred means ReadBody found out empty and
// waits to be resumed.
struct StreamCtx {
  std::string method, path;
  std::string body;
  std::string out;
  bool out_done = false;
  bool deferred = false;
  std::shared_ptr<MapStream> map;
};

}  // namespace

struct ControlServer::Impl {
  ControlServerConfig cfg;
  crypto::SecretKey noise_key;
  crypto::PublicKey noise_pub;
  std::unique_ptr<kiv::TcpListener> listener;
  std::shared_ptr<mesh::tls::ServerContext> tls;
  std::string url;
  kiv::Scope scope = kiv::Scope::Background().WithCancel();
  std::thread accept_thread, notifier_thread;

  // done is set as the thread's last act, so AcceptLoop can tell which threads it can join without
  // holding up new connections.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu;  // guards conn_threads
  std::vector<Worker> conn_threads;

  // Methods ending in Locked expect the lock to be held already. A thread that needs a session's
  // lock as well takes that one first, since the handlers run under it and then come here.
  mutable std::mutex mu;  // guards the registry below
  std::condition_variable cv;
  bool dirty = false;
  SteadyClock::time_point dirty_since{};
  std::map<std::string, PreAuthKey> keys;  // by key text
  std::map<int64_t, Node> nodes;
  std::map<std::string, int64_t> users;
  std::vector<std::shared_ptr<MapStream>> streams;
  int64_t next_node_id = 1;
  uint32_t next_v4 = (100u << 24) | (64u << 16) | 1;  // 100.64.0.1
  uint32_t next_v6 = 1;
  mesh::DerpMap derp_map;
  bool stopped = false;

  void Log(const std::string& s) const {
    if (cfg.logf) cfg.logf("control server: " + s);
  }

  void MarkDirtyLocked() {
    // Keeps the time of the first change in a batch, so a run of further changes does not push the
    // batch's due time back.
    if (!dirty) dirty_since = SteadyClock::now();
    dirty = true;
    cv.notify_all();
  }

  // Headscale 0.22 calls a node online when it made a map request within
  // the window; later versions, while it holds a map stream open.
  bool OnlineLocked(const Node& n) const {
    // With a window set, a node counts as online by the age of last_seen alone, whether or not it
    // holds a stream.
    if (cfg.online_window > SteadyClock::duration::zero()) {
      return SysClock::now() - n.last_seen < cfg.online_window;
    }
    return n.open_streams > 0;
  }
  // Whether a stream still waits for its first map, which is never delayed.
  bool AnyUnstartedLocked() const {
    for (const auto& ms : streams) {
      if (!ms->first_sent) return true;
    }
    return false;
  }

  void AcceptLoop();
  void ServeAccepted(std::unique_ptr<kiv::TcpConn> tcp);
  void ServeConn(std::unique_ptr<kiv::Conn> conn);
  // Takes the connection out of owner and puts the Noise stream that wraps
  // it back, so it outlives the caller's close-on-stop guard.
  void ServeNoise(std::unique_ptr<kiv::Conn>& owner, const mesh::http1::Head& head, std::string leftover);
  void NotifierLoop();

  // Handlers run with the session's lock held; they take mu themselves.
  void HandleRegister(Session& s, StreamCtx& ctx, int* status, std::string* body);
  void HandleMap(Session& s, int32_t stream_id, StreamCtx& ctx, int* status, std::string* body);
  void StreamClosed(const std::shared_ptr<MapStream>& ms);

  uint32_t AllocateV4Locked();
  std::string GivenNameLocked(const std::string& hostname, int64_t self_id);
  Json NodeJsonLocked(const Node& n, int cap) const;
  Json DerpMapJsonLocked() const;
  Json UserProfilesLocked() const;
  void DeleteNodeLocked(int64_t id);
};

namespace {

// One Noise connection with its HTTP/2 server session.
struct Session {
  ControlServer::Impl* server = nullptr;
  std::weak_ptr<Session> self;
  kiv::Conn* conn = nullptr;
  crypto::PublicKey machine_key;
  int version = 0;
  std::mutex mu;  // guards h2 and ctxs, and every write to conn
  nghttp2_session* h2 = nullptr;
  std::map<int32_t, StreamCtx> ctxs;
  // Set on a failed write, on key rotation and when ServeNoise ends. After that FlushLocked and
  // PushLocked do nothing.
  bool broken = false;

  ~Session() {
    if (h2) nghttp2_session_del(h2);
  }

  void FlushLocked() {
    if (broken) return;
    for (;;) {
      const uint8_t* data = nullptr;
      // nghttp2 hands out its queued output piece by piece, and each pointer is good only until
      // the next call, so a piece is written in full before asking for more. Zero means the queue
      // is empty.
      ssize_t n = nghttp2_session_mem_send(h2, &data);
      if (n <= 0) {
        if (n < 0) broken = true;
        return;
      }
      if (!conn->Write(data, static_cast<size_t>(n))) {
        broken = true;
        // Closing makes the read in ServeNoise fail, which is how the connection's own thread
        // learns of a write that failed on the notifier's thread.
        conn->Close();
        return;
      }
    }
  }

  // Queues bytes on an open stream and wakes its deferred body.
  void PushLocked(int32_t stream_id, const std::string& bytes) {
    auto it = ctxs.find(stream_id);
    // The stream may have closed between the time the notifier worked out the bytes and this call;
    // they are then dropped.
    if (it == ctxs.end() || broken) return;
    it->second.out += bytes;
    if (it->second.deferred) {
      it->second.deferred = false;
      // After a deferral nghttp2 does not call ReadBody again by itself. Without the resume the
      // new bytes would sit in out.
      nghttp2_session_resume_data(h2, stream_id);
    }
    FlushLocked();
  }
};

ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->ctxs.find(stream_id);
  if (it == s->ctxs.end()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  StreamCtx& ctx = it->second;
  // An empty buffer has two meanings: the answer is complete, or it is a map stream with nothing
  // to say yet. The second defers the stream and leaves it open.
  if (ctx.out.empty()) {
    if (ctx.out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    ctx.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, ctx.out.size());
  std::memcpy(buf, ctx.out.data(), n);
  ctx.out.erase(0, n);
  // The end flag goes out with the last bytes. For 20000 bytes and calls of 16384, the first call
  // returns 16384 and the second 3616 with the flag set.
  if (ctx.out.empty() && ctx.out_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Respond(Session& s, int32_t stream_id, int status, const std::string& content_type, std::string body,
             bool streaming) {
  StreamCtx& ctx = s.ctxs[stream_id];
  // Replaces whatever is in out, so it has to run before anything is pushed on the stream. A
  // streaming answer leaves out_done false, which keeps ReadBody from ending it.
  ctx.out = std::move(body);
  ctx.out_done = !streaming;
  std::string st = std::to_string(status);
  std::vector<nghttp2_nv> nv;
  auto add = [&](const char* k, const std::string& v) {
    // nghttp2 wants non-const pointers but does not write through them. Without the no-copy flags
    // it copies name and value during the submit, so the local strings can go afterwards.
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k)), reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())),
                  std::strlen(k), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", st);
  if (!content_type.empty()) add("content-type", content_type);
  nghttp2_data_provider provider{};
  provider.read_callback = ReadBody;
  nghttp2_submit_response(s.h2, stream_id, nv.data(), nv.size(), &provider);
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<Session*>(user);
  // The lookup by index creates the entry. The other callbacks only search, so frames for a stream
  // without a request are ignored.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) s->ctxs[frame->hd.stream_id];
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->ctxs.find(frame->hd.stream_id);
  if (it == s->ctxs.end()) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") it->second.method = v;
  if (n == ":path") it->second.path = v;
  return 0;
}

int OnData(nghttp2_session* h2, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->ctxs.find(stream_id);
  if (it == s->ctxs.end()) return 0;
  // A body of exactly 1 MiB still fits; one byte more resets this stream. Returning 0 keeps the
  // connection and its other streams going.
  if (it->second.body.size() + len > kMaxRequestBody) {
    nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  it->second.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

}  // namespace

static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user);

static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<Session*>(user);
  // A request is complete with the frame that carries END_STREAM: the HEADERS frame if there is no
  // body, otherwise the last DATA frame. Earlier frames are left to the other callbacks.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto it = s->ctxs.find(frame->hd.stream_id);
  if (it == s->ctxs.end()) return 0;
  StreamCtx& ctx = it->second;
  int status = 404;
  std::string body = "404 page not found\n";
  if (ctx.method == "POST" && ctx.path == "/machine/register") {
    s->server->HandleRegister(*s, ctx, &status, &body);
    Respond(*s, frame->hd.stream_id, status,
            status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8", body, false);
  } else if (ctx.method == "POST" && ctx.path == "/machine/map") {
    // HandleMap lists the stream in the registry before Respond has set it up. The notifier may
    // pick it up at once, but its push waits for the session lock, which this thread holds until
    // the answer is submitted.
    s->server->HandleMap(*s, frame->hd.stream_id, ctx, &status, &body);
    bool streaming = status == 200 && ctx.map != nullptr;
    Respond(*s, frame->hd.stream_id, status, status == 200 ? "" : "text/plain; charset=utf-8", body, streaming);
  } else {
    Respond(*s, frame->hd.stream_id, status, "text/plain; charset=utf-8", body, false);
  }
  return 0;
}

static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->ctxs.find(stream_id);
  if (it == s->ctxs.end()) return 0;
  // Taken out before the erase destroys the context. A stream that was not a map poll has a null
  // pointer here and needs no bookkeeping.
  std::shared_ptr<MapStream> ms = std::move(it->second.map);
  s->ctxs.erase(it);
  if (ms) s->server->StreamClosed(ms);
  return 0;
}

kiv::mesh::DerpMap LabDerpMap(const std::string& host, int derp_port, int stun_port, int region_id) {
  mesh::DerpMap m;
  mesh::DerpRegion r;
  r.region_id = region_id;
  r.region_code = "kivlab";
  r.region_name = "kiv-lab relay";
  mesh::DerpNode n;
  n.name = std::to_string(region_id) + "a";
  n.region_id = region_id;
  n.host_name = host;
  // A colon marks the host as an IPv6 address. The family that does not apply gets the text none
  // in place of an address.
  n.ipv4 = host.find(':') == std::string::npos ? host : "none";
  n.ipv6 = host.find(':') == std::string::npos ? "none" : host;
  n.derp_port = derp_port;
  n.stun_port = stun_port;
  n.insecure_for_tests = true;
  r.nodes.push_back(n);
  m.regions[region_id] = r;
  return m;
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() { Stop(); }

// Whatever can fail comes before the threads start, because an early return would destroy the
// Impl, and with it any thread that is still joinable.
Result<std::unique_ptr<ControlServer>> ControlServer::Start(ControlServerConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  impl->noise_key = mesh::NewPrivateKey();
  impl->noise_pub = mesh::PublicFromPrivate(impl->noise_key);
  impl->derp_map = impl->cfg.derp_map;
  if (!impl->cfg.tls_cert_pem.empty()) {
    auto ctx = mesh::tls::ServerContext::Create({impl->cfg.tls_cert_pem, impl->cfg.tls_key_pem});
    if (!ctx) return Error::Wrap(ctx.error(), "control server");
    impl->tls = *ctx;
  }
  auto listener = kiv::TcpListener::Listen(impl->cfg.listen);
  if (!listener) return Error::Wrap(listener.error(), "control server");
  impl->listener = std::move(*listener);
  // Built from the listener's own address rather than the configured one, so a listen port of 0
  // gives a URL with the port really bound.
  impl->url = impl->cfg.server_url.empty() ? (impl->tls ? "https://" : "http://") + impl->listener->Addr()
                                           : impl->cfg.server_url;
  // The threads keep this raw pointer. It stays good because only the owning unique_ptr moves into
  // the ControlServer, not the Impl itself.
  Impl* p = impl.get();
  impl->accept_thread = std::thread([p] { p->AcceptLoop(); });
  impl->notifier_thread = std::thread([p] { p->NotifierLoop(); });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

void ControlServer::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // Makes a second call, such as the one from the destructor, return at once.
    if (s.stopped) return;
    s.stopped = true;
    s.cv.notify_all();
  }
  // Cancelling the scope ends the waiting accept and closes the connections guarded in ServeConn,
  // which lets the worker threads finish.
  s.scope.Cancel();
  s.listener->Close();
  // Joined before the workers are collected, because only the accept thread adds to conn_threads;
  // after this the list is final.
  if (s.accept_thread.joinable()) s.accept_thread.join();
  if (s.notifier_thread.joinable()) s.notifier_thread.join();
  std::vector<Impl::Worker> workers;
  {
    std::lock_guard lock(s.threads_mu);
    workers = std::move(s.conn_threads);
  }
  for (auto& w : workers) w.thread.join();
}

std::string ControlServer::URL() const { return impl_->url; }
crypto::PublicKey ControlServer::NoisePublicKey() const {
  std::lock_guard lock(impl_->mu);
  return impl_->noise_pub;
}

void ControlServer::RotateNoiseKey() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mu);
    impl_->noise_key = mesh::NewPrivateKey();
    impl_->noise_pub = mesh::PublicFromPrivate(impl_->noise_key);
    for (const auto& ms : impl_->streams) {
      // The sessions are gathered under the registry lock but closed after it, since their own
      // locks must not be taken while it is held. The shared pointers keep them alive in between.
      if (auto s = ms->session.lock()) sessions.push_back(std::move(s));
    }
  }
  // As a restart with the new key would: every client must reconnect.
  for (auto& s : sessions) {
    std::lock_guard sl(s->mu);
    s->broken = true;
    s->conn->Close();
  }
}

std::string ControlServer::CreatePreAuthKey(const PreAuthKeyOptions& options) {
  PreAuthKey k;
  // The id is part of the key text and is also what a node keeps as key_id, so a listing can name
  // the key without showing it.
  k.id = RandomToken(12, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  k.key = "hskey-auth-" + k.id + "-" + RandomToken(64, "0123456789abcdef");
  k.opts = options;
  std::lock_guard lock(impl_->mu);
  impl_->keys[k.key] = k;
  return k.key;
}

std::vector<LabNode> ControlServer::Nodes() const {
  std::lock_guard lock(impl_->mu);
  std::vector<LabNode> out;
  for (const auto& [id, n] : impl_->nodes) {
    LabNode l;
    l.id = n.id;
    l.name = n.hostname;
    l.given_name = n.given_name;
    l.user = n.user;
    l.user_id = n.user_id;
    l.ip_addresses = {n.V4(), n.V6()};
    l.node_key = mesh::KeyText(mesh::kNodePublicPrefix, n.node_key);
    l.machine_key = mesh::KeyText(mesh::kMachinePublicPrefix, n.machine_key);
    l.disco_key = mesh::KeyText(mesh::kDiscoPublicPrefix, n.disco_key);
    l.endpoints = n.endpoints;
    l.home_derp = n.home_derp;
    l.mapping_varies_by_dest_ip = n.mapping_varies;
    l.online = impl_->OnlineLocked(n);
    l.ephemeral = n.ephemeral;
    l.expired = n.Expired();
    l.created = n.created;
    l.last_seen = n.last_seen;
    l.pre_auth_key_id = n.key_id;
    out.push_back(std::move(l));
  }
  return out;
}

bool ControlServer::DeleteNode(int64_t id) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->nodes.count(id)) return false;
  impl_->DeleteNodeLocked(id);
  return true;
}

bool ControlServer::ExpireNode(int64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->nodes.find(id);
  if (it == impl_->nodes.end()) return false;
  // The node stays in the registry with its addresses and name. Registering again with a valid
  // pre-auth key clears the expiry.
  it->second.expiry = SysClock::now();
  impl_->MarkDirtyLocked();
  return true;
}

void ControlServer::SetDerpMap(kiv::mesh::DerpMap map) {
  std::lock_guard lock(impl_->mu);
  impl_->derp_map = std::move(map);
  impl_->MarkDirtyLocked();
}

// Pointers and references to the node end here. An open stream of the node stays listed and is
// passed over by the notifier, while other nodes get the id in PeersRemoved.
void ControlServer::Impl::DeleteNodeLocked(int64_t id) {
  nodes.erase(id);
  MarkDirtyLocked();
}

void ControlServer::Impl::AcceptLoop() {
  for (;;) {
    auto conn = listener->Accept(scope);
    if (!conn) return;
    std::lock_guard lock(threads_mu);
    // Checked under threads_mu, right before a worker is added, so a connection accepted while the
    // server stops gets no thread.
    if (scope.Done()) return;
    // Finished connections are joined here so a long-running lab server
    // does not keep their stacks.
    std::erase_if(conn_threads, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    conn_threads.push_back({std::thread([this, done, tcp = std::move(*conn)]() mutable {
      ServeAccepted(std::move(tcp));
      // Has to come last: once it is true, the accept loop joins this thread while it holds
      // threads_mu.
      done->store(true);
    }), done});
  }
}

void ControlServer::Impl::ServeAccepted(std::unique_ptr<kiv::TcpConn> tcp) {
  if (!tls) return ServeConn(std::move(tcp));
  // The TLS layer takes its own descriptor; the TCP object's closes.
  int fd = ::dup(tcp->fd());
  tcp.reset();
  if (fd < 0) return;
  // The time limit covers the TLS handshake only, so a client that connects and then says nothing
  // does not keep this thread.
  auto secured = mesh::tls::TlsConn::Server(scope.WithTimeout(std::chrono::seconds(10)), fd, *tls);
  if (secured) ServeConn(std::move(*secured));
}

void ControlServer::Impl::ServeConn(std::unique_ptr<kiv::Conn> owner) {
  mesh::CloseOnScopeEnd close_on_stop(scope, *owner);
  auto& conn = owner;
  // Bounds the wait for the request head; ServeNoise lifts the deadline once the connection has
  // been upgraded.
  conn->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(30));
  // Reading the head can take in bytes that follow it. They belong to the next protocol and are
  // passed on to the relay or the Noise stream, as they cannot be read from the connection again.
  std::string leftover;
  auto text = mesh::http1::ReadHead(*conn, leftover);
  if (!text) return;
  auto head = mesh::http1::ParseRequestHead(*text);
  auto reply = [&](int status, const std::string& reason, const std::string& type, const std::string& body) {
    std::string r = mesh::http1::ClosingResponse(status, reason, type, body);
    (void)conn->Write(r.data(), r.size());
  };
  if (!head) {
    reply(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n");
    return;
  }
  std::string path = head->target.substr(0, head->target.find('?'));
  std::string query = head->target.find('?') == std::string::npos ? "" : head->target.substr(head->target.find('?') + 1);
  if (path == "/key" && head->method == "GET") {
    std::string v;
    // Goes through the query one pair at a time. For a=1&v=90 the first turn sees a=1 and moves to
    // position 4, and the second sees v=90 and stops. If v occurs twice, the last one counts.
    for (size_t pos = 0; pos <= query.size();) {
      size_t amp = query.find('&', pos);
      std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (kv.rfind("v=", 0) == 0) v = kv.substr(2);
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    if (v.empty()) return reply(400, "Bad Request", "text/plain; charset=utf-8", "capability version must be set");
    char* end = nullptr;
    long cap = std::strtol(v.c_str(), &end, 10);
    // strtol stops at the first character that is not part of a number, so 90x leaves end on the x
    // and is refused.
    if (*end != '\0') return reply(400, "Bad Request", "text/plain; charset=utf-8", "invalid capability version");
    // Versions below 39 get status 200 with an empty body and no key.
    if (cap < kNoiseCapabilityVersion) return reply(200, "OK", "text/plain; charset=utf-8", "");
    Json j = {{"legacyPublicKey", mesh::KeyText(mesh::kMachinePublicPrefix, crypto::PublicKey())},
              {"publicKey", mesh::KeyText(mesh::kMachinePublicPrefix, [this] {
                 std::lock_guard lock(mu);
                 return noise_pub;
               }())}};
    return reply(200, "OK", "application/json", j.dump() + "\n");
  }
  if (cfg.derp_handler && (path == "/derp" || path.rfind("/derp/", 0) == 0)) {
    // The embedded relay, as Headscale serves it on its own listener.
    cfg.derp_handler(*conn, *text + leftover);
    return;
  }
  if (path == "/ts2021" && (head->method == "POST" || head->method == "GET")) {
    return ServeNoise(owner, *head, std::move(leftover));
  }
  if (path == "/health") return reply(200, "OK", "application/health+json; charset=utf-8", "{\"status\":\"pass\"}");
  reply(404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n");
}

// Goes through fixed stages: check the upgrade headers, accept the Noise handshake carried in one
// of them, answer 101, send the early payload, then run HTTP/2 until the connection ends. Failures
// found in the headers still get a plain HTTP answer; after the switch that is no longer possible.
void ControlServer::Impl::ServeNoise(std::unique_ptr<kiv::Conn>& owner, const mesh::http1::Head& head,
                                     std::string leftover) {
  std::unique_ptr<kiv::Conn>& conn = owner;
  auto fail = [&](int status, const std::string& msg) {
    std::string r = mesh::http1::ClosingResponse(status, status == 400 ? "Bad Request" : "Internal Server Error",
                                                 "text/plain; charset=utf-8", msg);
    (void)conn->Write(r.data(), r.size());
  };
  std::string upgrade = head.Get("Upgrade");
  if (upgrade.empty()) return fail(500, "Internal error");
  if (!mesh::http1::UpgradeIs(head, "tailscale-control-protocol")) return fail(400, "unknown next protocol");
  std::string hs = head.Get("X-Tailscale-Handshake");
  if (hs.empty()) return fail(400, "missing Tailscale handshake header");
  // Base64 text is never shorter than what it decodes to, so its length is room enough; the resize
  // below cuts the buffer to the decoded bytes.
  std::vector<uint8_t> init(hs.size());
  size_t init_len = 0;
  if (sodium_base642bin(init.data(), init.size(), hs.data(), hs.size(), nullptr, &init_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(400, "invalid tailscale handshake header");
  }
  init.resize(init_len);
  std::string switching =
      mesh::http1::SwitchingProtocols({{"Upgrade", "tailscale-control-protocol"}, {"Connection", "upgrade"}});
  crypto::SecretKey key;
  {
    std::lock_guard lock(mu);
    // Copied, so the handshake runs without the registry lock. A rotation in the meantime counts
    // from the next connection.
    key = noise_key;
  }
  auto accepted = mesh::NoiseAccept(init, key);
  if (!accepted) {
    // The refusal is a Noise message, so it has to follow the 101 answer; both go out in one
    // write.
    auto msg = mesh::NoiseErrorMessage(accepted.error().message());
    switching.append(msg.begin(), msg.end());
    (void)conn->Write(switching.data(), switching.size());
    return;
  }
  if (!conn->Write(switching.data(), switching.size()) ||
      !conn->Write(accepted->response.data(), accepted->response.size())) {
    return;
  }
  // A map poll can stay silent for a long time, so the deadline for the request head must not
  // apply to the stream.
  conn->SetReadDeadline(std::nullopt);
  auto session_state = std::make_shared<Session>();
  Session& s = *session_state;
  s.self = session_state;
  s.server = this;
  s.machine_key = accepted->machine_key;
  s.version = accepted->version;
  // The Noise stream now owns the connection and starts with the leftover bytes, which a client
  // may have sent right behind its request.
  auto noise = std::make_unique<mesh::NoiseConn>(std::move(conn), std::move(accepted->session),
                                                 std::vector<uint8_t>(leftover.begin(), leftover.end()));
  s.conn = noise.get();
  // Runs on each return below and hands the Noise stream to the caller. ServeConn's guard refers
  // to the connection inside it and must find it alive until the guard itself is gone.
  struct GiveBack {
    std::unique_ptr<kiv::Conn>& owner;
    std::unique_ptr<mesh::NoiseConn>& noise;
    ~GiveBack() { owner = std::move(noise); }
  } give_back{owner, noise};

  // Headscale drops clients below its minimum version right here, before
  // the early payload.
  if (s.version < cfg.min_capability_version) {
    Log("refusing client with capability version " + std::to_string(s.version));
    return;
  }
  {
    // A fresh key pair for each connection, of which only the public half is used; the private
    // half is dropped at once.
    std::string challenge = mesh::KeyText(mesh::kChallengePublicPrefix, mesh::PublicFromPrivate(mesh::NewPrivateKey()));
    std::string payload = Json{{"nodeKeyChallenge", challenge}}.dump();
    uint8_t hdr[9] = {0xff, 0xff, 0xff, 'T', 'S', 0, 0, 0, 0};
    uint32_t len = static_cast<uint32_t>(payload.size());
    // Five marker bytes, then the payload length with the top byte first: 100 bytes give 0, 0, 0,
    // 100.
    for (int i = 0; i < 4; ++i) hdr[5 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    if (!noise->Write(hdr, 5) || !noise->Write(hdr + 5, 4) || !noise->Write(payload.data(), payload.size())) return;
  }

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_server_new(&s.h2, cbs, &s);
  // The session keeps its own copy of the callback table, so this one can go. The callbacks get
  // the Session as a plain pointer, which session_state keeps alive for the whole loop.
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}};
  {
    std::lock_guard lock(s.mu);
    // A server's first HTTP/2 frame must be SETTINGS, so it is queued and sent before any request
    // is read.
    nghttp2_submit_settings(s.h2, NGHTTP2_FLAG_NONE, settings, 1);
    s.FlushLocked();
  }
  uint8_t buf[16384];
  for (;;) {
    // The read runs without the session lock, so the notifier can push maps while this thread
    // waits for the client.
    auto n = noise->Read(buf, sizeof buf);
    std::lock_guard lock(s.mu);
    if (!n || s.broken) break;
    // Runs the callbacks above, and through them the handlers, under the session lock. What they
    // queue is sent by the flush that follows.
    if (nghttp2_session_mem_recv(s.h2, buf, *n) < 0) break;
    s.FlushLocked();
    // When nghttp2 wants neither to read nor to write, the HTTP/2 session is over even if the
    // connection still stands.
    if (!nghttp2_session_want_read(s.h2) && !nghttp2_session_want_write(s.h2)) break;
  }
  noise->Close();
  std::vector<std::shared_ptr<MapStream>> open;
  {
    std::lock_guard lock(s.mu);
    // Set in the same locked step that empties ctxs, so a late push from the notifier finds
    // nothing to write to. The map streams still open are collected and closed in the registry
    // afterwards.
    s.broken = true;
    for (auto& [id, ctx] : s.ctxs) {
      if (ctx.map) open.push_back(std::move(ctx.map));
    }
    s.ctxs.clear();
  }
  for (auto& ms : open) StreamClosed(ms);
}

uint32_t ControlServer::Impl::AllocateV4Locked() {
  const uint32_t chromeos_lo = (100u << 24) | (115u << 16) | (92u << 8);  // 100.115.92.0/23
  const uint32_t service_ip = (100u << 24) | (100u << 16) | (100u << 8) | 100u;
  std::set<uint32_t> used;
  for (const auto& [id, n] : nodes) used.insert(n.ipv4);
  for (;;) {
    // The counter only goes up, so the address of a deleted node is not handed out again.
    uint32_t ip = next_v4++;
    if ((ip & 255) == 0 || (ip & 255) == 255) continue;
    if (ip >= chromeos_lo && ip < chromeos_lo + 512) continue;
    if (ip == service_ip || used.count(ip)) continue;
    return ip;
  }
}

std::string ControlServer::Impl::GivenNameLocked(const std::string& hostname, int64_t self_id) {
  std::string base = SanitizeLabel(hostname);
  auto taken = [&](const std::string& name) {
    for (const auto& [id, n] : nodes) {
      if (id != self_id && n.given_name == name) return true;
    }
    return false;
  };
  if (!taken(base)) return base;
  // Takes the first free number: with cam and cam-1 in use, the next node called cam becomes
  // cam-2.
  for (int i = 1;; ++i) {
    std::string candidate = base + "-" + std::to_string(i);
    if (!taken(candidate)) return candidate;
  }
}

// Serves logout, re-registration, key change and first registration, tried in that order. Most
// refusals come back as status 200 with a text in Error; a body that is not a JSON object gives
// 500, and a version that is too low gives 400. The registry lock is held from the lookup to the
// end, so two requests cannot register the same key twice.
void ControlServer::Impl::HandleRegister(Session& s, StreamCtx& ctx, int* status, std::string* body) {
  Json req = Json::parse(ctx.body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    *status = 500;
    *body = "internal server error";
    return;
  }
  auto str = [&](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Json reply = {{"User", Json::object()},   {"Login", Json::object()}, {"NodeKeyExpired", false},
                {"MachineAuthorized", false}, {"AuthURL", ""},          {"NodeKeySignature", nullptr},
                {"Error", ""}};
  auto done = [&](const Json& r) {
    *status = 200;
    *body = r.dump() + "\n";
  };
  auto fail = [&](const std::string& msg) {
    reply["Error"] = msg;
    done(reply);
  };
  auto node_key = mesh::ParseKeyText(mesh::kNodePublicPrefix, str(req, "NodeKey"));
  if (!node_key) return fail("invalid node key");
  crypto::PublicKey old_key;
  if (auto ok = mesh::ParseKeyText(mesh::kNodePublicPrefix, str(req, "OldNodeKey")); ok) old_key = *ok;
  std::string auth_key;
  if (auto it = req.find("Auth"); it != req.end() && it->is_object()) auth_key = str(*it, "AuthKey");
  std::string hostname;
  if (auto it = req.find("Hostinfo"); it != req.end() && it->is_object()) hostname = str(*it, "Hostname");
  SysClock::time_point expiry{};
  // An unset expiry, year 1 on the wire, reads as none. Only a real time in the past makes the
  // request a logout further down.
  bool has_expiry = ParseRfc3339(str(req, "Expiry"), &expiry);
  int version = req.value("Version", 0);

  std::lock_guard lock(mu);
  auto success = [&](const Node& n) {
    reply["User"] = {{"ID", n.user_id}, {"DisplayName", n.user}};
    reply["Login"] = {{"ID", n.user_id}, {"Provider", ""}, {"LoginName", n.user}, {"DisplayName", n.user}};
    reply["MachineAuthorized"] = !n.Expired();
    reply["NodeKeyExpired"] = n.Expired();
    done(reply);
  };
  Node* existing = nullptr;
  for (auto& [id, n] : nodes) {
    if (n.node_key == *node_key) existing = &n;
  }
  // A node key belongs to the machine that registered it. The machine key comes from the Noise
  // handshake, not from the request, so another machine cannot take over or log out the node by
  // naming its key.
  if (existing && existing->machine_key != s.machine_key) {
    return fail(has_expiry ? "node exist with different machine key" : "node key already in use by another machine");
  }
  if (has_expiry && expiry <= SysClock::now()) {
    if (!existing) return fail("node not found");
    // An ephemeral node is removed on logout, while any other node stays, marked expired, and can
    // come back with its old addresses.
    if (existing->ephemeral) {
      Log("logout deletes ephemeral node " + existing->given_name);
      DeleteNodeLocked(existing->id);
      reply["NodeKeyExpired"] = true;
      return done(reply);
    }
    existing->expiry = SysClock::now();
    MarkDirtyLocked();
    return success(*existing);
  }
  if (auth_key.empty()) {
    if (existing) {
      if (version < cfg.min_capability_version) {
        *status = 400;
        *body = "unsupported client version: " + std::to_string(version);
        return;
      }
      // Also reached by an expired node; the reply then says so in NodeKeyExpired and
      // MachineAuthorized.
      return success(*existing);
    }
    reply["AuthURL"] = url + "/register/" + RandomToken(24, "abcdefghijklmnopqrstuvwxyz0123456789");
    return done(reply);
  }
  // A node re-registering with the key it already has skips key validation,
  // so a spent single-use key still lets a restarted node back in.
  if (existing && !existing->Expired()) return success(*existing);

  auto kit = keys.find(auth_key);
  if (kit == keys.end()) return fail("invalid pre auth key");
  PreAuthKey& key = kit->second;
  if (key.opts.expiration && *key.opts.expiration <= SysClock::now()) return fail("authkey expired");
  if (key.used && !key.opts.reusable) return fail("authkey already used");
  if (version < cfg.min_capability_version) {
    *status = 400;
    *body = "unsupported client version: " + std::to_string(version);
    return;
  }
  // Marked only after the key and version checks, so a refused attempt does not spend a single-use
  // key.
  key.used = true;

  // Either the expired node that used this very key, or the node that held OldNodeKey on the same
  // machine.
  Node* rotating = existing;
  if (!rotating && !old_key.IsZero()) {
    for (auto& [id, n] : nodes) {
      if (n.node_key == old_key && n.machine_key == s.machine_key) rotating = &n;
    }
  }
  if (rotating) {
    // Only the key, its expiry and key_id change. The node keeps its id, name, addresses, user and
    // ephemeral flag, so its peers see an update and not a new node.
    rotating->node_key = *node_key;
    rotating->expiry.reset();
    rotating->key_id = key.id;
    MarkDirtyLocked();
    return success(*rotating);
  }
  Node n;
  n.id = next_node_id++;
  n.machine_key = s.machine_key;
  n.node_key = *node_key;
  n.hostname = hostname;
  n.given_name = GivenNameLocked(hostname, n.id);
  n.user = key.opts.user;
  auto uit = users.find(n.user);
  // User ids count from 1. The size is read before the new entry goes in, so the first user gets 1
  // and the second 2; users are not removed, so an id is not given twice.
  if (uit == users.end()) uit = users.emplace(n.user, static_cast<int64_t>(users.size() + 1)).first;
  n.user_id = uit->second;
  n.ipv4 = AllocateV4Locked();
  n.ipv6_suffix = next_v6++;
  if (n.ipv6_suffix == 0x53) n.ipv6_suffix = next_v6++;
  n.ephemeral = key.opts.ephemeral;
  n.created = n.last_seen = SysClock::now();
  n.key_id = key.id;
  n.cap = version;
  Log("registered node " + std::to_string(n.id) + " (" + n.given_name + ") at " + n.V4());
  // The copy in the map is the one that counts from here on, so the reply is built from it.
  auto& stored = nodes[n.id] = n;
  MarkDirtyLocked();
  success(stored);
}

// Stores what the client reports about itself, then either ends with an empty 200 or, with Stream
// set, opens a poll. No map is written here; the first one comes from the notifier.
void ControlServer::Impl::HandleMap(Session& s, int32_t stream_id, StreamCtx& ctx, int* status, std::string* body) {
  Json req = Json::parse(ctx.body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    *status = 500;
    *body = "internal server error";
    return;
  }
  int version = req.value("Version", 0);
  if (version < cfg.min_capability_version) {
    *status = 400;
    *body = "unsupported client version: " + std::to_string(version);
    return;
  }
  auto it = req.find("NodeKey");
  auto node_key = mesh::ParseKeyText(mesh::kNodePublicPrefix, it != req.end() && it->is_string() ? it->get<std::string>() : "");
  std::lock_guard lock(mu);
  Node* node = nullptr;
  if (node_key) {
    for (auto& [id, n] : nodes) {
      if (n.node_key == *node_key) node = &n;
    }
  }
  if (!node) {
    *status = 404;
    *body = "node not found";
    return;
  }
  if (node->machine_key != s.machine_key) {
    *status = 404;
    *body = "node key in request does not match the one associated with this machine key";
    return;
  }
  if (auto d = req.find("DiscoKey"); d != req.end() && d->is_string()) {
    if (auto k = mesh::ParseKeyText(mesh::kDiscoPublicPrefix, d->get<std::string>())) node->disco_key = *k;
  }
  if (auto e = req.find("Endpoints"); e != req.end() && e->is_array()) {
    // A list in the request replaces the old one as a whole, so an empty list clears it. Without
    // the field the stored endpoints stay.
    node->endpoints.clear();
    for (const auto& ep : *e) {
      if (ep.is_string()) node->endpoints.push_back(ep.get<std::string>());
    }
  }
  if (auto hi = req.find("Hostinfo"); hi != req.end() && hi->is_object()) {
    if (auto ni = hi->find("NetInfo"); ni != hi->end() && ni->is_object()) {
      if (auto pd = ni->find("PreferredDERP"); pd != ni->end() && pd->is_number_integer()) node->home_derp = pd->get<int>();
      auto mv = ni->find("MappingVariesByDestIP");
      // A NetInfo without this field sets the value back to unknown; a request without NetInfo
      // leaves it as it was.
      node->mapping_varies = mv != ni->end() && mv->is_boolean() ? std::optional<bool>(mv->get<bool>()) : std::nullopt;
    }
  }
  node->cap = version;
  // Marked even if nothing changed. It costs the peers no message, since the notifier compares
  // texts, and it is what wakes the notifier for a stream opened below.
  MarkDirtyLocked();
  *status = 200;
  body->clear();
  if (!req.value("Stream", false)) return;
  auto ms = std::make_shared<MapStream>();
  ms->session = s.self;
  ms->stream_id = stream_id;
  ms->node_id = node->id;
  auto compress = req.find("Compress");
  ms->zstd = compress != req.end() && compress->is_string() && compress->get<std::string>() == "zstd";
  node->open_streams++;
  // A returning ephemeral node is no longer due for removal.
  node->delete_at.reset();
  ctx.map = ms;
  // Listed while the registry is still locked, so the notifier sees the stream together with its
  // raised count. first_sent is false, which lets the first map go out ahead of the batch delay.
  streams.push_back(ms);
}

void ControlServer::Impl::StreamClosed(const std::shared_ptr<MapStream>& ms) {
  std::lock_guard lock(mu);
  // Lets the bookkeeping run once per stream, so open_streams cannot be lowered twice for the same
  // one.
  if (ms->closed) return;
  ms->closed = true;
  std::erase(streams, ms);
  auto it = nodes.find(ms->node_id);
  // The node may have been deleted while its stream was open.
  if (it == nodes.end()) return;
  Node& n = it->second;
  // A client can open a new poll before its old one has closed; going from 2 to 1 changes nothing
  // for the peers.
  if (--n.open_streams > 0) return;
  n.last_seen = SysClock::now();
  if (n.ephemeral) n.delete_at = SteadyClock::now() + cfg.ephemeral_inactivity;
  MarkDirtyLocked();
}

// The text of this object is what the notifier compares, so a field that changes here is sent to
// the streams that can see the node. The cap argument is the version of the node that receives the
// map, for itself and for its peers.
Json ControlServer::Impl::NodeJsonLocked(const Node& n, int cap) const {
  std::vector<std::string> addrs = {n.V4() + "/32", n.V6() + "/128"};
  Json j = {
      {"ID", n.id},
      {"StableID", std::to_string(n.id)},
      {"Name", n.given_name + "." + cfg.base_domain + "."},
      {"User", n.user_id},
      {"Key", mesh::KeyText(mesh::kNodePublicPrefix, n.node_key)},
      {"Machine", mesh::KeyText(mesh::kMachinePublicPrefix, n.machine_key)},
      {"Addresses", addrs},
      {"AllowedIPs", addrs},
      {"Endpoints", n.endpoints},
      {"Hostinfo", {{"Hostname", n.hostname}, {"NetInfo", {{"PreferredDERP", n.home_derp}}}}},
      {"Created", Rfc3339(n.created)},
      {"Cap", cap},
      {"Online", OnlineLocked(n)},
      {"MachineAuthorized", !n.Expired()},
  };
  if (!n.disco_key.IsZero()) j["DiscoKey"] = mesh::KeyText(mesh::kDiscoPublicPrefix, n.disco_key);
  if (n.home_derp > 0) {
    j["HomeDERP"] = n.home_derp;
    j["DERP"] = "127.3.3.40:" + std::to_string(n.home_derp);
  }
  // Given only while no stream is open, so a connected node's text does not change with the time.
  if (n.open_streams == 0) j["LastSeen"] = Rfc3339(n.last_seen);
  if (n.expiry) j["KeyExpiry"] = Rfc3339(*n.expiry);
  if (n.Expired()) j["Expired"] = true;
  return j;
}

Json ControlServer::Impl::DerpMapJsonLocked() const { return mesh::DerpMapToJson(derp_map); }

Json ControlServer::Impl::UserProfilesLocked() const {
  Json out = Json::array();
  for (const auto& [name, id] : users) out.push_back({{"ID", id}, {"LoginName", name}, {"DisplayName", name}});
  return out;
}

// The only thread that sends maps, so the messages of a stream keep their order and its sent
// fields need no lock of their own. Each round waits, removes ephemeral nodes that are due, works
// out the messages under the registry lock, and writes them without it.
void ControlServer::Impl::NotifierLoop() {
  auto next_keepalive = SteadyClock::now() + cfg.keepalive_interval;
  std::unique_lock lock(mu);
  while (!stopped) {
    auto wake = next_keepalive;
    for (const auto& [id, n] : nodes) {
      // Sleeps until the earliest event: with a keep-alive due in 50 seconds and an ephemeral node
      // due in 3, the wait is at most 3.
      if (n.delete_at && *n.delete_at < wake) wake = *n.delete_at;
    }
    const auto delay = cfg.peer_update_delay;
    auto batch_due = [&] { return SteadyClock::now() >= dirty_since + delay; };
    if (dirty && dirty_since + delay < wake) wake = dirty_since + delay;
    // Ends early on a stop, or for changes whose delay has passed or that come with a new stream.
    // The timeout covers keep-alives and removals.
    cv.wait_until(lock, wake, [&] { return stopped || (dirty && (batch_due() || AnyUnstartedLocked())); });
    if (stopped) return;
    auto now = SteadyClock::now();
    // Changes reach running streams once the batch is due; a new stream
    // gets its first map at once.
    const bool send_changes = batch_due();
    // Collected first and deleted afterwards, because erasing inside the loop over nodes would
    // invalidate its iterator.
    std::vector<int64_t> expired_ephemeral;
    for (const auto& [id, n] : nodes) {
      if (n.delete_at && *n.delete_at <= now && n.open_streams == 0) expired_ephemeral.push_back(id);
    }
    for (int64_t id : expired_ephemeral) {
      Log("removing ephemeral node " + nodes[id].given_name);
      DeleteNodeLocked(id);
    }
    bool keepalive = now >= next_keepalive;
    // Counted from now, so a round that ran late is not followed by a string of keep-alives.
    if (keepalive) next_keepalive = now + cfg.keepalive_interval;
    // Cleared after the deletions above, which mark the registry dirty again; this same round
    // already reports them. If the batch is not due yet, the mark stays for a later round.
    if (send_changes) dirty = false;

    // Work out every stream's message under the lock, send them after it.
    std::vector<std::pair<std::shared_ptr<MapStream>, std::string>> out;
    Json derp_json = DerpMapJsonLocked();
    std::string derp_text = derp_json.dump();
    for (auto& ms : streams) {
      // A running stream whose batch is not due gets at most a keep-alive, and the held-back
      // changes stay out of its sent fields.
      if (ms->first_sent && !send_changes) {
        if (keepalive) out.emplace_back(ms, mesh::EncodeMapFrame("{\"KeepAlive\":true}", ms->zstd));
        continue;
      }
      auto self_it = nodes.find(ms->node_id);
      // The stream's own node has been deleted; nothing is sent to it, not even a keep-alive.
      if (self_it == nodes.end()) continue;
      const Node& self = self_it->second;
      Json msg = Json::object();
      Json self_json = NodeJsonLocked(self, self.cap);
      std::string self_text = self_json.dump();
      std::map<int64_t, std::string> peers_now;
      Json peers_changed = Json::array();
      std::vector<Json> peer_objs;
      for (const auto& [id, n] : nodes) {
        if (id == self.id) continue;
        Json pj = NodeJsonLocked(n, self.cap);
        std::string text = pj.dump();
        auto sent = ms->sent_peers.find(id);
        // If peers 2 and 3 were sent and now 3 has changed and 4 is new, this picks 3 and 4, and
        // the loop over sent_peers further down reports 2 as removed.
        if (sent == ms->sent_peers.end() || sent->second != text) peers_changed.push_back(pj);
        peers_now[id] = std::move(text);
        peer_objs.push_back(std::move(pj));
      }
      // The first message carries the complete state; later ones hold only what differs from the
      // sent fields.
      if (!ms->first_sent) {
        msg["Node"] = self_json;
        msg["DERPMap"] = derp_json;
        msg["Domain"] = cfg.base_domain;
        // One filter named base that lets each source reach each address on ports 0 to 65535.
        msg["PacketFilters"] = {{"base", Json::array({{{"SrcIPs", {"*"}},
                                                        {"DstPorts", {{{"IP", "*"}, {"Ports", {{"First", 0}, {"Last", 65535}}}}}}}})}};
        msg["UserProfiles"] = UserProfilesLocked();
        if (!peer_objs.empty()) msg["Peers"] = peer_objs;
      } else {
        if (self_text != ms->sent_self) msg["Node"] = self_json;
        if (derp_text != ms->sent_derp) msg["DERPMap"] = derp_json;
        if (!peers_changed.empty()) {
          msg["PeersChanged"] = peers_changed;
          msg["UserProfiles"] = UserProfilesLocked();
        }
        Json removed = Json::array();
        for (const auto& [id, text] : ms->sent_peers) {
          if (!peers_now.count(id)) removed.push_back(id);
        }
        if (!removed.empty()) msg["PeersRemoved"] = removed;
      }
      if (!msg.empty()) {
        // Added only once the message has content. Set earlier, it would make each message
        // non-empty and stop the keep-alives below.
        msg["ControlTime"] = Rfc3339(SysClock::now());
        ms->first_sent = true;
        // Noted before the bytes are written. If the write fails, the session is marked broken and
        // the client gets a complete map on its next poll.
        ms->sent_self = self_text;
        ms->sent_derp = derp_text;
        ms->sent_peers = std::move(peers_now);
        out.emplace_back(ms, mesh::EncodeMapFrame(msg.dump(), ms->zstd));
      } else if (keepalive) {
        out.emplace_back(ms, mesh::EncodeMapFrame("{\"KeepAlive\":true}", ms->zstd));
      }
    }
    // The session locks are taken only after this, to keep the lock order and so that a slow
    // client does not block the registry.
    lock.unlock();
    for (auto& [ms, bytes] : out) {
      // The session may have ended since the messages were worked out; its message is then
      // dropped.
      auto session = ms->session.lock();
      if (!session) continue;
      std::lock_guard sl(session->mu);
      session->PushLocked(ms->stream_id, bytes);
    }
    lock.lock();
  }
}

}  // namespace kivlab
