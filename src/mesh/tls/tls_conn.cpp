/*
 * Runs TLS over a connected socket with OpenSSL, as client or server. NewImpl makes the socket
 * non-blocking and ties it to an SSL object; Handshake, Read and Write then follow one pattern:
 * call OpenSSL under the mutex and, when it wants the socket, release the mutex and poll in Wait.
 * A blocked reader therefore does not hold up a writer. Close sets a flag and signals an eventfd
 * that Wait also polls, so that blocked calls return.
 */
#include "mesh/tls/tls_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace kiv::mesh::tls {

namespace {

// Waits are re-evaluated at least this often so that a deadline changed by
// another thread during a call takes effect.
constexpr int kMaxPollSliceMs = 200;

// Empties the OpenSSL error queue into one text, oldest error first. The queue belongs to the
// thread, so this must run on the one whose call failed.
std::string OpensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

bool IsAddressLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(s->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(s->sin6_port));
  }
  return "";
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone away must
// give an error, not kill the process with SIGPIPE.
int SockWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag makes SSL_get_error answer SSL_ERROR_WANT_WRITE instead of SSL_ERROR_SYSCALL;
  // without it a full send buffer would look like a broken connection. An interrupted call is
  // retried the same way.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SockRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO after its handshake messages and takes 0 as failure, so flush must
// report success although nothing is buffered here.
long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SockCreate(BIO* b) {
  // BIO_read and BIO_write refuse a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv-socket");
    BIO_meth_set_write(m, SockWrite);
    BIO_meth_set_read(m, SockRead);
    BIO_meth_set_ctrl(m, SockCtrl);
    BIO_meth_set_create(m, SockCreate);
    return m;
  }();
  return method;
}

int64_t ToNs(std::optional<Clock::time_point> t) {
  if (!t) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  // 0 stands for no deadline, so a time point exactly at the clock's epoch becomes 1 ns.
  return ns == 0 ? 1 : ns;
}

}  // namespace

struct TlsConn::Impl {
  int fd = -1;
  int wake = -1;  // eventfd written once by Close
  SSL* ssl = nullptr;
  SSL_CTX* own_ctx = nullptr;
  std::mutex mu;  // guards every call on ssl: OpenSSL objects are not thread-safe
  std::atomic<bool> closed{false};
  std::atomic<int64_t> read_deadline_ns{0};  // steady-clock nanoseconds; 0 for none
  std::atomic<int64_t> write_deadline_ns{0};
  std::string local, remote;

  // SSL_free also frees the BIO, but its method has no destroy callback and leaves the descriptor
  // open, so fd is closed here by hand.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (own_ctx) SSL_CTX_free(own_ctx);
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  // Waits for the socket within a deadline (0: none) and an optional scope.
  Error Wait(short events, int64_t deadline_ns, const Scope* scope) {
    for (;;) {
      if (closed.load()) return ClosedError();
      if (scope && scope->Done()) return scope->Err();
      int timeout = kMaxPollSliceMs;
      if (deadline_ns) {
        int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        if (now >= deadline_ns) return TimeoutError();
        // The division rounds down, so 1 is added to avoid a zero timeout that would spin: 50.4 ms
        // left gives 51, and 500 ms left gives the 200 ms cap.
        timeout = static_cast<int>(std::min<int64_t>(timeout, (deadline_ns - now) / 1000000 + 1));
      }
      if (scope) timeout = scope->PollTimeoutMs(timeout);
      // poll ignores negative descriptors, so the third entry is inert without a scope. When the
      // scope's descriptor fires alone, neither test below matches and the next turn asks
      // scope->Done().
      pollfd p[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {scope ? scope->WakeFd() : -1, POLLIN, 0}};
      int r = ::poll(p, 3, timeout);
      if (r < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
      if (r > 0 && p[1].revents) return ClosedError();
      // Errors and hangups count as ready too; the caller learns which it was by repeating its
      // OpenSSL call.
      if (r > 0 && p[0].revents) return {};
    }
  }

  Error Handshake(const Scope& scope) {
    for (;;) {
      std::unique_lock lock(mu);
      // SSL_get_error also looks at the thread's error queue, so leftovers of an earlier call
      // would be taken for a failure of this one.
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      if (r == 1) return {};
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        lock.unlock();
        // No deadline is passed, so the scope alone limits how long a handshake may take.
        if (Error e = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 0, &scope)) return e;
        continue;
      }
      // Asked before the error queue because this code names what is wrong with the certificate,
      // such as its having expired.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Error::New(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return errno ? Error::FromErrno(errno) : Error::New("connection closed during handshake");
      }
      return Error::New(OpensslErrors());
    }
  }
};

