#include "util/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/format.h"
#include "util/strings.h"

namespace agent::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

// Loads every certificate of a PEM file.
Result<std::vector<X509*>> load_pem_certificates(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail("cannot open CA bundle {}", path);
  std::vector<X509*> certs;
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(c);
  std::fclose(f);
  ERR_clear_error();
  if (certs.empty()) return fail("no certificates in CA bundle {}", path);
  return certs;
}

// The pool key: connections are only shared between requests to one origin.
std::string origin_of(const std::string& url, const std::string& unix_socket) {
  if (!unix_socket.empty()) return "unix:" + unix_socket;
  CURLU* u = curl_url();
  std::string key = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    key = fmt::format("{}://{}:{}", scheme ? scheme : "", host ? host : "", port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
}

// The trust anchors of every TLS connection, built once per process for each
// combination of sources and shared by all connections that use them. libcurl
// would otherwise read and parse the whole CA bundle again for every new
// connection, which is most of the CPU cost of a fresh connection.
//
// An X509_STORE is meant to be shared: OpenSSL locks its lookups and the
// caches it fills in inside certificates, as for the store of one SSL_CTX
// serving many connections.
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::shared_ptr<X509_STORE>;

// libcurl's compiled-in trust sources (the system bundle and directory).
struct DefaultTrust {
  std::string file;
  std::string dir;
};

const DefaultTrust& default_trust() {
  static const DefaultTrust d = [] {
    DefaultTrust t;
    if (CURL* h = curl_easy_init()) {
      char* v = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &v) == CURLE_OK && v != nullptr) t.file = v;
      v = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAPATH, &v) == CURLE_OK && v != nullptr) t.dir = v;
      curl_easy_cleanup(h);
    }
    return t;
  }();
  return d;
}

class TrustStores {
 public:
  // The store for this bundle (empty: the system's) plus these extra authorities.
  Result<StorePtr> get(const std::string& bundle, const std::string& extra_path, const std::vector<X509*>& extra) {
    const DefaultTrust& def = default_trust();
    const std::string file = bundle.empty() ? def.file : bundle;
    const std::string key = file + '\n' + def.dir + '\n' + extra_path;
    std::lock_guard lock(mu_);
    if (auto it = stores_.find(key); it != stores_.end()) return it->second;
    auto parsed = parsedFile(file);
    if (!parsed) return fail(parsed.error());
    StorePtr store(X509_STORE_new(), StoreDeleter{});
    if (!store) return fail("tls: cannot create a certificate store");
    if (*parsed) {
      STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(parsed->get());
      for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
        if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) X509_STORE_add_cert(store.get(), c);
      }
    }
    // A hashed directory is looked up lazily during verification, as libcurl does.
    if (!def.dir.empty()) X509_STORE_load_path(store.get(), def.dir.c_str());
    for (X509* c : extra) X509_STORE_add_cert(store.get(), c);  // the store keeps its own reference
    // Chains are built from trusted certificates first; partial chains stay refused.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST);
    ERR_clear_error();
    stores_.emplace(key, store);
    return store;
  }

 private:
  // One parse per file and process. A file that cannot be read is an error
  // each time it is asked for (it may appear later); no file at all is an
  // empty set.
  Result<StorePtr> parsedFile(const std::string& file) {
    if (file.empty()) return StorePtr{};
    if (auto it = files_.find(file); it != files_.end()) return it->second;
    StorePtr s(X509_STORE_new(), StoreDeleter{});
    if (!s || X509_STORE_load_file(s.get(), file.c_str()) != 1) {
      ERR_clear_error();
      return fail(Error(fmt::format("tls: error setting certificate file: {}", file), std::string(kTLS)));
    }
    files_.emplace(file, s);
    return s;
  }

  std::mutex mu_;
  std::map<std::string, StorePtr> files_;
  std::map<std::string, StorePtr> stores_;
};

