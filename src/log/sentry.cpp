#include "log/sentry.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "util/format.h"
#include "util/http.h"
#include "util/json.h"
#include "util/strings.h"

namespace agent::log {
namespace {

constexpr std::string_view kSdkName = "quellix.agent";
constexpr std::string_view kSdkVersion = "1.0.0";
constexpr std::string_view kTransactionName = "agent.run";

using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

double epoch_seconds(SysClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool key_chars(std::string_view s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Log entry levels and their severity numbers.
std::pair<std::string, int> log_level(const std::string& level) {
  if (level == "debug") return {"debug", 5};
  if (level == "info") return {"info", 9};
  if (level == "warning" || level == "warn") return {"warn", 13};
  if (level == "fatal") return {"fatal", 21};
  return {"error", 17};
}

Json attribute(const std::string& value) { return Json{{"value", value}, {"type", "string"}}; }

// Frames of the calling thread, outermost first, without this file's own.
Json stack_frames() {
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  Json frames = Json::array();
  for (int i = n - 1; i >= 2; --i) {  // skip stack_frames and the capture call
    Json f = Json::object();
    uintptr_t addr = reinterpret_cast<uintptr_t>(addrs[i]);
    f["instruction_addr"] = fmt::format("0x{:x}", addr);
    Dl_info info{};
    if (::dladdr(addrs[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        f["function"] = strings::sanitize_display(status == 0 && demangled ? demangled : info.dli_sname);
        std::free(demangled);
      }
      if (info.dli_fname != nullptr) f["package"] = strings::sanitize_display(info.dli_fname);
      if (info.dli_fbase != nullptr) f["image_addr"] = fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return strings::sanitize_display(buf);
}

Json os_context() {
  struct utsname u {};
  Json os = Json{{"name", "Linux"}};
  if (::uname(&u) == 0) os["kernel_version"] = strings::sanitize_display(u.release);
  return os;
}

}  // namespace

// ---- DSN ------------------------------------------------------------------------

Result<Dsn> ParseDsn(std::string_view text) {
  // The DSN carries the project key: no error text repeats it.
  Dsn d;
  text = strings::trim(text);
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("invalid DSN: missing scheme");
  d.scheme = strings::to_lower(text.substr(0, scheme_end));
  if (d.scheme != "http" && d.scheme != "https") return fail("invalid DSN: unsupported scheme {}", fmtx::quote(d.scheme));
  std::string_view rest = text.substr(scheme_end + 3);
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);

  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return fail("invalid DSN: missing public key");
  std::string_view userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  size_t colon = userinfo.find(':');
  d.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(userinfo.substr(colon + 1));
  if (d.public_key.empty()) return fail("invalid DSN: missing public key");
  if (!key_chars(d.public_key) || !key_chars(d.secret_key)) return fail("invalid DSN: malformed key");

  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("invalid DSN: missing project id");
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);  // begins with "/"

  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("invalid DSN: malformed host");
    d.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid DSN: malformed host");
      port_text = after.substr(1);
    }
  } else {
    size_t pc = hostport.rfind(':');
    d.host = std::string(hostport.substr(0, pc));
    if (pc != std::string_view::npos) port_text = hostport.substr(pc + 1);
  }
  if (d.host.empty()) return fail("invalid DSN: missing host");
  for (char c : d.host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' ||
          c == ':' || c == '%'))
      return fail("invalid DSN: malformed host");
  if (!port_text.empty() || hostport.back() == ':') {
    int port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (!all_digits(port_text) || ec != std::errc() || p != port_text.data() + port_text.size() || port < 1 ||
        port > 65535)
      return fail("invalid DSN: invalid port {}", fmtx::quote(port_text));
    d.port = port;
  }

  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (project.empty()) return fail("invalid DSN: missing project id");
  if (!all_digits(project)) return fail("invalid DSN: invalid project id {}", fmtx::quote(project));
  d.project_id = std::string(project);
  d.path_prefix = std::string(path.substr(0, last));
  for (char c : d.path_prefix)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || static_cast<unsigned char>(c) >= 0x7f)
      return fail("invalid DSN: malformed path");
  return d;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port != 0) url += fmt::format(":{}", port);
  url += path_prefix;
  url += "/api/" + project_id + "/envelope/";
  return url;
}

std::string Dsn::auth_header(std::string_view client) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

// ---- Tracker state --------------------------------------------------------------