TlsConn::TlsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsConn::~TlsConn() { Close(); }

namespace {

Result<std::unique_ptr<TlsConn::Impl>> NewImpl(int fd, SSL_CTX* ctx) {
  auto impl = std::make_unique<TlsConn::Impl>();
  impl->fd = fd;
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Error::FromErrno(errno, "eventfd");
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) impl->local = SockAddrText(ss);
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) impl->remote = SockAddrText(ss);
  impl->ssl = SSL_new(ctx);
  if (!impl->ssl) return Error::New(OpensslErrors());
  BIO* bio = BIO_new(SocketMethod());
  // The descriptor travels in the BIO's data pointer, where SockRead and SockWrite pick it up.
  // SSL_set_bio takes over the single reference, although the BIO serves both directions.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(impl->ssl, bio, bio);
  // With partial writes on, SSL_write_ex reports progress record by record, and Write adds it up.
  SSL_set_mode(impl->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return impl;
}

// Follows a handshake that did not verify the chain, so the checks are all made here: the digest
// of the whole leaf, then server_name, then the validity period. The caller must have seen the
// "sha256-raw:" prefix, since it is cut off by length.
Error CheckPin(SSL* ssl, const ClientOptions& opts) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return Error::New("server sent no certificate");
  std::unique_ptr<X509, decltype(&X509_free)> owned(cert, X509_free);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, and OPENSSL_free must release it.
  int der_len = i2d_X509(cert, &der);
  if (der_len <= 0) return Error::New(OpensslErrors());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(der, static_cast<size_t>(der_len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned i = 0; i < digest_len; ++i) hex += fmt::format("{:02x}", digest[i]);
  std::string want = opts.cert_pin.substr(std::string_view("sha256-raw:").size());
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  if (hex != want) return Error::New("certificate does not match the pinned sha256-raw digest");
  bool name_ok = IsAddressLiteral(opts.server_name)
                     ? X509_check_ip_asc(cert, opts.server_name.c_str(), 0) == 1
                     : X509_check_host(cert, opts.server_name.c_str(), opts.server_name.size(), 0, nullptr) == 1;
  if (!name_ok) return Error::New(fmt::format("certificate is not valid for {}", opts.server_name));
  // X509_cmp_current_time gives -1 for a past time, 1 for a future one and 0 for one it cannot
  // read. Both tests count 0 as failure, so an unreadable date is refused.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
    return Error::New("certificate is outside its validity period");
  }
  return {};
}

}  // namespace