TrustStores& trust_stores() {
  static auto* t = new TrustStores();  // lives as long as the process: handshakes may run until exit
  return *t;
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : opts(std::move(o)) {}

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (reaper.joinable()) reaper.join();
    for (auto& e : idle) curl_easy_cleanup(e.handle);
    for (X509* c : extra_cas) X509_free(c);
  }

  struct Idle {
    std::string key;
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };

  // Takes an idle handle for this origin (most recently used first) or makes one.
  // Each handle keeps at most one connection alive, so the idle handles are the
  // idle connections.
  CURL* acquire(const std::string& key) {
    {
      std::lock_guard lock(mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key == key) {
          CURL* h = it->handle;
          idle.erase(std::next(it).base());
          return h;
        }
      }
    }
    return curl_easy_init();
  }

  void release(const std::string& key, CURL* h) {
    std::vector<CURL*> drop;
    {
      std::lock_guard lock(mu);
      if (opts.max_idle == 0 || opts.max_idle_per_host == 0 || stop) {
        drop.push_back(h);
      } else {
        size_t same = std::count_if(idle.begin(), idle.end(), [&](const Idle& e) { return e.key == key; });
        if (same >= opts.max_idle_per_host) {
          auto it = std::find_if(idle.begin(), idle.end(), [&](const Idle& e) { return e.key == key; });
          drop.push_back(it->handle);
          idle.erase(it);
        }
        idle.push_back({key, h, std::chrono::steady_clock::now()});
        while (idle.size() > opts.max_idle) {
          drop.push_back(idle.front().handle);
          idle.pop_front();
        }
        if (!reaper.joinable()) reaper = std::thread([this] { reap(); });
      }
    }
    cv.notify_all();
    for (CURL* d : drop) curl_easy_cleanup(d);
  }

  // Closes connections that stayed idle for idle_timeout.
  void reap() {
    std::unique_lock lock(mu);
    while (!stop) {
      auto now = std::chrono::steady_clock::now();
      std::vector<CURL*> expired;
      while (!idle.empty() && now - idle.front().since >= opts.idle_timeout) {
        expired.push_back(idle.front().handle);
        idle.pop_front();
      }
      if (!expired.empty()) {
        lock.unlock();
        for (CURL* h : expired) curl_easy_cleanup(h);
        lock.lock();
        continue;
      }
      if (idle.empty()) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, idle.front().since + opts.idle_timeout);
      }
    }
  }

  // The trust store of this client's connections, taken from the process-wide
  // stores at the first handshake.
  Result<StorePtr> trust() {
    std::lock_guard lock(trust_mu);
    if (!store) {
      auto s = trust_stores().get(opts.ca_bundle, opts.extra_ca_bundle, extra_cas);
      if (!s) return s;
      store = std::move(*s);
    }
    return store;
  }

  ClientOptions opts;
  std::vector<X509*> extra_cas;
  std::optional<Error> setup_error;
  std::mutex trust_mu;
  StorePtr store;
  std::atomic<size_t> handshakes{0};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle;  // oldest first
  std::thread reaper;
  bool stop = false;
};

