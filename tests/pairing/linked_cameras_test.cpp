/*
 * Checks how saved camera pairings are listed, looked up at their pairing server, and chosen by ID
 * or name. The fixture saves pairings below a temporary state directory and runs a server that
 * answers by access token, so a test registers an answer before the code under test asks for it.
 * The handler runs on the server's thread and shares the answers and the recorded Authorization
 * headers with the test under one mutex. The selection and address tests at the end need neither
 * server nor files.
 */
#include "pairing/linked_cameras.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "common/files.h"
#include "pairing/test_server.h"
#include "temp_dir.h"

namespace kiv::pairing {
namespace {

using testing_util::TempDir;
using testing_util::WriteAll;

// The pairing server's camera-details resource: each access token gets the
// status and body the test sets for it.
class LinkedCamerasTest : public ::testing::Test {
 protected:
  // The handler is registered before Start, and endpoint_ is built after it, when the server's
  // base URL is settled.
  void SetUp() override {
    server_.server().Get("/api/cameras/resolve", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auth_.push_back(req.get_header_value("Authorization"));
      // Skips the seven characters of "Bearer ", so "Bearer tok-a" looks up "tok-a".
      std::string token = req.get_header_value("Authorization").substr(7);
      auto it = answers_.find(token);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      // Gives the redirect a real target. A client that followed it would end at a path this
      // fixture does not serve, and the error would no longer name 302.
      if (res.status == 302) res.set_header("Location", "/elsewhere");
      res.set_content(it->second.second, "application/json");
    });
    ASSERT_TRUE(server_.Start());
    endpoint_ = server_.BaseUrl() + "/api/cameras/resolve";
  }

  // A camera directory named dir with a pairing whose access token is token.
  void AddCamera(const std::string& dir, const std::string& id, const std::string& name, const std::string& token,
                 int status, const std::string& body, std::string endpoint = {}) {
    std::string path = state_ / ("cameras/" + dir);
    // A failed ASSERT in this helper leaves the helper but not the calling test, which goes on
    // without the camera.
    ASSERT_FALSE(MkdirAll(path, 0700));
    PairedNode n{"agent-" + id, "https://hs.example.com", "", id, name, token,
                 endpoint.empty() ? endpoint_ : endpoint};
    ASSERT_FALSE(SavePairedNode(path, true, n));
    // The server is already running, so the map may be changed only under the lock.
    std::lock_guard lock(mu_);
    answers_[token] = {status, body};
  }

  // Nothing is escaped here, so the arguments must not hold quotes or backslashes.
  static std::string Details(const std::string& id, const std::string& name, const std::string& address, bool online) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"address\":\"" + address +
           "\",\"online\":" + (online ? "true" : "false") + "}";
  }

  kivlab::TestHttpServer server_{true};
  TempDir state_;
  std::string endpoint_;
  std::mutex mu_;  // guards answers_ and auth_
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> auth_;
};

// A missing directory is the normal state before the first camera is paired, so it gives success
// with no entries and not an error.
TEST_F(LinkedCamerasTest, NoCamerasDirectoryIsAnEmptyList) {
  auto list = LinkedCameras(Scope::Background(), state_.path());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(CamerasJsonLine(*list), "[]\n");
}

TEST_F(LinkedCamerasTest, ListingInDirectoryOrderWithResolveOutcomes) {
  // Added as b, a, c to show that the result is sorted by directory name and does not follow the
  // order of creation.
  AddCamera("b", "id-b", "Saved B", "tok-b", 200, Details("id-b", "Current <B>", "100.64.0.5", true));
  AddCamera("a", "id-a", "Saved A", "tok-a", 404, "");
  // An empty address still counts as a good answer: the entry gets the current name, no address
  // and no error.
  AddCamera("c", "id-c", "Saved C", "tok-c", 200, Details("id-c", "C", "", false));
  ::mkdir((state_ / "cameras/d-empty").c_str(), 0700);
  // Neither the directory without a pairing nor the plain file is listed or reported, so three
  // entries remain.
  WriteAll(state_ / "cameras/e-file", "not a camera");

  auto list = LinkedCameras(Scope::Background(), state_.path());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  // The listed ID is the directory name "a", not the pairing server's "id-a", which stays in
  // node.camera_id.
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_EQ((*list)[0].name, "Saved A");
  EXPECT_FALSE((*list)[0].online);
  // A failed lookup is kept in its own entry, which falls back to the saved name and offline. The
  // listing as a whole still succeeds.
  EXPECT_EQ((*list)[0].err.message(), "camera is unavailable (HTTP 404)");
  EXPECT_EQ((*list)[1].name, "Current <B>");
  EXPECT_TRUE((*list)[1].online);
  EXPECT_EQ((*list)[1].addr, "100.64.0.5");
  EXPECT_FALSE((*list)[1].err);
  EXPECT_EQ((*list)[1].dir, state_ / "cameras/b");
  EXPECT_EQ((*list)[1].node.camera_id, "id-b");
  EXPECT_FALSE((*list)[2].addr.has_value());
  EXPECT_FALSE((*list)[2].err);
  EXPECT_EQ(CamerasJsonLine(*list),
            R"([{"id":"a","name":"Saved A","online":false},{"id":"b","name":"Current \u003cB\u003e","online":true},)"
            R"({"id":"c","name":"C","online":false}])"
            "\n");
  std::lock_guard lock(mu_);
  // One request per camera, in listing order, each with that camera's own token.
  EXPECT_EQ(auth_, (std::vector<std::string>{"Bearer tok-a", "Bearer tok-b", "Bearer tok-c"}));
}

