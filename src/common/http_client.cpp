/*
 * Sends one HTTP request per call of Client::Do and returns the answer with its body cut at a size
 * limit. Do checks the scope, the URL and the headers before it touches the network, sets up a
 * libcurl easy handle, and drives it through a multi handle so that the wait can also watch the
 * scope's descriptor. During the transfer OnHeader and OnBody fill a Transfer on Do's stack.
 * Afterwards Do turns libcurl's result into a Response or an error that starts with the method and
 * the URL.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/equal_fold.h"
#include "common/version.h"

namespace kiv::http {

namespace {

// "kiv-client/" and the version.
const std::string& UserAgent() {
  static const std::string kAgent = "kiv-client/" + std::string(kVersion);
  return kAgent;
}

// libcurl's global set-up should run once before other use; call_once makes threads that arrive
// together wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  Response resp;
  // The body never grows beyond this, which keeps the subtraction in OnBody from wrapping.
  size_t max_body = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->max_body - t->resp.body.size();
  // With a limit of 10 and 8 bytes held, a chunk of 5 adds 2 and sets the flag. A body of exactly
  // the limit passes without it.
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.body_truncated = true;
    return 0;  // stops the transfer: the rest is never read
  }
  t->resp.body.append(data, len);
  return len;
}

// libcurl hands over one header line at a time and aborts unless the full length is returned, so
// lines that are skipped, such as the blank one at the end, return it as well.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line starts a new answer (after interim 1xx answers).
  if (line.substr(0, 5) == "HTTP/") {
    t->resp.headers.clear();
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Only for error texts: "GET" becomes "Get".
std::string MethodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    w.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                         : std::tolower(static_cast<unsigned char>(c))));
  }
  return w;
}

// Treats a variable set to an empty string like one that is not set.
const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

const Error& ErrTimeout() {
  static const Error kSentinel = Error::New("Client.Timeout exceeded");
  return kSentinel;
}

// The first match wins, ignoring case; a missing header and an empty one both give an empty
// string.
std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

Result<Request> NewRequest(std::string method, std::string_view url, std::string body) {
  auto u = ParseUrl(url);
  if (!u) return u.error();
  if (u->has_fragment) return Error::New("invalid URL: fragment in request URL");
  Request r;
  r.method = std::move(method);
  r.url = std::string(url);
  r.body = std::move(body);
  return r;
}

// A status such as 404 is still a successful result here; errors are for requests that got no
// complete answer, apart from a body cut at max_body.
Result<Response> Client::Do(const Scope& scope, const Request& req, size_t max_body) const {
  GlobalInit();
  std::string prefix = fmt::format("{} \"{}\"", MethodWord(req.method), req.url);
  if (Error e = scope.Err()) return Error::Wrap(e, prefix);
  // Checked again although NewRequest does so, since a Request can also be filled in by hand.
  auto parsed = ParseUrl(req.url);
  if (!parsed) return Error::Wrap(parsed.error(), prefix);
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Error::New(fmt::format("{}: unsupported protocol scheme \"{}\"", prefix, parsed->scheme));
  }
  if (parsed->has_fragment) return Error::New(prefix + ": fragment in request URL");

  // A line break in a header would start a header of the value's choosing.
  for (const auto& [k, v] : req.headers) {
    // The lengths are given because the sets contain a zero byte, at which a plain literal would
    // end. A colon in the name would move the point where name and value are split.
    if (k.empty() || k.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New(fmt::format("{}: invalid header field for \"{}\"", prefix, k));
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error::New(prefix + ": cannot set up the HTTP client");

  Transfer t;
  t.max_body = max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();

  curl_slist* raw_headers = nullptr;
  bool has_agent = false;
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, "User-Agent")) has_agent = true;
    raw_headers = curl_slist_append(raw_headers, fmt::format("{}: {}", k, v).c_str());
  }
  // No "Expect: 100-continue" round trip for request bodies.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // libcurl does not copy this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary answer with its 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy disables proxies, including those named by environment
  // variables such as https_proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which does not mix with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, from connecting to the last byte; 0 means no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = EnvOrNull("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = EnvOrNull("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  if (!has_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells libcurl not to wait for a body, which an answer to HEAD does not carry.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // libcurl keeps only the pointer, so req.body must stay unchanged during the call; the
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Replaces just the method word, so PUT or DELETE send their body the way POST does.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  curl_waitfd wake{scope.WakeFd(), CURL_WAIT_POLLIN, 0};
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return Error::New(fmt::format("{}: {}", prefix, curl_multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Tested before the scope, so an answer that is already complete is returned even if the scope
    // ended in the same moment.
    if (finished || running == 0) break;
    if (scope.Done()) break;
    wake.revents = 0;
    // Sleeps until a socket or the scope's descriptor is ready, for one second at most, after
    // which the scope is checked anyway.
    curl_multi_poll(multi.get(), &wake, 1, 1000, nullptr);
    if (scope.Done()) break;
  }
  curl_multi_remove_handle(multi.get(), h);

  if (!finished) {
    if (Error e = scope.Err()) return Error::Wrap(e, prefix);
    return Error::New(prefix + ": transfer ended without a result");
  }
  // OnBody stopped the transfer on purpose when the limit was reached. Without this, a cut body
  // would be reported as a write error.
  if (result == CURLE_WRITE_ERROR && t.resp.body_truncated) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) return Error::Wrap(ErrTimeout(), prefix);
  if (result != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, so the general text for the code stands
    // in.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Error::New(fmt::format("{}: {}", prefix, detail));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  return std::move(t.resp);
}

}  // namespace kiv::http