struct SentryTracker::State {
  SentryOptions options;
  std::optional<Dsn> dsn;
  std::string url;
  std::string auth;
  std::unique_ptr<http::Client> client;

  std::string trace_id;
  std::string span_id;
  SysClock::time_point started;
  std::string server_name;
  Json os;

  mutable std::mutex mu;
  std::condition_variable wake;  // the sender
  std::condition_variable idle;  // Flush
  std::mt19937_64 rng;
  std::deque<std::string> queue;
  std::vector<Json> logs;
  SteadyClock::time_point first_log_at{};
  bool flushing = false;
  bool in_flight = false;
  bool stop = false;
  bool tx_open = true;
  Json tx_tags = Json::object();
  SteadyClock::time_point limited_until{};
  SentryStats stats;
  std::thread sender;

  std::string hex_id(size_t bytes) {  // under mu
    std::string out;
    while (out.size() < bytes * 2) out += fmt::format("{:016x}", rng());
    out.resize(bytes * 2);
    return out;
  }

  Json sdk() const { return Json{{"name", kSdkName}, {"version", kSdkVersion}}; }

  Json envelope_header(const std::string& event_id) const {
    Json h = Json::object();
    if (!event_id.empty()) h["event_id"] = event_id;
    h["sent_at"] = fmtx::rfc3339_nano(SysClock::now(), true);
    h["sdk"] = sdk();
    Json trace = Json::object();
    trace["trace_id"] = trace_id;
    if (dsn) trace["public_key"] = dsn->public_key;
    trace["environment"] = options.environment;
    trace["transaction"] = kTransactionName;
    trace["sample_rate"] = "1";
    trace["sampled"] = "true";
    h["trace"] = std::move(trace);
    return h;
  }

  static std::string item(const Json& header_in, const std::string& payload) {
    Json header = header_in;
    header["length"] = payload.size();
    return json::dump(header) + "\n" + payload + "\n";
  }

  // Queues one envelope without ever waiting; under mu.
  void enqueue(std::string envelope) {
    if (!dsn) return;
    if (queue.size() >= options.max_queue) {
      ++stats.dropped;
      return;
    }
    queue.push_back(std::move(envelope));
    wake.notify_one();
  }

  // Moves up to one batch of log entries into an envelope; under mu.
  void batch_logs() {
    if (logs.empty()) return;
    size_t n = std::min(logs.size(), options.log_batch);
    Json items = Json::array();
    for (size_t i = 0; i < n; ++i) items.push_back(std::move(logs[i]));
    logs.erase(logs.begin(), logs.begin() + static_cast<long>(n));
    first_log_at = SteadyClock::now();
    Json payload = Json{{"items", std::move(items)}};
    std::string env = json::dump(envelope_header("")) + "\n";
    env += item(Json{{"type", "log"}, {"item_count", n}, {"content_type", "application/vnd.sentry.items.log+json"}},
                json::dump(payload));
    enqueue(std::move(env));
  }

  void deliver(const std::string& envelope) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}};
    req.body = envelope;
    req.timeout = options.request_timeout;
    auto resp = client->perform(req);
    std::lock_guard lock(mu);
    if (!resp) {
      ++stats.failed;
      return;
    }
    if (resp->status >= 200 && resp->status < 300) {
      ++stats.sent;
      return;
    }
    ++stats.failed;
    if (resp->status == 429) {
      // Rate limited: hold everything back for the time the endpoint asks.
      long seconds = 60;
      auto parse_secs = [](std::string_view v) -> long {
        long s = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
        return ec == std::errc() && p != v.data() ? s : -1;
      };
      if (auto limits = resp->header("X-Sentry-Rate-Limits")) {
        long most = -1;
        for (auto part : strings::split(*limits, ",")) most = std::max(most, parse_secs(strings::trim(part)));
        if (most >= 0) seconds = most;
      } else if (auto after = resp->header("Retry-After")) {
        if (long s = parse_secs(strings::trim(*after)); s >= 0) seconds = s;
      }
      limited_until = SteadyClock::now() + std::chrono::seconds(std::min(seconds, 3600L));
    }
  }

  void run() {
    std::unique_lock lock(mu);
    while (true) {
      auto log_due = first_log_at + options.log_interval;
      if (!logs.empty() && (flushing || stop || logs.size() >= options.log_batch || SteadyClock::now() >= log_due))
        batch_logs();
      if (stop) break;
      if (queue.empty()) {
        idle.notify_all();
        if (logs.empty()) wake.wait(lock);
        else wake.wait_until(lock, log_due);
        continue;
      }
      std::string envelope = std::move(queue.front());
      queue.pop_front();
      if (SteadyClock::now() < limited_until) {
        ++stats.dropped;
        continue;
      }
      in_flight = true;
      lock.unlock();
      deliver(envelope);
      lock.lock();
      in_flight = false;
    }
    in_flight = false;
    idle.notify_all();
  }
};

