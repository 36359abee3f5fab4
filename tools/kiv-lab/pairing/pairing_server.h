// The lab's pairing server: issues Agent and camera links, redeems their
// tokens for node credentials, and answers camera-details requests. It can
// be told to misbehave so clients can be tested against a broken server.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lab_ca.h"

namespace httplib {
class Server;
}

namespace kivlab {

struct LabCamera {
  std::string id;
  std::string name;
  std::string address;
  bool online = true;
};

// A host name that is valid for a pairing (it begins with "agent-") but made
// to take over a terminal: a window title, a clear screen, a NUL, a carriage
// return and colour by the one-byte CSI.
inline constexpr char kHostileHostNameBytes[] = "agent-\x1b]0;pwned\x07\x1b[2J\0cut\rover\xc2\x9b" "31mred";
inline constexpr std::string_view kHostileHostName(kHostileHostNameBytes, sizeof kHostileHostNameBytes - 1);

struct PairingServerConfig {
  std::string login_server = "https://headscale.lab.invalid";
  std::string auth_key;  // handed out with every redeemed link
  std::string hostname;  // handed out with every redeemed link; empty: "agent-" and 8 random hex digits
  std::vector<LabCamera> cameras;

  // Misbehaviour, for "redeem", "resolve" or "all" endpoints.
  std::string misbehave_on = "all";
  int status = 0;            // answer with this status instead
  std::string redirect;      // answer 302 to this URL
  bool oversize = false;     // valid JSON that ends after the client's read limit
  bool malformed = false;    // a body that is not JSON
  int delay_ms = 0;          // wait before answering
};

class PairingServer {
 public:
  // With tls the server speaks HTTPS with that certificate, else HTTP.
  PairingServer(PairingServerConfig cfg, const CertAndKey* tls);
  ~PairingServer();
  PairingServer(const PairingServer&) = delete;
  PairingServer& operator=(const PairingServer&) = delete;

  // Listens on host:port (0 picks a free port) and serves on a thread.
  bool Start(const std::string& host, int port, std::string* why);
  void Stop();

  int port() const { return port_; }
  std::string BaseUrl() const;

  std::string IssueAgentLink();
  // Empty when no configured camera has this id.
  std::string IssueCameraLink(const std::string& camera_id);

  // What clients sent, for tests.
  std::vector<std::string> RedeemBodies() const;
  std::vector<std::string> ResolveAuthorizations() const;
  int RequestCount(const std::string& path) const;

  void Configure(const std::function<void(PairingServerConfig&)>& change);

 private:
  struct Ticket {
    bool camera = false;
    std::string camera_id;
    bool used = false;
  };
  void Route();
  // True when the misbehaviour answered the request already.
  bool Misbehave(const std::string& endpoint, const void* req, void* res);
  std::string NewToken();

  mutable std::mutex mu_;  // guards everything below it
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  PairingServerConfig cfg_;
  std::map<std::string, Ticket> tickets_;            // by token
  std::map<std::string, std::string> access_;        // camera access token -> camera id
  std::vector<std::string> redeem_bodies_;
  std::vector<std::string> resolve_auth_;
  std::map<std::string, int> counts_;

  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;
};

}  // namespace kivlab