namespace {

// What decides a verifying context's trust: the extra CA file and the
// OpenSSL environment, each with the identity and age of the file behind it,
// so a rewritten file is read again.
std::string TrustKey(const std::string& ca_file) {
  std::string key;
  auto add = [&key](const char* path) {
    key += path ? path : "";
    struct stat st {};
    if (path && *path && ::stat(path, &st) == 0) {
      key += fmt::format("|{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
    }
    // The newline is added even for an unset path, so the same path in another of the three places
    // gives another key.
    key.push_back('\n');
  };
  add(ca_file.c_str());
  add(std::getenv("SSL_CERT_FILE"));
  add(std::getenv("SSL_CERT_DIR"));
  return key;
}

// Loading the system trust store makes OpenSSL read and parse the whole
// bundle (tens of milliseconds), and a join opens several TLS connections,
// so verifying client contexts are shared while their trust stays the same.
// The caller owns one reference to the returned context.
Result<SSL_CTX*> VerifyingClientContext(const std::string& ca_file) {
  static std::mutex mu;  // guards cache
  static std::map<std::string, SSL_CTX*> cache;
  const std::string key = TrustKey(ca_file);
  // Held during loading too, so callers that arrive together wait for one load instead of each
  // doing their own.
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) {
    SSL_CTX_up_ref(it->second);
    return it->second;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error::New(OpensslErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return Error::New(fmt::format("load CA file {}: {}", ca_file, OpensslErrors()));
  }
  // The context serves several connections, so what concerns one of them, such as the name to
  // verify, belongs on its SSL object.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  cache.emplace(key, ctx);  // the cache keeps one reference for the process's life
  // The reference from SSL_CTX_new stays with the cache; this second one is the caller's to free.
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

Result<std::unique_ptr<TlsConn>> TlsConn::Client(const Scope& scope, int fd, const ClientOptions& opts) {
  // A pin replaces chain verification: the handshake runs with SSL_VERIFY_NONE and CheckPin judges
  // the certificate afterwards. insecure_skip_verify turns off both. A cert_pin without this
  // prefix counts as no pin, and the chain is verified.
  bool pinned = opts.cert_pin.rfind("sha256-raw:", 0) == 0;
  bool verify_chain = !opts.insecure_skip_verify && !pinned;
  SSL_CTX* ctx = nullptr;
  if (verify_chain) {
    auto shared = VerifyingClientContext(opts.ca_file);
    if (!shared.ok()) {
      ::close(fd);
      return shared.error();
    }
    ctx = *shared;
  } else {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      ::close(fd);
      return Error::New(OpensslErrors());
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  auto impl = NewImpl(fd, ctx);
  if (!impl) {
    SSL_CTX_free(ctx);
    ::close(fd);
    return impl.error();
  }
  (*impl)->own_ctx = ctx;
  // From here Impl owns the descriptor and this reference to ctx, so the returns below release
  // both by destroying it.
  SSL* ssl = (*impl)->ssl;
  const std::string& name = opts.server_name;
  // SNI carries DNS names only, so an address literal is not sent.
  if (!name.empty() && !IsAddressLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (verify_chain) {
    // verify_name changes only what the certificate is checked against; SNI still carries
    // server_name.
    const std::string& check = opts.verify_name.empty() ? name : opts.verify_name;
    // With no name set, OpenSSL would accept a certificate with a valid chain whoever it was
    // issued to.
    if (check.empty()) return Error::New("tls: no server name to verify");
    // Certificates list addresses and DNS names in separate entries, hence two setters. Either
    // must run before the handshake, which makes the check.
    if (IsAddressLiteral(check)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), check.c_str());
    } else {
      SSL_set1_host(ssl, check.c_str());
    }
  }
  SSL_set_connect_state(ssl);
  if (Error e = (*impl)->Handshake(scope)) return Error::Wrap(e, "tls handshake");
  if (pinned && !opts.insecure_skip_verify) {
    if (Error e = CheckPin(ssl, opts)) return Error::Wrap(e, "tls handshake");
  }
  return std::unique_ptr<TlsConn>(new TlsConn(std::move(*impl)));
}

Result<std::unique_ptr<TlsConn>> TlsConn::Server(const Scope& scope, int fd, const ServerContext& ctx) {
  // own_ctx stays null here: SSL_new takes its own reference, so the connection can outlive the
  // ServerContext.
  auto impl = NewImpl(fd, static_cast<SSL_CTX*>(ctx.ctx_));
  if (!impl) {
    ::close(fd);
    return impl.error();
  }
  SSL_set_accept_state((*impl)->ssl);
  if (Error e = (*impl)->Handshake(scope)) return Error::Wrap(e, "tls handshake");
  return std::unique_ptr<TlsConn>(new TlsConn(std::move(*impl)));
}

Result<size_t> TlsConn::Read(void* buf, size_t n) {
  Impl& im = *impl_;
  if (n == 0) return size_t{0};
  for (;;) {
    if (im.closed.load()) return ClosedError();
    std::unique_lock lock(im.mu);
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(im.ssl, buf, n, &got);
    // One successful call is enough, so got may be less than n.
    if (r == 1) return got;
    int err = SSL_get_error(im.ssl, r);
    // Copied before the calls below can change errno.
    int saved_errno = errno;
    std::string detail = err == SSL_ERROR_SSL ? OpensslErrors() : "";
    lock.unlock();
    switch (err) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // TLS has messages of its own, so a read may need to write and a write to read. The poll
        // direction therefore follows the error, while the deadline stays that of the method.
        if (Error e = im.Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, im.read_deadline_ns.load(), nullptr)) {
          return e;
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return Eof();
      case SSL_ERROR_SYSCALL:
        if (im.closed.load()) return ClosedError();
        // A peer that drops the TCP connection without close_notify.
        if (saved_errno == 0 || saved_errno == ECONNRESET) return Eof();
        return Error::FromErrno(saved_errno, "tls read");
      default:
        if (im.closed.load()) return ClosedError();
        return Error::New(fmt::format("tls read: {}", detail));
    }
  }
}

Result<size_t> TlsConn::Write(const void* buf, size_t n) {
  Impl& im = *impl_;
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  // A TLS record holds at most 16384 bytes, so 40000 bytes take at least three turns: 16384, 16384
  // and 7232. An error can thus come after part of buf was sent. The mutex is free between turns,
  // so the bytes of two concurrent Writes can mix.
  while (done < n) {
    if (im.closed.load()) return ClosedError();
    std::unique_lock lock(im.mu);
    ERR_clear_error();
    size_t wrote = 0;
    int r = SSL_write_ex(im.ssl, p + done, n - done, &wrote);
    if (r == 1) {
      done += wrote;
      continue;
    }
    int err = SSL_get_error(im.ssl, r);
    int saved_errno = errno;
    std::string detail = err == SSL_ERROR_SSL ? OpensslErrors() : "";
    lock.unlock();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error e = im.Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, im.write_deadline_ns.load(), nullptr)) {
        return e;
      }
      continue;
    }
    if (im.closed.load()) return ClosedError();
    // EPIPE stands in when errno is 0, which would name no error.
    if (err == SSL_ERROR_SYSCALL) return Error::FromErrno(saved_errno ? saved_errno : EPIPE, "tls write");
    return Error::New(fmt::format("tls write: {}", detail));
  }
  return n;
}

