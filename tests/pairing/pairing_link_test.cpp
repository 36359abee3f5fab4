/*
 * Covers the path from a pasted pairing link to a paired node. The first tests feed strings to the
 * parser and token check alone, with no network. The fixture then runs a local server whose next
 * answer each test sets through Answer, calls Redeem, and looks at the returned node or error and
 * at the requests the server recorded. Handlers run on the server's threads, so the canned answer
 * and the recordings are shared under a mutex. The last test uses no server, to see how connection
 * failure and cancellation are reported.
 */
#include "pairing/pairing_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pairing/test_server.h"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;

// 16 bytes are 128 bits, which take 22 characters of 6 bits with 4 bits left over. The final byte
// 0x0F becomes "Dw": D carries 000011 and w carries 110000, whose low four bits are the spare
// zeros.
constexpr const char* kToken = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15

// The test chooses its branch by whether error is empty, so a row fills either redeem or error.
struct LinkCase {
  std::string link;
  std::string redeem;  // expected redeem URL, or empty when an error is expected
  std::string error;
};

TEST(ParsePairingLink, Table) {
  const std::string t = kToken;
  // Accepted links may have whitespace around them, Unicode spaces included. The scheme is
  // lowercased but the host keeps its case. The fragment is percent-decoded before it is checked:
  // %3D becomes "=" and %77 becomes "w", which completes kToken. A broken escape such as %zz is
  // therefore a link error, not a token error. The path must be exactly "/", so leaving it out
  // fails too. The token has to be the whole rest of the fragment: "==" padding, "&x=1", 21 or 23
  // characters, and the standard alphabet's "+" and "/" are refused.
  const std::vector<LinkCase> cases = {
      {"https://pair.example.com/#pair=" + t, "https://pair.example.com/api/pairings/redeem", ""},
      {" \t https://pair.example.com/#pair=" + t + " \r\n", "https://pair.example.com/api/pairings/redeem", ""},
      {"\u00a0\u3000https://pair.example.com/#pair=" + t + "\u2029", "https://pair.example.com/api/pairings/redeem", ""},
      {"HTTPS://pair.example.com/#pair=" + t, "https://pair.example.com/api/pairings/redeem", ""},
      {"HtTpS://Pair.Example.com:8443/#pair=" + t, "https://Pair.Example.com:8443/api/pairings/redeem", ""},
      {"https://[::1]:8443/#pair=" + t, "https://[::1]:8443/api/pairings/redeem", ""},
      {"https://pair.example.com/#pair%3D" + t, "https://pair.example.com/api/pairings/redeem", ""},
      {"https://pair.example.com/#pair=AAECAwQFBgcICQoLDA0OD%77", "https://pair.example.com/api/pairings/redeem", ""},
      // The form of the URL.
      {"https://pair.example.com#pair=" + t, "", "invalid HTTPS pairing link"},
      {"http://pair.example.com/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"ftp://pair.example.com/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://user@pair.example.com/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://user:pw@pair.example.com/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://@pair.example.com/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://pair.example.com/?#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://pair.example.com/?a=b#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://pair.example.com/x#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://pair.example.com//#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://pair.example.com/pair#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://:8443/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https:///#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https:/pair.example.com/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"pair.example.com/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://pair example.com/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://pair.example.com:84x3/#pair=" + t, "", "invalid HTTPS pairing link"},
      {"https://pair.example.com/#pair=%zz", "", "invalid HTTPS pairing link"},
      {"", "", "invalid HTTPS pairing link"},
      // The fragment and the token.
      {"https://pair.example.com/", "", "invalid pairing token"},
      {"https://pair.example.com/#", "", "invalid pairing token"},
      {"https://pair.example.com/#pair", "", "invalid pairing token"},
      {"https://pair.example.com/#pair=", "", "invalid pairing token"},
      {"https://pair.example.com/#Pair=" + t, "", "invalid pairing token"},
      {"https://pair.example.com/#token=" + t, "", "invalid pairing token"},
      {"https://pair.example.com/#pair=" + t.substr(0, 21), "", "invalid pairing token"},
      {"https://pair.example.com/#pair=" + t + "A", "", "invalid pairing token"},
      {"https://pair.example.com/#pair=" + t + "==", "", "invalid pairing token"},
      {"https://pair.example.com/#pair=AAECAwQFBgcICQoLDA0OD+", "", "invalid pairing token"},
      {"https://pair.example.com/#pair=AAECAwQFBgcICQoLDA0OD/", "", "invalid pairing token"},
      {"https://pair.example.com/#pair=AAECAwQFBgcICQoLDA0OD=", "", "invalid pairing token"},
      {"https://pair.example.com/#pair=AAECAwQFBgcICQoLDA0OD.", "", "invalid pairing token"},
      {"https://pair.example.com/#pair=AAECAwQFBgcICQoLDA0ODx", "", "invalid pairing token"},  // spare bits
      {"https://pair.example.com/#pair=AAECAwQFBgcICQoLDA0OD_", "", "invalid pairing token"},
      {"https://pair.example.com/#pair=" + t + "&x=1", "", "invalid pairing token"},
  };
  for (const auto& c : cases) {
    auto got = ParsePairingLink(c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.link << ": " << got.error().message();
      EXPECT_EQ(got->redeem_url, c.redeem) << c.link;
      EXPECT_EQ(got->camera_details_url.substr(0, c.redeem.size() - 21), c.redeem.substr(0, c.redeem.size() - 21));
      // Compared with the plain token, so the rows with an escaped character also check that the
      // decoded form is returned.
      EXPECT_EQ(got->token, t) << c.link;
    } else {
      ASSERT_FALSE(got.ok()) << c.link;
      EXPECT_EQ(got.error().message(), c.error) << c.link;
    }
  }
}

TEST(ParsePairingLink, CameraDetailsUrlKeepsHostAndPort) {
  auto got = ParsePairingLink(std::string("HTTPS://pair.example.com:8443/#pair=") + kToken);
  ASSERT_TRUE(got.ok());
  // Same scheme, host and port as the link, with the path replaced and the fragment, which holds
  // the token, dropped.
  EXPECT_EQ(got->camera_details_url, "https://pair.example.com:8443/api/cameras/resolve");
}

TEST(PairingToken, EveryLastCharacterWithSpareBitsIsRefused) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  int accepted = 0;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // The first 21 characters carry 126 of the 128 bits, so the last one supplies just two and its
    // low four must be zero. A character's index in the alphabet is its 6-bit value, so the
    // multiples of 16 pass: 0, 16, 32 and 48.
    std::string token = std::string(21, 'A') + alphabet[i];
    bool ok = ValidPairingToken(token);
    EXPECT_EQ(ok, i % 16 == 0) << token;
    accepted += ok;
  }
  EXPECT_EQ(accepted, 4);  // A, Q, g, w: one spelling per 16-byte value
}