TEST_F(LinkedCamerasTest, AnInvalidPairingFailsTheListing) {
  AddCamera("a", "id-a", "A", "tok-a", 200, Details("id-a", "A", "", true));
  ::mkdir((state_ / "cameras/b").c_str(), 0700);
  // The file is readable JSON but not a valid pairing. Unlike a failed lookup, this fails the
  // whole listing, even though camera a is fine.
  WriteAll(state_ / "cameras/b/pairing.json", R"({"hostname":"agent-1","login_server":"http://x"})");
  auto list = LinkedCameras(Scope::Background(), state_.path());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "invalid saved pairing");
}

TEST_F(LinkedCamerasTest, AnUnreadableCamerasDirectoryFailsTheListing) {
  WriteAll(state_ / "cameras", "a file where the directory belongs");
  auto list = LinkedCameras(Scope::Background(), state_.path());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "open " + (state_ / "cameras") + ": not a directory");
}

TEST_F(LinkedCamerasTest, ResolveTable) {
  struct Case {
    int status;
    std::string body;
    std::string endpoint;  // empty: the test server
    std::string error;     // empty: success
    std::optional<std::string> addr;
  };
  const std::string ok = Details("cam", "Name", "100.64.0.9", true);
  // A valid address comes back in canonical form, so fd7a:115c:a1e0:0:0:0:0:9 becomes
  // fd7a:115c:a1e0::9. An unparsable or null one means success without an address, while a number
  // in its place is an error. The ID must match exactly, including case, and the name must not be
  // empty. Text after the JSON object is tolerated. The padded row is well-formed and names the
  // right camera, so its size of over 4096 bytes is what makes it fail.
  const std::vector<Case> cases = {
      {200, ok, "", "", "100.64.0.9"},
      {200, Details("cam", "Name", "fd7a:115c:a1e0:0:0:0:0:9", true), "", "", "fd7a:115c:a1e0::9"},
      {200, Details("cam", "Name", "fe80::1%eth0", true), "", "", "fe80::1%eth0"},
      {200, Details("cam", "Name", "not-an-ip", true), "", "", std::nullopt},
      {200, Details("cam", "Name", "100.64.0.09", true), "", "", std::nullopt},
      {200, R"({"id":"cam","name":"Name","address":null,"online":null,"more":[1]} tail)", "", "", std::nullopt},
      {404, ok, "", "camera is unavailable (HTTP 404)", std::nullopt},
      {302, ok, "", "camera is unavailable (HTTP 302)", std::nullopt},
      {500, ok, "", "camera is unavailable (HTTP 500)", std::nullopt},
      {200, Details("other", "Name", "100.64.0.9", true), "", "invalid camera details", std::nullopt},
      {200, Details("CAM", "Name", "100.64.0.9", true), "", "invalid camera details", std::nullopt},
      {200, Details("cam", "", "100.64.0.9", true), "", "invalid camera details", std::nullopt},
      {200, R"({"id":"cam","address":"100.64.0.9","online":true})", "", "invalid camera details", std::nullopt},
      {200, R"({"id":"cam","name":"Name","address":"100.64.0.9","online":"true"})", "", "invalid camera details",
       std::nullopt},
      {200, R"({"id":"cam","name":"Name","address":5,"online":true})", "", "invalid camera details", std::nullopt},
      {200, "[" + ok + "]", "", "invalid camera details", std::nullopt},
      {200, "null", "", "invalid camera details", std::nullopt},
      {200, "garbage", "", "invalid camera details", std::nullopt},
      {200, "{\"pad\":\"" + std::string(4096, ' ') + "\"," + ok.substr(1), "", "invalid camera details", std::nullopt},
      {200, ok, "http://127.0.0.1:1/api/cameras/resolve", "invalid saved camera endpoint", std::nullopt},
      {200, ok, "https://u:p@127.0.0.1:1/api/cameras/resolve", "invalid saved camera endpoint", std::nullopt},
      {200, ok, "not a url", "invalid saved camera endpoint", std::nullopt},
      {200, ok, "", "invalid saved camera endpoint", std::nullopt},
      {200, ok, "https://127.0.0.1:9/api/cameras/resolve", "camera service is unavailable", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh token per row keeps one row's answer from serving another.
    std::string token = "tok-" + std::to_string(i++);
    {
      std::lock_guard lock(mu_);
      answers_[token] = {c.status, c.body};
    }
    LinkedCamera cam;
    cam.name = "Saved";
    cam.node = PairedNode{"agent-1", "https://hs.example.com", "", "cam", "Saved", token,
                          c.endpoint.empty() ? endpoint_ : c.endpoint};
    // An empty endpoint in the table stands for the test server, so the row that really wants an
    // empty one is recognised by its expected error.
    if (c.endpoint.empty() && c.error == "invalid saved camera endpoint") cam.node.camera_endpoint = "";
    Error e = cam.resolve(Scope::Background(), http::Client(std::chrono::seconds(5)));
    if (c.error.empty()) {
      ASSERT_FALSE(e) << c.body << ": " << e.message();
      EXPECT_EQ(cam.name, "Name");
      // The row with "online":null succeeds but leaves the camera offline; the other successful
      // rows report true.
      EXPECT_TRUE(cam.online || c.body.find("null") != std::string::npos);
    } else {
      ASSERT_TRUE(e) << c.body;
      EXPECT_EQ(e.message(), c.error) << c.status << " " << c.body.substr(0, 100) << " " << c.endpoint;
      // A failed resolve must leave the camera as it was: saved name, offline and, as checked
      // below the branches, no address.
      EXPECT_EQ(cam.name, "Saved");
      EXPECT_FALSE(cam.online);
    }
    EXPECT_EQ(cam.addr, c.addr) << c.body;
  }
}

LinkedCamera Cam(const std::string& id, const std::string& name, Error err = {}) {
  LinkedCamera c;
  c.id = id;
  c.name = name;
  c.err = std::move(err);
  return c;
}

TEST(ChooseCamera, Table) {
  // IDs of 64 characters, as long as the digests that name camera directories. The one made of
  // letters allows a test of upper case.
  const std::string id1(64, '1'), id2(64, '2'), id3(64, 'a');
  const std::vector<LinkedCamera> two_cases = {Cam(id1, "Garden"), Cam(id2, "garden")};
  // The third camera's name equals the first one's ID, and the second carries a lookup error. Both
  // matter in the rows below.
  const std::vector<LinkedCamera> mixed = {Cam(id1, "Straße"), Cam(id2, "Kitchen", Error::New("camera is unavailable (HTTP 404)")),
                                           Cam(id3, std::string(64, '1'))};
  const std::string not_found = "camera not found; list paired cameras or connect it with a camera link";
  const std::string ambiguous = "more than one camera matches; run kiv-client cameras and select the camera by ID";
  struct Case {
    const std::vector<LinkedCamera>* list;
    std::string selector;
    // Can be set together with an error: "kitchen" picks id2 and also returns the error stored in
    // that entry.
    std::string want_id;  // empty: none chosen
    std::string error;
  };
  const std::vector<LinkedCamera> none;
  const std::vector<LinkedCamera> one = {Cam(id1, "Only")};
  // An empty selector works when there is exactly one camera. Names match regardless of case, but
  // IDs must match in full and in case: 63 of the 64 characters, or "A" for "a", find nothing.
  const std::vector<Case> cases = {
      {&none, "", "", not_found},
      {&one, "", id1, ""},
      {&two_cases, "", "", ambiguous},
      {&two_cases, "GARDEN", "", ambiguous},
      {&two_cases, id2, id2, ""},
      {&two_cases, std::string(64, '2').substr(0, 63), "", not_found},
      {&mixed, "STRASSE", "", not_found},  // simple folding: ß does not become ss
      {&mixed, "STRAẞE", id1, ""},        // capital sharp s folds to ß
      {&mixed, "straße", id1, ""},
      {&mixed, "kitchen", id2, "camera is unavailable (HTTP 404)"},
      {&mixed, id1, id1, ""},  // the ID wins over the later camera whose name equals it
      {&mixed, std::string(64, 'A'), "", not_found},
      {&mixed, "Garage", "", not_found},
  };
  for (const auto& c : cases) {
    LinkedCamera out;
    Error e = ChooseCamera(*c.list, c.selector, &out);
    EXPECT_EQ(e.message(), c.error) << c.selector;
    // When nothing is chosen, out must keep its empty ID.
    EXPECT_EQ(out.id, c.want_id) << c.selector;
  }
}

// Text is normalised to lower case and an IPv4-mapped address keeps its mapped form. A zone after
// "%" must not be empty and is refused on IPv4.
TEST(ParseIPAddress, Forms) {
  EXPECT_EQ(ParseIpAddress("100.64.0.1"), "100.64.0.1");
  EXPECT_EQ(ParseIpAddress("::ffff:1.2.3.4"), "::ffff:1.2.3.4");
  EXPECT_EQ(ParseIpAddress("FD7A::1"), "fd7a::1");
  EXPECT_EQ(ParseIpAddress("fe80::1%"), std::nullopt);
  EXPECT_EQ(ParseIpAddress("1.2.3"), std::nullopt);
  EXPECT_EQ(ParseIpAddress("1.2.3.4%eth0"), std::nullopt);
  EXPECT_EQ(ParseIpAddress(""), std::nullopt);
}

}  // namespace
}  // namespace kiv::pairing
