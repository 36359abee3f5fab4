/*
 * Runs an HTTP or HTTPS service that puts one-time tokens into links and trades them for
 * credentials. Issuing a link stores a ticket under a fresh token; the redeem route checks that
 * ticket, marks it used and, for a camera, also creates an access token that the resolve route
 * later accepts as a bearer header. Both API routes first record the request, then let the
 * configured misbehaviour answer, and only then do the real work. Tickets, access tokens, records
 * and configuration are shared between handlers and callers under one mutex. Start has to come
 * before issuing links, because a link contains the bound host and port.
 */
#include "pairing/pairing_server.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "pairing/test_server.h"

namespace kivlab {

namespace {

using Json = nlohmann::ordered_json;

// Gathers bits in acc and writes one character per six, highest first, without '=' padding. The
// single byte 0xFF gives 63 ('_') from its top six bits; the two bits left are shifted up by four
// to 48 ('w').
std::string Base64Url(const unsigned char* data, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Fewer than six bits are pending here, so what the shift pushes out of the top has been
    // written already.
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// The text is longer than the byte count: 16 bytes give 22 characters, 32 bytes give 43.
std::string RandomBase64Url(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  return Base64Url(buf.data(), buf.size());
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Returns void so that a handler can answer and leave in one statement, "return Reply(...)".
// dump() escapes control characters, so a host name with a NUL or ESC in it still travels as valid
// JSON.
void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// Handlers are registered here, before the server can listen. The certificate is read during this
// call and tls is not kept; a bad one shows up as the is_valid() check in Start.
PairingServer::PairingServer(PairingServerConfig cfg, const CertAndKey* tls) : cfg_(std::move(cfg)) {
  if (tls) {
    tls_ = true;
    server_ = NewHttpsServer(*tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  Route();
}

PairingServer::~PairingServer() { Stop(); }

std::string PairingServer::BaseUrl() const {
  // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with port 8080
  // becomes "[::1]:8080".
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

bool PairingServer::Start(const std::string& host, int port, std::string* why) {
  if (!server_->is_valid()) {
    if (why) *why = "server set-up failed";
    return false;
  }
  host_ = host;
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    // bind_to_port only tells success from failure, so the result is turned into a port or -1 and
    // both branches share the test below.
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) {
    if (why) *why = "cannot listen on " + host + ":" + std::to_string(port);
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void PairingServer::Stop() {
  {
    // The flag is set under the mutex so that a handler about to wait in Misbehave cannot miss the
    // wake-up. Without it, joining would last as long as the configured delay.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) server_->stop();
  // The destructor calls Stop again after an explicit call, and Start may have failed; in both
  // cases there is no thread to join.
  if (thread_.joinable()) thread_.join();
}

std::string PairingServer::NewToken() { return RandomBase64Url(16); }

std::string PairingServer::IssueAgentLink() {
  std::string token = NewToken();
  std::lock_guard lock(mu_);
  tickets_[token] = Ticket{false, "", false};
  return BaseUrl() + "/#pair=" + token;
}

std::string PairingServer::IssueCameraLink(const std::string& camera_id) {
  std::string token = NewToken();
  std::lock_guard lock(mu_);
  bool known = false;
  for (const auto& c : cfg_.cameras) known = known || c.id == camera_id;
  // An unknown camera leaves no ticket behind; the token made above is dropped.
  if (!known) return {};
  tickets_[token] = Ticket{true, camera_id, false};
  return BaseUrl() + "/#pair=" + token;
}

std::vector<std::string> PairingServer::RedeemBodies() const {
  std::lock_guard lock(mu_);
  return redeem_bodies_;
}

std::vector<std::string> PairingServer::ResolveAuthorizations() const {
  std::lock_guard lock(mu_);
  return resolve_auth_;
}

int PairingServer::RequestCount(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  // find() rather than [], so that asking about a path never requested adds no entry and the
  // method can stay const.
  return it == counts_.end() ? 0 : it->second;
}

void PairingServer::Configure(const std::function<void(PairingServerConfig&)>& change) {
  std::lock_guard lock(mu_);
  // The callback runs with mu_ held, so it must not call methods that lock it, such as
  // IssueAgentLink. Requests handled afterwards see the change.
  change(cfg_);
}

// A forced status wins over a redirect, and a redirect over a malformed body. A delay alone
// returns false, so the real answer follows late. Oversize replies are built in the handlers, as
// they need the real fields.
bool PairingServer::Misbehave(const std::string& endpoint, const void* /*req*/, void* res_ptr) {
  auto& res = *static_cast<httplib::Response*>(res_ptr);
  PairingServerConfig cfg;
  {
    std::unique_lock lock(mu_);
    // Works on a copy, so a Configure call during the delay does not change how this request is
    // answered.
    cfg = cfg_;
    if (cfg.misbehave_on != "all" && cfg.misbehave_on != endpoint) return false;
    if (cfg.delay_ms > 0) {
      // Waiting releases the mutex, so other requests go on meanwhile; Stop ends the wait early.
      stop_cv_.wait_for(lock, std::chrono::milliseconds(cfg.delay_ms), [this] { return stopping_; });
    }
  }
  if (cfg.status != 0) {
    Reply(res, cfg.status, Json{{"error", "lab: forced status"}});
    return true;
  }
  if (!cfg.redirect.empty()) {
    res.status = 302;
    res.set_header("Location", cfg.redirect);
    return true;
  }
  if (cfg.malformed) {
    res.status = 200;
    res.set_content("<html>this is not JSON</html>", "text/html");
    return true;
  }
  return false;
}

void PairingServer::Route() {
  server_->Post("/api/pairings/redeem", [this](const httplib::Request& req, httplib::Response& res) {
    {
      // Recorded before any check, so rejected and misbehaving requests are counted too. The lock
      // ends with this block because Misbehave takes it again.
      std::lock_guard lock(mu_);
      counts_["/api/pairings/redeem"]++;
      redeem_bodies_.push_back(req.body);
    }
    if (Misbehave("redeem", &req, &res)) return;
    Json body;
    try {
      body = Json::parse(req.body);
    } catch (const nlohmann::json::exception&) {
      return Reply(res, 400, Json{{"error", "body is not JSON"}});
    }
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string() || body.value("role", "") != "agent") {
      return Reply(res, 400, Json{{"error", "token and role agent required"}});
    }
    // Only the JSON value true marks a camera link; the string "true" compares unequal.
    bool device = body.contains("device_link") && body["device_link"] == true;
    std::string token = body["token"].get<std::string>();

    // Held from the lookup to the marking, so two simultaneous requests cannot both redeem one
    // token. A request of the wrong kind leaves the ticket unused.
    std::lock_guard lock(mu_);
    auto it = tickets_.find(token);
    if (it == tickets_.end()) return Reply(res, 404, Json{{"error", "unknown token"}});
    if (it->second.used) return Reply(res, 410, Json{{"error", "token already used"}});
    if (it->second.camera != device) return Reply(res, 400, Json{{"error", "wrong kind of link"}});
    it->second.used = true;

    Json out = Json::object();
    // ordered_json keeps insertion order, so the padding goes first and the real fields lie behind
    // 10000 characters.
    if (cfg_.oversize && cfg_.misbehave_on != "resolve") out["padding"] = std::string(10000, 'x');
    out["hostname"] = cfg_.hostname.empty() ? "agent-" + RandomHex(4) : cfg_.hostname;
    out["login_server"] = cfg_.login_server;
    out["auth_key"] = cfg_.auth_key;
    if (device) {
      for (const auto& c : cfg_.cameras) {
        if (c.id != it->second.camera_id) continue;
        std::string access = RandomBase64Url(32);
        // Stores the id instead of the camera, so that resolving reports the address and state
        // configured at that time.
        access_[access] = c.id;
        out["camera_id"] = c.id;
        out["camera_name"] = c.name;
        out["camera_access"] = access;
        out["camera_endpoint"] = BaseUrl() + "/api/cameras/resolve";
      }
    }
    Reply(res, 200, out);
  });

  server_->Get("/api/cameras/resolve", [this](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    {
      std::lock_guard lock(mu_);
      counts_["/api/cameras/resolve"]++;
      resolve_auth_.push_back(auth);
    }
    if (Misbehave("resolve", &req, &res)) return;
    const std::string prefix = "Bearer ";
    std::lock_guard lock(mu_);
    // A missing header reads as an empty string and fails here as well, so substr below starts
    // inside the string.
    if (auth.compare(0, prefix.size(), prefix) != 0) return Reply(res, 401, Json{{"error", "bearer token required"}});
    auto it = access_.find(auth.substr(prefix.size()));
    if (it == access_.end()) return Reply(res, 401, Json{{"error", "unknown access token"}});
    for (const auto& c : cfg_.cameras) {
      if (c.id != it->second) continue;
      Json out = Json::object();
      if (cfg_.oversize && cfg_.misbehave_on != "redeem") out["padding"] = std::string(5000, 'x');
      out["id"] = c.id;
      out["name"] = c.name;
      out["address"] = c.address;
      out["online"] = c.online;
      return Reply(res, 200, out);
    }
    Reply(res, 404, Json{{"error", "camera removed"}});
  });

  // Issues links on request, so a running lab can pair any number of times.
  server_->Get("/lab/links", [this](const httplib::Request& req, httplib::Response& res) {
    std::string kind = req.get_param_value("kind");
    // Any kind other than "camera" gives an agent link. No lock is held here, since both issuing
    // methods take it.
    std::string link = kind == "camera" ? IssueCameraLink(req.get_param_value("camera")) : IssueAgentLink();
    if (link.empty()) {
      res.status = 404;
      res.set_content("unknown camera\n", "text/plain");
      return;
    }
    res.set_content(link + "\n", "text/plain");
  });
}

}  // namespace kivlab