// A pairing server whose answer each test sets.
class RedeemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records each request before answering, in order of arrival, so that tests can check the
    // exact bytes sent. The lock is needed because this runs on a server thread.
    server_.server().Post("/api/pairings/redeem", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      content_types_.push_back(req.get_header_value("Content-Type"));
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(body_, "application/json");
    });
    // RedirectIsAnErrorAndNotFollowed names this route in its Location header and expects the
    // counter to stay at 0.
    server_.server().Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_hits_;
      res.set_content(good_agent_, "application/json");
    });
    ASSERT_TRUE(server_.Start());
    // Built once the server has started, from the address it reports. The parser takes https links
    // alone, so BaseUrl has to be one.
    link_ = server_.BaseUrl() + "/#pair=" + kToken;
  }

  // Sets the answer for every redeem request until the next call. Leaving out location clears an
  // earlier one, so a redirect does not leak into later requests.
  void Answer(int status, std::string body, std::string location = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }

  // With camera set, the request carries device_link and the answer must also identify a camera;
  // otherwise the agent credentials are enough.
  Result<PairedNode> Redeem(bool camera) {
    return RedeemLink(Scope::Background(), http::Client(5s), link_, camera);
  }

  const std::string good_agent_ = R"({"hostname":"agent-7","login_server":"https://hs.example.com","auth_key":"K"})";
  // Exactly 43 characters is the length a camera redeem accepts; ErrorTable shows 42 and 44 being
  // refused.
  const std::string access43_ = std::string(43, 'a');
  kivlab::TestHttpServer server_{true};
  std::string link_;
  std::mutex mu_;  // guards the fields below
  int status_ = 200;
  std::string body_;
  std::string location_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
  // Atomic because its handler does not take mu_.
  std::atomic<int> elsewhere_hits_{0};
};

TEST_F(RedeemTest, RequestBodiesByteForByte) {
  Answer(200, good_agent_);
  ASSERT_TRUE(Redeem(false).ok());
  // The camera request needs a complete camera answer, or Redeem would fail even though the
  // request was sent correctly.
  Answer(200, R"({"hostname":"agent-7","login_server":"https://hs.example.com","auth_key":"K","camera_id":"c",)"
              R"("camera_name":"n","camera_access":")" + access43_ + "\"}");
  ASSERT_TRUE(Redeem(true).ok());
  std::lock_guard lock(mu_);
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_EQ(bodies_[0], R"({"token":"AAECAwQFBgcICQoLDA0ODw","role":"agent"})");
  // device_link is added for a camera and left out otherwise, rather than sent as false.
  EXPECT_EQ(bodies_[1], R"({"token":"AAECAwQFBgcICQoLDA0ODw","role":"agent","device_link":true})");
  EXPECT_EQ(content_types_[0], "application/json");
}