namespace {

// Allows HTTP and HTTPS only, through `text_option` (CURLOPT_PROTOCOLS_STR or
// CURLOPT_REDIR_PROTOCOLS_STR). The text options came with libcurl 7.85; older
// ones (Ubuntu 22.04 has 7.81, RHEL 9 7.76) answer them with
// CURLE_UNKNOWN_OPTION and take the bit-mask options, which newer headers mark
// deprecated.
bool onlyHttp(CURL* h, CURLoption text_option) {
  CURLcode rc = curl_easy_setopt(h, text_option, "http,https");
  if (rc != CURLE_UNKNOWN_OPTION) return rc == CURLE_OK;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const CURLoption mask_option = text_option == CURLOPT_PROTOCOLS_STR ? CURLOPT_PROTOCOLS : CURLOPT_REDIR_PROTOCOLS;
#pragma GCC diagnostic pop
  return curl_easy_setopt(h, mask_option, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
}

// State of one exchange, reachable from libcurl's callbacks.
struct Exchange {
  Client::Impl* impl;
  CURL* handle;
  const Request* req;
  Response* resp;
  size_t header_bytes = 0;
  bool aborted = false;
  bool cancelled = false;
  bool too_large = false;
  std::optional<Error> hook_error;
  std::optional<Error> trust_error;
};

size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->req->on_data && ex->req->collect_error_bodies) {
    long code = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 400) {
      ex->resp->body.append(ptr, len);
      return len;
    }
  }
  if (ex->req->on_data) {
    bool go_on = false;
    try {
      go_on = ex->req->on_data(std::string_view(ptr, len));
    } catch (...) {
      go_on = false;
    }
    if (!go_on) {
      ex->aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (ex->req->max_body > 0 && len > ex->req->max_body - std::min(ex->req->max_body, ex->resp->body.size())) {
    ex->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->resp->body.append(ptr, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  bool stop = false;
  try {
    stop = ex->req->cancelled();
  } catch (...) {
    stop = true;
  }
  if (stop) ex->cancelled = true;
  return stop ? 1 : 0;
}

size_t on_header(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->header_bytes += len;
  std::string_view line(ptr, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (interim or after a redirect): keep only the last one's headers.
    ex->resp->headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->resp->headers.push_back({std::string(strings::trim(line.substr(0, colon))),
                                 std::string(strings::trim(line.substr(colon + 1)))});
  }
  return len;
}

// Runs inside the handshake: chain verification with our rules, then the
// caller's check over the verified chain.
int verify_chain(X509_STORE_CTX* sctx, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  const ClientOptions& opts = ex->impl->opts;
  // A chain must end at a self-signed trust anchor; a trusted intermediate alone is not enough.
  X509_VERIFY_PARAM_clear_flags(X509_STORE_CTX_get0_param(sctx), X509_V_FLAG_PARTIAL_CHAIN);
  if (opts.verify) {
    int ok = X509_verify_cert(sctx);
    if (ok <= 0) return ok;
  }
  if (!opts.verify_peer) return 1;

  // The check sees the chain the verifier built, leaf up to the trust anchor, and
  // not what the server sent: a server may append any public certificate to its
  // chain (a pinned intermediate of another authority, say) without that
  // certificate vouching for anything. Without chain verification only the leaf
  // counts, whose key the handshake has proven the server holds.
  std::vector<std::string> ders;
  auto add_der = [&ders](X509* c) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(c, &buf);
    if (n > 0) ders.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
  };
  STACK_OF(X509)* verified = opts.verify ? X509_STORE_CTX_get0_chain(sctx) : nullptr;
  if (verified != nullptr) {
    for (int i = 0; i < sk_X509_num(verified); ++i) add_der(sk_X509_value(verified, i));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
    add_der(leaf);
  }
  Status s;
  try {
    s = opts.verify_peer(ders);
  } catch (const std::exception& e) {
    s = fail("certificate check failed: {}", e.what());
  } catch (...) {
    s = fail("certificate check failed");
  }
  if (!s) {
    ex->hook_error = s.error();
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  ex->impl->handshakes.fetch_add(1, std::memory_order_relaxed);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (ex->impl->opts.verify) {
    auto store = ex->impl->trust();
    if (!store) {
      ex->trust_error = store.error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(ctx, store->get());
  }
  SSL_CTX_set_cert_verify_callback(ctx, verify_chain, ex);
  // The caller's check must be able to fail the handshake even without chain verification.
  if (!ex->impl->opts.verify && ex->impl->opts.verify_peer) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return CURLE_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool is_tls_code(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  global_init();
  if (!impl_->opts.extra_ca_bundle.empty()) {
    auto certs = load_pem_certificates(impl_->opts.extra_ca_bundle);
    if (certs) {
      impl_->extra_cas = std::move(*certs);
    } else {
      impl_->setup_error = Error(fmt::format("tls: {}", certs.error().message()), std::string(kTLS));
    }
  }
}

Client::~Client() = default;

size_t Client::handshakes() const { return impl_->handshakes.load(std::memory_order_relaxed); }

Result<Response> Client::perform(const Request& req) {
  if (impl_->setup_error) return fail(*impl_->setup_error);
  // A line break (or any other control character) in a header would end it
  // and start another the server takes as ours. The value is not shown: it
  // may be a token.
  for (const auto& hd : req.headers) {
    auto bad = [](std::string_view t) {
      return std::any_of(t.begin(), t.end(), [](char ch) {
        auto u = static_cast<unsigned char>(ch);
        return (u < 0x20 && u != '\t') || u == 0x7f;
      });
    };
    if (bad(hd.name) || bad(hd.value)) {
      return fail("{} {}: header {} holds a control character; not sent", req.method, req.url,
                  fmtx::quote(bad(hd.name) ? std::string("(name)") : hd.name));
    }
  }
  const ClientOptions& o = impl_->opts;
  const std::string key = origin_of(req.url, o.unix_socket);
  // libcurl sends a request again, on a new connection, when a reused connection
  // dies before any answer byte arrives; there is no option to forbid that. The
  // dead connection may well have delivered the request, so only requests that
  // may be repeated (GET, HEAD) use pooled connections: every other request gets
  // a connection of its own, which libcurl never resends on, and is sent once.
  const bool fresh = req.fresh_connection || !(req.method == "GET" || req.method == "HEAD");
  CURL* h = fresh ? curl_easy_init() : impl_->acquire(key);
  if (h == nullptr) return fail("{} {}: cannot create an HTTP handle", req.method, req.url);
  curl_easy_reset(h);

  Response resp;
  Exchange ex{impl_.get(), h, &req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // HTTP and HTTPS only, for the request and its redirects; a handle that
  // cannot be restricted sends nothing.
  if (!onlyHttp(h, CURLOPT_PROTOCOLS_STR) || !onlyHttp(h, CURLOPT_REDIR_PROTOCOLS_STR)) {
    if (fresh) {
      curl_easy_cleanup(h);
    } else {
      impl_->release(key, h);
    }
    return fail("{} {}: cannot restrict the request to http and https", req.method, req.url);
  }
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (req.cancelled) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (req.receive_buffer > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.receive_buffer));
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  // Pool: one kept connection per handle, never reused after idle_timeout.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  if (fresh) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }

  // TLS: 1.3 floor, full chains only, no session resumption (every connection is checked).
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // Trust comes from the shared store installed by on_ssl_ctx: libcurl itself loads nothing.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);

  if (!o.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else if (!o.proxy_from_env) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());

  // Method and body.
  const bool has_body = req.body.has_value();
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body || req.method == "POST") {
    // libcurl reads the body from the caller's request while it runs: no copy.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(has_body ? req.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, has_body ? req.body->data() : "");
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& hd : req.headers) {
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    list = curl_slist_append(list, line.c_str());
  }
  // No implicit form content type and no 100-continue round trip.
  if (has_body && !has_header(req.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (!has_header(req.headers, "Expect")) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);

  if (fresh) {
    curl_easy_cleanup(h);
  } else {
    impl_->release(key, h);
  }

  if (rc == CURLE_OK) {
    resp.status = status;
    return resp;
  }

  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  const std::string where = fmt::format("{} {}", req.method, req.url);

  if (ex.trust_error) return fail(Error(fmt::format("{}: {}", where, ex.trust_error->message()), std::string(kTLS)));
  if (ex.hook_error) {
    return fail(Error(fmt::format("{}: tls: failed to verify certificate: {}", where, ex.hook_error->message()),
                      std::string(kTLS)));
  }
  if (ex.cancelled) return fail(Error(fmt::format("{}: cancelled", where), std::string(kCancelled)));
  if (ex.too_large) {
    return fail(Error(fmt::format("{}: answer larger than {} bytes", where, req.max_body), std::string(kTooLarge)));
  }
  if (ex.aborted) return fail("{}: response body aborted by the reader", where);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return fail(Error(fmt::format("{}: timeout: {}", where, detail), std::string(kTimeout)));
  }
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    return fail(Error(fmt::format("{}: tls: failed to verify certificate: {}", where, detail), std::string(kTLS)));
  }
  if (is_tls_code(rc)) {
    return fail(Error(fmt::format("{}: tls: {}", where, detail), std::string(kTLS)));
  }
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    return fail(Error(fmt::format("{}: connect: {}", where, detail), std::string(kConnect)));
  }
  const bool no_answer = rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
  if (no_answer && connects == 0 && ex.header_bytes == 0 && !fresh) {
    return fail(Error(fmt::format("{}: connection closed before any answer on a reused connection: {}", where, detail),
                      std::string(kStaleConnection)));
  }
  if (ex.header_bytes > 0 && (no_answer || rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING)) {
    return fail(Error(fmt::format("{}: reading the answer: {}", where, detail), std::string(kBodyRead)));
  }
  return fail("{}: {}", where, detail);
}

namespace {

// curl_url_strerror came with libcurl 7.80; a release runs on systems whose
// libcurl may be older (RHEL 9 has 7.76), where a link-time reference would
// end the process at the first bad URL. It is looked up when there is one.
std::string urlErrorText(CURLUcode rc) {
  using Strerror = const char* (*)(CURLUcode);
  static const auto strerror_fn = reinterpret_cast<Strerror>(::dlsym(RTLD_DEFAULT, "curl_url_strerror"));
  if (strerror_fn != nullptr) return strerror_fn(rc);
  return fmt::format("URL error {}", static_cast<int>(rc));
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  global_init();
  if (url.find('\0') != std::string_view::npos) return fail("invalid URL");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("invalid URL");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return fail("invalid URL: {}", urlErrorText(rc));
  }
  auto part = [&u](CURLUPart which) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &v, 0) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  UrlParts p;
  p.scheme = strings::to_lower(part(CURLUPART_SCHEME));
  p.user = part(CURLUPART_USER);
  if (std::string pw = part(CURLUPART_PASSWORD); !pw.empty()) p.user += ":" + pw;
  p.host = strings::to_lower(part(CURLUPART_HOST));
  p.port = part(CURLUPART_PORT);
  p.path = part(CURLUPART_PATH);
  if (p.host.empty()) return fail("invalid URL: no host");
  return p;
}

std::string url_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> spki_sha256_base64(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return fail("invalid DER certificate");
  }
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  X509_free(cert);
  if (n <= 0) {
    ERR_clear_error();
    return fail("certificate without a public key");
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(n), md);
  OPENSSL_free(spki);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int len = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
}

}  // namespace agent::http
