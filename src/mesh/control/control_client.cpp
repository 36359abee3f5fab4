/*
 * Keeps a node registered with its control server and its network map current. Connection dials a
 * shared HTTP/2 connection on demand, and Post sends the short requests over it. Register and
 * Logout change the saved identity, while the thread begun by StartMapPoll reads the streamed map
 * into netmap_, which WaitNetMap waits for. mu_ guards the identity, connection, endpoints and
 * map, and is released before network calls and the map callback. Close stops the thread first,
 * then logs out an ephemeral node and drops the connection.
 */
#include "mesh/control/control_client.h"

#include <algorithm>
#include <random>

#include "common/quote.h"
#include "mesh/control/h2_client.h"
#include "mesh/tailcfg/key_text.h"
#include "mesh/control/map_frame.h"
#include "mesh/tailcfg/messages.h"
#include "mesh/control/ts2021_dial.h"

namespace kiv::mesh {
namespace {

constexpr size_t kMaxReplyBody = 1u << 20;
constexpr auto kCloseLogoutTimeout = std::chrono::seconds(5);

// Limits what a reply can add to an error or log line to its first 200 bytes, before quoting.
std::string Excerpt(const std::string& body) {
  std::string s = body.substr(0, 200);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return Quote(s);
}

}  // namespace

// One shared instance, attached as a cause by RegisterOnce, so callers can test with Is whatever
// the message says.
const Error& ErrRegistrationRefused() {
  static const Error kSentinel = Error::New("registration refused");
  return kSentinel;
}
const Error& ErrNodeKeyExpired() {
  static const Error kSentinel = Error::New("node key expired");
  return kSentinel;
}
const Error& ErrNeedsAuthKey() {
  static const Error kSentinel = Error::New("a pre-auth key is needed");
  return kSentinel;
}

// The URL and directory are checked before the identity is loaded or created. The machine and node
// keys come from that identity, but the disco key is new for each client.
Result<std::unique_ptr<ControlClient>> ControlClient::Create(ControlClientOptions options) {
  if (auto url = ControlUrl::Parse(options.control_url); !url) return url.error();
  if (options.state_dir.empty()) return Error::New("control client: no state directory");
  auto identity = LoadOrCreateNodeIdentity(options.state_dir);
  if (!identity) return identity.error();
  std::unique_ptr<ControlClient> cc(new ControlClient(std::move(options)));
  cc->identity_ = std::move(*identity);
  cc->disco_key_ = NewPrivateKey();
  return cc;
}

ControlClient::~ControlClient() { Close(); }

void ControlClient::Log(const std::string& line) const {
  if (opts_.logf) opts_.logf("control: " + line);
}

crypto::PublicKey ControlClient::MachinePublicKey() const {
  std::lock_guard lock(mu_);
  return PublicFromPrivate(identity_.machine_key);
}
// The lock matters because a key rotation or Logout replaces the node key while the client runs.
crypto::PublicKey ControlClient::NodePublicKey() const {
  std::lock_guard lock(mu_);
  return PublicFromPrivate(identity_.node_key);
}
crypto::SecretKey ControlClient::NodePrivateKey() const {
  std::lock_guard lock(mu_);
  return identity_.node_key;
}
crypto::PublicKey ControlClient::DiscoPublicKey() const {
  std::lock_guard lock(mu_);
  return PublicFromPrivate(disco_key_);
}
crypto::SecretKey ControlClient::DiscoPrivateKey() const {
  std::lock_guard lock(mu_);
  return disco_key_;
}

// Returns the shared connection while it works, else dials a new one. The keys are copied under
// mu_ and the dial runs without it, so a slow server does not block the other methods.
Result<std::shared_ptr<H2Client>> ControlClient::Connection(const Scope& scope) {
  crypto::SecretKey machine_key;
  std::optional<crypto::PublicKey> server_key;
  {
    std::lock_guard lock(mu_);
    if (h2_ && !h2_->Broken()) return h2_;
    machine_key = identity_.machine_key;
    server_key = server_key_;
  }
  auto url = ControlUrl::Parse(opts_.control_url);
  if (!url) return url.error();
  TlsOptions tls{opts_.ca_file};
  const bool cached = server_key.has_value();
  if (!server_key) {
    auto key = FetchServerKey(scope, *url, opts_.capability_version, tls);
    if (!key) return key.error();
    server_key = *key;
  }
  auto conn = DialNoise(scope, *url, opts_.capability_version, machine_key, *server_key, tls);
  if (!conn && cached && !scope.Done()) {
    // The operator may have made the server a new key: ask for it again
    // rather than failing with the old one for the life of the process.
    {
      std::lock_guard lock(mu_);
      server_key_.reset();
    }
    auto key = FetchServerKey(scope, *url, opts_.capability_version, tls);
    if (!key) return Error::Wrap(key.error(), conn.error().message());
    // The same key again means a stale key was not the cause, so the first dial's error is
    // returned.
    if (*key == *server_key) return conn.error();
    Log("the control server has a new Noise key");
    server_key = *key;
    conn = DialNoise(scope, *url, opts_.capability_version, machine_key, *server_key, tls);
  }
  if (!conn) return conn.error();
  auto h2 = H2Client::Start(std::move(*conn), url->authority);
  if (!h2) return h2.error();
  std::shared_ptr<H2Client> shared(std::move(*h2));
  std::shared_ptr<H2Client> old;
  {
    std::lock_guard lock(mu_);
    // The server key is remembered only once a connection made with it has started.
    server_key_ = server_key;
    old = std::move(h2_);
    h2_ = shared;
  }
  if (old) old->Close();
  return shared;
}

// The comparison stops a late caller from dropping a newer connection that another thread has
// already stored. Pass a separate pointer, not h2_ itself: reset would empty it before the Close
// below.
void ControlClient::DropConnection(const std::shared_ptr<H2Client>& broken) {
  {
    std::lock_guard lock(mu_);
    if (h2_ != broken) return;
    h2_.reset();
  }
  broken->Close();
}

// A status other than 200 is not an error here; callers compare *status themselves, and only after
// checking the result, since it stays unset when no response came. A failed request drops the
// connection only if that is broken, so other users of it are not disturbed.
Result<std::string> ControlClient::Post(const Scope& scope, const std::string& path, const std::string& body,
                                        int* status) {
  auto h2 = Connection(scope);
  if (!h2) return h2.error();
  auto resp = (*h2)->Do(scope, "POST", path, {{"content-type", "application/json"}}, body);
  if (!resp) {
    if ((*h2)->Broken()) DropConnection(*h2);
    return resp.error();
  }
  *status = (*resp)->status();
  auto text = (*resp)->ReadAll(scope, kMaxReplyBody);
  if (!text && (*h2)->Broken()) DropConnection(*h2);
  return text;
}

// Sends one register request and sorts the reply. *retry_with_key turns true only for an expired
// node key or a demand for interactive login, where a pre-auth key may help; transport errors and
// refusals leave it false.
Error ControlClient::RegisterOnce(const Scope& scope, const std::string& auth_key, bool rotate,
                                  bool* retry_with_key) {
  *retry_with_key = false;
  RegisterRequest req;
  {
    std::lock_guard lock(mu_);
    if (rotate) {
      // The outgoing key is kept as old_node_key so that the request can name both, and it stays
      // saved until the server accepts the new one.
      identity_.old_node_key = identity_.node_key;
      identity_.node_key = NewPrivateKey();
      identity_.registered = false;
      // The rotation must survive a crash before the server answers.
      if (Error err = SaveNodeIdentity(opts_.state_dir, identity_)) return err;
    }
    req.version = opts_.capability_version;
    req.node_key = PublicFromPrivate(identity_.node_key);
    if (identity_.old_node_key) req.old_node_key = PublicFromPrivate(*identity_.old_node_key);
    req.auth_key = auth_key;
    req.ephemeral = opts_.ephemeral;
    req.hostinfo = {opts_.hostname, std::string(HostOs()), opts_.ipn_version, preferred_derp_, mapping_varies_};
  }
  int status = 0;
  auto body = Post(scope, "/machine/register", EncodeRegisterRequest(req), &status);
  if (!body) return body.error();
  if (status != 200) return Error::New("server answered " + std::to_string(status) + ": " + Excerpt(*body));
  auto reply = ParseRegisterReply(*body);
  if (!reply) return reply.error();
  if (!reply->error.empty()) return Error::WithCause("registration refused: " + reply->error, ErrRegistrationRefused());
  if (reply->node_key_expired) {
    *retry_with_key = true;
    return Error::WithCause("node key expired; a new pre-auth key is needed", ErrNodeKeyExpired());
  }
  if (!reply->auth_url.empty()) {
    *retry_with_key = true;
    return Error::WithCause("server asks for an interactive login; a pre-auth key is needed", ErrNeedsAuthKey());
  }
  // This is only logged: the registration is saved all the same.
  if (!reply->machine_authorized) Log("machine not yet authorized by the server");
  std::lock_guard lock(mu_);
  // A rejoin changes nothing on disk, and the synced write costs more than
  // the whole exchange on a fast link.
  bool unchanged = identity_.registered && identity_.control_url == opts_.control_url &&
                   identity_.ephemeral == opts_.ephemeral && !identity_.old_node_key;
  if (unchanged) return {};
  identity_.registered = true;
  identity_.control_url = opts_.control_url;
  identity_.ephemeral = opts_.ephemeral;
  identity_.old_node_key.reset();
  if (Error err = SaveNodeIdentity(opts_.state_dir, identity_)) return err;
  return {};
}

Error ControlClient::Register(const Scope& scope) {
  bool saved;
  {
    std::lock_guard lock(mu_);
    // A saved registration counts only for the control URL it was made with; with another URL the
    // pre-auth key is needed at once.
    saved = identity_.registered && identity_.control_url == opts_.control_url;
  }
  bool retry = false;
  bool rotate = false;
  if (saved) {
    Error err = RegisterOnce(scope, "", false, &retry);
    if (!err) {
      Log("rejoined under the saved registration");
      return {};
    }
    if (!retry || opts_.auth_key.empty()) return Error::Wrap(err, "register");
    Log("saved registration not accepted (" + err.message() + "); registering with the pre-auth key");
    // Only an expired key is replaced on the next try; after a login demand the node key stays the
    // same.
    rotate = err.Is(ErrNodeKeyExpired());
  } else if (opts_.auth_key.empty()) {
    return Error::WithCause("register: no pre-auth key and no saved registration for " + opts_.control_url + " in " +
                                opts_.state_dir,
                            ErrNeedsAuthKey());
  }
  Error err = RegisterOnce(scope, opts_.auth_key, rotate, &retry);
  // Reached when the pre-auth key was sent with an old node key that proved expired. Testing
  // !rotate allows one retry, so a server that calls a new key expired too cannot cause a loop.
  if (err && err.Is(ErrNodeKeyExpired()) && !rotate) err = RegisterOnce(scope, opts_.auth_key, true, &retry);
  if (err) return Error::Wrap(err, "register");
  Log("registered with the pre-auth key");
  return {};
}

std::string ControlClient::MapRequestBody(bool stream) {
  std::lock_guard lock(mu_);
  MapRequest req;
  req.version = opts_.capability_version;
  req.node_key = PublicFromPrivate(identity_.node_key);
  req.disco_key = PublicFromPrivate(disco_key_);
  req.stream = stream;
  // The streaming poll wants the peers; a lite update only reports this node's own state.
  req.omit_peers = !stream;
  req.endpoints = endpoints_;
  req.endpoint_types = endpoint_types_;
  req.hostinfo = {opts_.hostname, std::string(HostOs()), opts_.ipn_version, preferred_derp_, mapping_varies_};
  return EncodeMapRequest(req);
}

Error ControlClient::UpdateEndpoints(const Scope& scope, std::vector<std::string> endpoints, int preferred_derp,
                                     std::optional<std::vector<int>> types) {
  {
    std::lock_guard lock(mu_);
    // Types describe one particular endpoint list. If ["a"] was stored with types [1], sending
    // ["a"] without types keeps [1], while sending ["b"] clears them.
    if (types) {
      endpoint_types_ = std::move(*types);
    } else if (endpoints != endpoints_) {
      endpoint_types_.clear();
    }
    // Stored before sending, so even if the post fails the next map request carries the new
    // values.
    endpoints_ = std::move(endpoints);
    preferred_derp_ = preferred_derp;
  }
  int status = 0;
  auto body = Post(scope, "/machine/map", MapRequestBody(false), &status);
  if (!body) return Error::Wrap(body.error(), "lite update");
  if (status != 200) return Error::New("lite update: server answered " + std::to_string(status) + ": " + Excerpt(*body));
  return {};
}

Error ControlClient::SetPreferredDERP(const Scope& scope, int region) {
  std::vector<std::string> endpoints;
  {
    std::lock_guard lock(mu_);
    // Sending the same list back keeps the stored endpoint types. It is copied first because
    // UpdateEndpoints takes mu_ itself.
    endpoints = endpoints_;
  }
  return UpdateEndpoints(scope, std::move(endpoints), region);
}

void ControlClient::SetMappingVariesByDestIP(std::optional<bool> varies) {
  std::lock_guard lock(mu_);
  // Nothing is sent here; the next request that carries hostinfo reports the value.
  mapping_varies_ = varies;
}

Error ControlClient::Logout(const Scope& scope) {
  RegisterRequest req;
  {
    std::lock_guard lock(mu_);
    req.version = opts_.capability_version;
    req.node_key = PublicFromPrivate(identity_.node_key);
    req.logout = true;
    req.ephemeral = opts_.ephemeral;
    req.hostinfo = {opts_.hostname, std::string(HostOs()), opts_.ipn_version, preferred_derp_, mapping_varies_};
  }
  int status = 0;
  auto body = Post(scope, "/machine/register", EncodeRegisterRequest(req), &status);
  if (!body) return Error::Wrap(body.error(), "logout");
  if (status != 200) return Error::New("logout: server answered " + std::to_string(status) + ": " + Excerpt(*body));
  std::lock_guard lock(mu_);
  // Changed only after a 200, so a failed request leaves the registration saved. The new node key,
  // with no old one beside it, keeps the next registration from using the logged-out key.
  identity_.registered = false;
  identity_.node_key = NewPrivateKey();
  identity_.old_node_key.reset();
  if (Error err = SaveNodeIdentity(opts_.state_dir, identity_)) return Error::Wrap(err, "logout");
  return {};
}

Error ControlClient::StartMapPoll(NetMapCallback cb) {
  std::lock_guard lock(mu_);
  // Close sets closed_ under the same lock, so no thread can start after Close has looked for one
  // to join. joinable() stays true until that join, even if the loop has ended, which limits a
  // client to one poll.
  if (closed_) return Error::New("map poll: client closed");
  if (poll_thread_.joinable()) return Error::New("map poll: already started");
  callback_ = std::move(cb);
  poll_thread_ = std::thread([this] { PollLoop(); });
  return {};
}

Result<NetMap> ControlClient::WaitNetMap(const Scope& scope) {
  std::unique_lock lock(mu_);
  // Short slices notice the scope's end; a new map wakes the wait at once.
  while (!netmap_.Complete()) {
    if (closed_) return Error::New("wait for network map: client closed");
    if (scope.Done()) {
      Error err = Error::Wrap(scope.Err(), "wait for network map");
      // The poll error joins only the text; the cause stays the scope's error, so callers can
      // still test for it.
      if (poll_err_) err = Error::WithCause(err.message() + " (last poll error: " + poll_err_.message() + ")", scope.Err());
      return err;
    }
    netmap_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return netmap_.Current();
}

std::optional<NetMap> ControlClient::CurrentNetMap() const {
  std::lock_guard lock(mu_);
  if (!netmap_.Complete()) return std::nullopt;
  return netmap_.Current();
}

Error ControlClient::PollError() const {
  std::lock_guard lock(mu_);
  return poll_err_;
}

// Runs one map stream and returns only with an error, which PollLoop takes as the signal to open
// another. Setup steps get a watchdog timeout of their own, so a silent server cannot hold any of
// them forever.
Error ControlClient::PollOnce() {
  const Scope& scope = poll_scope_;
  auto h2 = Connection(scope.WithTimeout(opts_.watchdog));
  if (!h2) return h2.error();
  auto resp = (*h2)->Do(scope.WithTimeout(opts_.watchdog), "POST", "/machine/map",
                        {{"content-type", "application/json"}}, MapRequestBody(true));
  if (!resp) {
    if ((*h2)->Broken()) DropConnection(*h2);
    return resp.error();
  }
  if ((*resp)->status() == 404) {
    auto body = (*resp)->ReadAll(scope.WithTimeout(opts_.watchdog), kMaxReplyBody);
    Log("server does not know this node (" + (body ? Excerpt(*body) : std::string()) + "); registering again");
    if (Error err = Register(scope.WithTimeout(opts_.watchdog))) return err;
    // Ending with an error even after success makes PollLoop start over, and MapRequestBody then
    // uses the identity as Register left it.
    return Error::New("registered again after the server forgot the node");
  }
  if ((*resp)->status() != 200) {
    auto body = (*resp)->ReadAll(scope.WithTimeout(opts_.watchdog), kMaxReplyBody);
    return Error::New("server answered " + std::to_string((*resp)->status()) + ": " +
                      (body ? Excerpt(*body) : std::string()));
  }
  // Endpoints and the home region travel in lite updates: the server may
  // ignore them in a streaming request.
  if (Error err = UpdateEndpoints(scope.WithTimeout(opts_.watchdog), [&] {
        std::lock_guard lock(mu_);
        return endpoints_;
      }(), [&] {
        std::lock_guard lock(mu_);
        return preferred_derp_;
      }())) {
    // A failed lite update does not end the poll, since the map stream is already open.
    Log(err.message());
  }

  MapFrameReader frames;
  char buf[16384];
  for (;;) {
    // The timeout starts anew with each Read, so a stream may last indefinitely as long as some
    // bytes arrive within opts_.watchdog.
    auto n = (*resp)->Read(scope.WithTimeout(opts_.watchdog), buf, sizeof buf);
    if (!n) {
      // Checked first, so that a canceled poll is not reported as a broken connection or a silent
      // server.
      if (scope.Done()) return scope.Err();
      if ((*h2)->Broken()) DropConnection(*h2);
      if (n.error().Is(Scope::DeadlineExceeded())) {
        return Error::New("no message from the control server within the watchdog time");
      }
      return n.error().Is(Eof()) ? Error::New("server ended the map stream") : n.error();
    }
    frames.Feed(std::string_view(buf, *n));
    // One read can hold several frames or just part of one. Next is called until it has no
    // complete frame left, and the reader keeps its state across reads.
    for (;;) {
      auto payload = frames.Next();
      if (!payload) return payload.error();
      if (!*payload) break;
      auto json = DecodeMapPayload(**payload);
      if (!json) return json.error();
      auto msg = ParseMapResponse(*json);
      if (!msg) return msg.error();
      NetMap snapshot;
      NetMapCallback cb;
      {
        std::lock_guard lock(mu_);
        auto changed = netmap_.Apply(*msg);
        if (!changed) return changed.error();
        poll_err_ = {};
        // A message without changes still clears poll_err_, but wakes no waiter and runs no
        // callback.
        if (!*changed) continue;
        snapshot = netmap_.Current();
        cb = callback_;
      }
      netmap_cv_.notify_all();
      // Runs on the poll thread with mu_ released and a snapshot of its own, so it may call
      // methods such as CurrentNetMap. It must not call Close, which joins this very thread.
      if (cb) cb(snapshot);
    }
  }
}

void ControlClient::PollLoop() {
  std::mt19937 rng(std::random_device{}());
  int failures = 0;
  while (!poll_scope_.Done()) {
    Error err = PollOnce();
    // A poll ended by Close is no failure; leaving here keeps the last map and poll error as they
    // were.
    if (poll_scope_.Done()) break;
    {
      std::lock_guard lock(mu_);
      // After the reset below, CurrentNetMap returns nothing and WaitNetMap blocks until a new
      // stream has delivered a complete map.
      poll_err_ = err;
      // A new stream starts with a full map again.
      netmap_ = NetMapState();
    }
    Log("map poll: " + err.message());
    ++failures;
    // Grows with the square of the count: 10, 40, then 90 ms, up to max_backoff. Jitter is applied
    // after the cap, so the third wait is between 45 and 135 ms and a capped one may exceed
    // max_backoff by half.
    auto backoff = std::min<Clock::duration>(std::chrono::milliseconds(10) * failures * failures, opts_.max_backoff);
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    poll_scope_.WaitFor(std::chrono::duration_cast<Clock::duration>(backoff * jitter(rng)));
  }
}

void ControlClient::Close() {
  // Held to the end, so a second Close returns only after the first has finished its work.
  std::lock_guard close_lock(close_mu_);
  bool ephemeral_registered;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ephemeral_registered = opts_.ephemeral && identity_.registered;
  }
  netmap_cv_.notify_all();
  // Cancel comes before join because it ends both the stream read and the backoff wait. mu_ must
  // be free here, as the thread still needs it to finish.
  poll_scope_.Cancel();
  if (poll_thread_.joinable()) poll_thread_.join();
  // Logging out after the join means no poll can register the node again behind it. It needs a
  // scope of its own, as poll_scope_ is already canceled, and runs before h2_ is dropped so that
  // it can reuse the connection.
  if (ephemeral_registered) {
    if (Error err = Logout(Scope::Background().WithTimeout(kCloseLogoutTimeout))) Log(err.message());
  }
  std::shared_ptr<H2Client> h2;
  {
    std::lock_guard lock(mu_);
    h2 = std::move(h2_);
  }
  if (h2) h2->Close();
}

}  // namespace kiv::mesh