TEST_F(RedeemTest, AgentRecordAsAnswered) {
  // The answer is read more loosely than a saved file: text after the object is ignored, as are
  // unknown members, and null counts as empty. Without the camera flag, camera fields are passed
  // through as they came, including an endpoint on another host.
  Answer(200, R"({"hostname":"agent-7","login_server":"https://hs.example.com/x?","auth_key":"K","extra":[1,2],)"
              R"("camera_id":"cid","camera_name":null,"camera_endpoint":"https://other.example/api"} trailing text)");
  auto n = Redeem(false);
  ASSERT_TRUE(n.ok()) << n.error().message();
  PairedNode want{"agent-7", "https://hs.example.com/x?", "K", "cid", "", "", "https://other.example/api"};
  EXPECT_EQ(*n, want);
}

TEST_F(RedeemTest, CameraEndpointIsTheLinksOwnHost) {
  Answer(200, R"({"hostname":"agent-7","login_server":"https://hs.example.com","auth_key":"K","camera_id":"c",)"
              R"("camera_name":"Door","camera_access":")" + access43_ +
                  R"(","camera_endpoint":"https://evil.example/api/cameras/resolve"})");
  auto n = Redeem(true);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // In a camera redeem the endpoint comes from the link, not from the answer, so the server cannot
  // point the camera access key at another host.
  EXPECT_EQ(n->camera_endpoint, server_.BaseUrl() + "/api/cameras/resolve");
  EXPECT_EQ(n->camera_access, access43_);
  EXPECT_EQ(n->camera_name, "Door");
}

TEST_F(RedeemTest, ErrorTable) {
  // Kept without braces so that rows can splice further members after it or leave the object open.
  const std::string creds = R"("hostname":"agent-7","login_server":"https://hs.example.com","auth_key":"K")";
  // The padding comes first, pushing the credentials and the closing brace past the size limit, so
  // the part that is read is not complete JSON.
  std::string padded = "{\"pad\":\"" + std::string(8192, ' ') + "\"," + creds + "}";
  // The object closes after 1 + creds + 8 + (8100 - creds) + 2 = 8111 bytes, whatever the length
  // of creds, which is within the limit.
  std::string fits = "{" + creds + ",\"pad\":\"" + std::string(8100 - creds.size(), ' ') + "\"}";
  fits += std::string(9000, '!');  // past the limit, never read
  struct Case {
    int status;
    std::string body;
    bool camera;
    std::string error;  // empty: success
  };
  // Checks run in a fixed order: status, JSON shape, credentials, camera. A 404 or 201 with a good
  // body thus fails on its status, since 200 alone is accepted. A top-level null counts as an
  // empty object and gives the credentials error, while an array or a number is an invalid
  // response. auth_key may not be empty here, although Valid allows that. For a camera, the id,
  // the name and a 43-character access key are each required.
  const std::vector<Case> cases = {
      {201, good_agent_, false, "pairing server returned HTTP 201"},
      {204, "", false, "pairing server returned HTTP 204"},
      {404, good_agent_, false, "pairing server returned HTTP 404"},
      {500, "oops", false, "pairing server returned HTTP 500"},
      {200, "not json", false, "invalid pairing response"},
      {200, "", false, "invalid pairing response"},
      {200, "[" + good_agent_ + "]", false, "invalid pairing response"},
      {200, "\"agent-7\"", false, "invalid pairing response"},
      {200, "42", false, "invalid pairing response"},
      {200, R"({"hostname":7,"login_server":"https://hs.example.com","auth_key":"K"})", false, "invalid pairing response"},
      {200, R"({"hostname":"agent-7","login_server":["https://hs"],"auth_key":"K"})", false, "invalid pairing response"},
      {200, R"({"hostname":"agent-7","login_server":"https://hs.example.com","auth_key":true})", false,
       "invalid pairing response"},
      {200, "{" + creds + R"(,"camera_id":{}})", false, "invalid pairing response"},
      {200, "{" + creds, false, "invalid pairing response"},
      {200, padded, false, "invalid pairing response"},
      {200, fits, false, ""},
      {200, "null", false, "pairing server returned incomplete credentials"},
      {200, "{}", false, "pairing server returned incomplete credentials"},
      {200, R"({"hostname":"Agent-7","login_server":"https://hs.example.com","auth_key":"K"})", false,
       "pairing server returned incomplete credentials"},
      {200, R"({"hostname":"agent","login_server":"https://hs.example.com","auth_key":"K"})", false,
       "pairing server returned incomplete credentials"},
      {200, R"({"hostname":"agent-7","login_server":"https://hs.example.com","auth_key":""})", false,
       "pairing server returned incomplete credentials"},
      {200, R"({"hostname":"agent-7","login_server":"https://hs.example.com","auth_key":null})", false,
       "pairing server returned incomplete credentials"},
      {200, R"({"hostname":"agent-7","login_server":"https://hs.example.com"})", false,
       "pairing server returned incomplete credentials"},
      {200, R"({"hostname":"agent-7","login_server":"http://hs.example.com","auth_key":"K"})", false,
       "pairing server returned incomplete credentials"},
      {200, R"({"hostname":"agent-7","login_server":"https://u@hs.example.com","auth_key":"K"})", false,
       "pairing server returned incomplete credentials"},
      {200, R"({"hostname":"agent-","login_server":"HTTPS://hs.example.com","auth_key":"K"})", false, ""},
      {200, good_agent_, true, "the link does not identify a camera; create a new link from that camera"},
      {200, "{" + creds + R"(,"camera_id":"c","camera_name":"n","camera_access":")" + std::string(42, 'a') + "\"}", true,
       "the link does not identify a camera; create a new link from that camera"},
      {200, "{" + creds + R"(,"camera_id":"c","camera_name":"n","camera_access":")" + std::string(44, 'a') + "\"}", true,
       "the link does not identify a camera; create a new link from that camera"},
      {200, "{" + creds + R"(,"camera_name":"n","camera_access":")" + access43_ + "\"}", true,
       "the link does not identify a camera; create a new link from that camera"},
      {200, "{" + creds + R"(,"camera_id":"c","camera_access":")" + access43_ + "\"}", true,
       "the link does not identify a camera; create a new link from that camera"},
      {200, "{" + creds + R"(,"camera_id":"c","camera_name":"n","camera_access":")" + access43_ + "\"}", true, ""},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.body);
    auto got = Redeem(c.camera);
    if (c.error.empty()) {
      // The streamed part is evaluated just when the check fails, so got.error() is not touched on
      // a success.
      EXPECT_TRUE(got.ok()) << c.body.substr(0, 120) << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.body.substr(0, 120);
      EXPECT_EQ(got.error().message(), c.error) << c.status << " " << c.body.substr(0, 120);
    }
  }
}