Result<std::unique_ptr<SentryTracker>> SentryTracker::Create(SentryOptions options) {
  auto state = std::make_shared<State>();
  if (!strings::trim(options.dsn).empty()) {
    auto dsn = ParseDsn(options.dsn);
    if (!dsn) return std::unexpected(dsn.error());
    state->dsn = *dsn;
    state->url = dsn->envelope_url();
    state->auth = dsn->auth_header(fmt::format("{}/{}", kSdkName, kSdkVersion));
  }
  options.max_queue = std::max<size_t>(1, options.max_queue);
  options.log_batch = std::max<size_t>(1, options.log_batch);
  options.max_log_buffer = std::max<size_t>(1, options.max_log_buffer);
  state->options = std::move(options);
  std::random_device rd;
  state->rng.seed((static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                  static_cast<uint64_t>(SteadyClock::now().time_since_epoch().count()));
  state->trace_id = state->hex_id(16);
  state->span_id = state->hex_id(8);
  state->started = SysClock::now();
  state->server_name = host_name();
  state->os = os_context();
  if (state->dsn) {
    http::ClientOptions copts;
    copts.ca_bundle = state->options.ca_bundle;
    copts.max_idle = 2;
    copts.max_idle_per_host = 1;
    copts.user_agent = fmt::format("{}/{}", kSdkName, kSdkVersion);
    state->client = std::make_unique<http::Client>(copts);
    state->sender = std::thread([s = state.get()] { s->run(); });
  }
  return std::unique_ptr<SentryTracker>(new SentryTracker(std::move(state)));
}

SentryTracker::SentryTracker(std::shared_ptr<State> state) : state_(std::move(state)) {}

SentryTracker::~SentryTracker() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    // Whatever is still queued is given up; a delivery under way ends within its own time limit.
    state_->stats.dropped += state_->queue.size();
    state_->queue.clear();
  }
  state_->wake.notify_all();
  if (state_->sender.joinable()) state_->sender.join();
}

const std::string& SentryTracker::trace_id() const { return state_->trace_id; }
const std::string& SentryTracker::span_id() const { return state_->span_id; }

void SentryTracker::LogEntry(const std::string& level, const std::string& message, const Tags& tags,
                             const std::string& scope_level) {
  (void)scope_level;  // log entries have no scope level of their own
  State& s = *state_;
  if (!s.dsn) return;
  auto [name, severity] = log_level(level);
  Json entry = Json::object();
  entry["timestamp"] = epoch_seconds(SysClock::now());
  entry["trace_id"] = s.trace_id;
  entry["span_id"] = s.span_id;
  entry["level"] = name;
  entry["body"] = message;
  entry["severity_number"] = severity;
  Json attrs = Json::object();
  attrs["sentry.environment"] = attribute(s.options.environment);
  attrs["sentry.sdk.name"] = attribute(std::string(kSdkName));
  attrs["sentry.sdk.version"] = attribute(std::string(kSdkVersion));
  if (!s.server_name.empty()) attrs["server.address"] = attribute(s.server_name);
  for (const auto& [k, v] : tags) attrs[k] = attribute(v);
  entry["attributes"] = std::move(attrs);

  std::lock_guard lock(s.mu);
  if (s.stop) return;
  if (s.logs.size() >= s.options.max_log_buffer) {
    ++s.stats.dropped;
    return;
  }
  if (s.logs.empty()) s.first_log_at = SteadyClock::now();
  s.logs.push_back(std::move(entry));
  if (s.logs.size() >= s.options.log_batch) s.wake.notify_one();
  else if (s.logs.size() == 1) s.wake.notify_one();  // starts the batch timer
}