void TlsConn::SetReadDeadline(std::optional<Clock::time_point> deadline) { impl_->read_deadline_ns = ToNs(deadline); }

void TlsConn::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  impl_->write_deadline_ns = ToNs(deadline);
}

// The flag is set before the wake-up so that woken threads find it. The socket is shut down but
// not closed, because a thread in poll or recv may still use its number, which the system could
// give to another file; ~Impl closes it.
Error TlsConn::Close() {
  Impl& im = *impl_;
  if (im.closed.exchange(true)) return ClosedError();
  uint64_t one = 1;
  // The eventfd is never read, so it stays readable and also stops a thread that enters poll
  // later.
  [[maybe_unused]] ssize_t w = ::write(im.wake, &one, sizeof one);
  // close_notify is a courtesy; never wait for a thread stuck elsewhere.
  if (im.mu.try_lock()) {
    ERR_clear_error();
    SSL_shutdown(im.ssl);
    im.mu.unlock();
  }
  ::shutdown(im.fd, SHUT_RDWR);
  return {};
}

Error TlsConn::CloseWrite() {
  Impl& im = *impl_;
  if (im.closed.load()) return ClosedError();
  std::lock_guard lock(im.mu);
  ERR_clear_error();
  // Sends close_notify ahead of the TCP end of stream. closed stays false and only the sending
  // side is shut, so Read can still take what the peer sends.
  SSL_shutdown(im.ssl);
  if (::shutdown(im.fd, SHUT_WR) != 0) return Error::FromErrno(errno, "shutdown");
  return {};
}

std::string TlsConn::LocalAddr() const { return impl_->local; }
std::string TlsConn::RemoteAddr() const { return impl_->remote; }

Result<std::shared_ptr<ServerContext>> ServerContext::Create(const ServerOptions& opts) {
  std::shared_ptr<ServerContext> out(new ServerContext());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Error::New(OpensslErrors());
  // Stored at once so that the destructor frees it on the early returns below.
  out->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(opts.cert_chain_pem.data(), static_cast<int>(opts.cert_chain_pem.size())), BIO_free);
  // The first certificate in the PEM text must be the leaf; the loop below reads on from the same
  // BIO and takes the rest as its chain.
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (!leaf) return Error::New(fmt::format("tls: server certificate: {}", OpensslErrors()));
  // This call takes its own reference, so leaf is freed next; SSL_CTX_add0_chain_cert takes over
  // the caller's, so extra is not.
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) return Error::New(fmt::format("tls: server certificate: {}", OpensslErrors()));
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  // Left in the queue, it would turn up in the key errors below.
  ERR_clear_error();  // the chain loop ends on a "no start line" error
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(opts.key_pem.data(), static_cast<int>(opts.key_pem.size())), BIO_free);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (!pkey) return Error::New(fmt::format("tls: server key: {}", OpensslErrors()));
  ok = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  // Refuses a key that does not belong to the leaf, so a mismatched pair fails here and not at the
  // first handshake.
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Error::New(fmt::format("tls: server key: {}", OpensslErrors()));
  }
  return out;
}

ServerContext::~ServerContext() {
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

}  // namespace kiv::mesh::tls