TEST_F(RedeemTest, RedirectIsAnErrorAndNotFollowed) {
  Answer(302, "", "/elsewhere");
  auto got = Redeem(false);
  ASSERT_FALSE(got.ok());
  // A redirect is reported like any other status that is not 200, so the token is not sent on to
  // the address in Location.
  EXPECT_EQ(got.error().message(), "pairing server returned HTTP 302");
  EXPECT_EQ(elsewhere_hits_.load(), 0);
}

TEST_F(RedeemTest, LinkErrorsComeFirstAndUnchanged) {
  auto got = RedeemLink(Scope::Background(), http::Client(5s), server_.BaseUrl() + "/#pair=short", false);
  ASSERT_FALSE(got.ok());
  // The parser's message arrives without the "contact pairing server" prefix, and the empty
  // bodies_ below shows that the link is checked before any request goes out.
  EXPECT_EQ(got.error().message(), "invalid pairing token");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(bodies_.empty());
}

TEST(RedeemContact, NoAnswerIsContactPairingServer) {
  kivlab::ProcessLabCa();
  // Relies on nothing listening on loopback port 9. Just the start of the message is compared, as
  // the rest depends on the system's reason. The quoted URL has no fragment, so the token stays
  // out of the error text.
  auto got = RedeemLink(Scope::Background(), http::Client(5s), std::string("https://127.0.0.1:9/#pair=") + kToken, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("contact pairing server: Post \"https://127.0.0.1:9/api/pairings/redeem\": ", 0),
            0u)
      << got.error().message();

  // Cancelled before the call begins. The added prefix must not hide the cause: Is still has to
  // find Canceled, so that callers can tell a deliberate stop from a network failure.
  Scope done = Scope::Background().WithCancel();
  done.Cancel();
  auto cancelled = RedeemLink(done, http::Client(5s), std::string("https://127.0.0.1:9/#pair=") + kToken, false);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(Scope::Canceled()));
  EXPECT_EQ(cancelled.error().message().rfind("contact pairing server: ", 0), 0u);
}

}  // namespace
}  // namespace kiv::pairing