void SentryTracker::CaptureError(const agent::Error& err, const Tags& tags, const std::string& scope_level) {
  State& s = *state_;
  if (!s.dsn) return;
  // The chain from the innermost cause out; the outermost error carries the stack.
  std::vector<const agent::Error*> chain;
  for (const agent::Error* e = &err; e != nullptr && chain.size() < 10; e = e->cause()) chain.push_back(e);
  Json values = Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const agent::Error* e = *it;
    Json ex = Json::object();
    ex["type"] = e->kind().empty() ? std::string("agent::Error") : e->kind();
    // An excerpt only: a message may hold what a tool printed.
    ex["value"] = Excerpt(e->message(), kTrackerExcerpt);
    ex["mechanism"] = Json{{"type", "generic"}, {"handled", true}};
    values.push_back(std::move(ex));
  }
  values.back()["stacktrace"] = Json{{"frames", stack_frames()}};

  std::lock_guard lock(s.mu);
  if (s.stop) return;
  std::string event_id = s.hex_id(16);
  Json event = Json::object();
  event["event_id"] = event_id;
  event["timestamp"] = epoch_seconds(SysClock::now());
  event["platform"] = "native";
  event["level"] = scope_level.empty() ? std::string("error") : scope_level;
  event["logger"] = "agent";
  event["environment"] = s.options.environment;
  if (!s.server_name.empty()) event["server_name"] = s.server_name;
  Json t = Json::object();
  for (const auto& [k, v] : tags) t[k] = v;
  event["tags"] = std::move(t);
  event["exception"] = Json{{"values", std::move(values)}};
  event["contexts"] = Json{{"trace", Json{{"trace_id", s.trace_id}, {"span_id", s.span_id}, {"op", kTransactionName}}},
                           {"os", s.os}};
  event["sdk"] = s.sdk();
  std::string env = json::dump(s.envelope_header(event_id)) + "\n";
  env += State::item(Json{{"type", "event"}, {"content_type", "application/json"}}, json::dump(event));
  s.enqueue(std::move(env));
}

void SentryTracker::SetTransactionTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(state_->mu);
  if (state_->tx_open) state_->tx_tags[key] = value;
}

void SentryTracker::FinishTransaction() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.tx_open) return;
  s.tx_open = false;
  if (!s.dsn || s.stop) return;
  std::string event_id = s.hex_id(16);
  Json tx = Json::object();
  tx["type"] = "transaction";
  tx["event_id"] = event_id;
  tx["transaction"] = kTransactionName;
  tx["transaction_info"] = Json{{"source", "custom"}};
  tx["start_timestamp"] = epoch_seconds(s.started);
  tx["timestamp"] = epoch_seconds(SysClock::now());
  tx["platform"] = "native";
  tx["environment"] = s.options.environment;
  if (!s.server_name.empty()) tx["server_name"] = s.server_name;
  tx["tags"] = s.tx_tags;
  tx["contexts"] = Json{{"trace", Json{{"trace_id", s.trace_id},
                                       {"span_id", s.span_id},
                                       {"op", kTransactionName},
                                       {"status", "ok"}}},
                        {"os", s.os}};
  tx["spans"] = Json::array();
  tx["sdk"] = s.sdk();
  std::string env = json::dump(s.envelope_header(event_id)) + "\n";
  env += State::item(Json{{"type", "transaction"}, {"content_type", "application/json"}}, json::dump(tx));
  s.enqueue(std::move(env));
}

bool SentryTracker::TransactionOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->tx_open;
}

std::string SentryTracker::TraceHeader() const {
  std::lock_guard lock(state_->mu);
  if (!state_->tx_open) return {};
  return state_->trace_id + "-" + state_->span_id + "-1";
}

bool SentryTracker::Flush(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (!s.dsn) return true;
  auto deadline = SteadyClock::now() + limit;
  std::unique_lock lock(s.mu);
  s.flushing = true;
  s.wake.notify_all();
  bool done = s.idle.wait_until(lock, deadline, [&] {
    return s.stop || (s.queue.empty() && s.logs.empty() && !s.in_flight);
  });
  s.flushing = false;
  return done;
}

SentryStats SentryTracker::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

Result<std::string> InitializeSentry(const std::string& dsn, const std::string& environment) {
  SentryOptions options;
  options.dsn = dsn;
  options.environment = environment;
  auto tracker = SentryTracker::Create(std::move(options));
  if (!tracker) return std::unexpected(tracker.error());
  std::string trace_id = (*tracker)->trace_id();
  SetTracker(std::move(*tracker));
  InstallReporter(environment);
  // At exit the sender stops before the TLS library tears itself down (its
  // own exit hook was registered when the HTTP client was made, so ours runs
  // first): a delivery still under way ends within its time limit.
  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] { std::atexit([] { SetTracker(nullptr); }); });
  return trace_id;
}

}  // namespace agent::log
