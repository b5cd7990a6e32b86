// The engine handle: HTTP API calls, pulls, starts, logs, state and removal.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "containers/containers.h"
#include "containers/streams.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/cleanup.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::containers {

namespace {

// Highest API version this client speaks; the engine's own, when lower, wins.
// Every call made here (ping, version, image pull, container create, start,
// logs, inspect, remove, network create) keeps the same request and answer
// from 1.40 up to this version: Docker 29 (1.52) accepts nothing below 1.44.
constexpr std::string_view kMaxAPIVersion = "1.52";

// Receive buffer of log reads, which can run to hundreds of megabytes.
constexpr size_t kLogReadBuffer = 512 * 1024;

// Limit of each call that removes what ended runs left.
constexpr std::chrono::seconds kSweepLimit{15};

// Limit of a `podman run --detach`, which pulls the image when it is missing.
constexpr std::chrono::minutes kPodmanRunLimit{60};

// Progress text is best effort. write() may take just part of the buffer, so the loop drops what
// was written and goes on; an error or a zero return ends it silently, and the caller is not told.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// "1.41" -> {1, 41}; {-1, -1} when not a version.
std::pair<int, int> parse_version(std::string_view v) {
  auto dot = v.find('.');
  // Digits are needed on both sides of the dot, so "1.", ".41" and "141" are refused here.
  // "1.41.2" passes this test but fails below, where the second dot is not a digit.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return {-1, -1};
  int major = 0;
  int minor = 0;
  for (char c : v.substr(0, dot)) {
    // The bound is tested before the multiplication: a value up to 1000 may take one more digit,
    // giving at most 10009, and the digit after that is refused. A long run of digits therefore
    // cannot overflow the int.
    if (c < '0' || c > '9' || major > 1000) return {-1, -1};
    major = major * 10 + (c - '0');
  }
  for (char c : v.substr(dot + 1)) {
    if (c < '0' || c > '9' || minor > 1000) return {-1, -1};
    minor = minor * 10 + (c - '0');
  }
  return {major, minor};
}

// The engine's error answer: {"message": "..."} or plain text.
Error daemon_error(const http::Response& resp) {
  // Three sources in order of preference: the JSON message, the trimmed body, the status number.
  // An empty "message" string also falls through to the status, so the error text is not left
  // blank.
  std::string text(strings::trim(resp.body));
  if (auto j = json::parse(resp.body); j && j->is_object()) {
    auto it = j->find("message");
    if (it != j->end() && it->is_string()) text = it->get<std::string>();
  }
  if (text.empty()) text = fmt::format("status {}", resp.status);
  return Error(fmt::format("Error response from daemon: {}", strings::sanitize_display(text)));
}

// Splits an image reference into the repository and the tag or digest.
std::pair<std::string, std::string> split_reference(const std::string& ref) {
  // The digest is looked for first because it contains a colon itself: "repo@sha256:ab" must give
  // {"repo", "sha256:ab"} and not be cut at the last colon.
  if (auto at = ref.find('@'); at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  // A colon counts as the start of a tag only after the last slash; before it, it belongs to a
  // registry port. "localhost:5000/app" has its colon at 9 and its slash at 14, so it gets
  // "latest", while "localhost:5000/app:2" gives tag "2".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  return {ref, "latest"};
}

// A one-shot timer that can be re-armed; on expiry it sets `fired` once.
class StallTimer {
 public:
  explicit StallTimer(std::chrono::milliseconds period)
      : period_(period), deadline_(std::chrono::steady_clock::now() + period) {
    // Started in the constructor's body, when the mutex, the condition variable and the flags
    // already exist, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
  }
  // The thread has to be joined before the object goes: it works on these members, and destroying
  // a joinable std::thread ends the program.
  ~StallTimer() { stop(); }

  // No notification is needed. The thread wakes at the old deadline at the latest, sees that it
  // has moved and waits again: with a period of 60 s and a call at 50 s, it wakes at 60 s and then
  // waits until 110 s. Once the timer has fired its thread has ended, and re-arming does not clear
  // `fired`.
  void rearm() {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + period_;
  }
  // May be called more than once, as after a pull, where the destructor follows an explicit stop;
  // the second call finds nothing to join. The lock is given up before the join, since run() needs
  // it to wake and leave.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_.load(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    // wait_until can return early or without cause, so both conditions are tested again on each
    // round. The stop flag comes first: a timer stopped before it noticed its deadline does not
    // fire.
    while (!stopped_) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        fired_.store(true);
        return;
      }
      cv_.wait_until(lock, deadline_);
    }
  }

  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace

// The containers a handle started and has not removed yet. Their processes
// live under the engine, outside the agent's process groups, so ending the
// agent's children does not end them: on interruption a clean-up hook kills
// and removes every one of them (by ID, or by name while a start is under
// way and its ID not yet known).
class StartedContainers {
 public:
  StartedContainers(std::shared_ptr<http::Client> client, std::string base_url)
      : client_(std::move(client)), base_url_(std::move(base_url)) {}

  // Tracks `name` (possibly empty) for a start about to be made; returns its slot.
  uint64_t begin(const std::string& name, const std::string& api_version, const std::shared_ptr<StartedContainers>& self) {
    // Must be called before the engine is asked to start anything, so that removeAll() can already
    // find the container by name. The caller hands the slot to started() when the outcome is
    // known.
    std::lock_guard lock(mu_);
    if (!api_version.empty()) version_ = api_version;
    if (!hook_registered_) {
      // The hook is a member of this object, so a shared_ptr in its lambda would form a cycle and
      // keep the object alive for good. With a weak one, a hook that runs after the handle is gone
      // does nothing.
      std::weak_ptr<StartedContainers> weak = self;
      hook_ = cleanup::Hook("remove started containers", [weak] {
        if (auto me = weak.lock()) me->removeAll();
      });
      hook_registered_ = true;
    }
    uint64_t slot = next_++;
    live_.push_back({slot, name, {}});
    return slot;
  }
  // The start gave `id`; an empty id (failed start) keeps only the name, since
  // a failed start may still have made the container.
  // Returns true when the interruption's removal has already run: the caller
  // then removes this late one itself.
  bool started(uint64_t slot, const std::string& id, const std::string& api_version) {
    std::lock_guard lock(mu_);
    if (!api_version.empty()) version_ = api_version;
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->slot != slot) continue;
      it->id = id;
      // A failed start without a name leaves nothing by which a container could be addressed, so
      // its entry is dropped.
      if (it->name.empty() && it->id.empty()) live_.erase(it);
      break;
    }
    return removed_all_;
  }
  // Removed by the caller: forget every entry of that name or ID.
  void forget(const std::string& name_or_id) {
    std::lock_guard lock(mu_);
    // Callers may pass either form, whichever the entry was recorded under. An entry whose ID is
    // not yet known is compared by name alone, so its empty ID cannot match an empty argument.
    std::erase_if(live_, [&](const Entry& e) { return e.name == name_or_id || (!e.id.empty() && e.id == name_or_id); });
  }
  // Returns copies, with the ID preferred over the name, so that removeAll() can work through them
  // without holding the lock.
  std::vector<std::string> tracked() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : live_) out.push_back(e.id.empty() ? e.name : e.id);
    return out;
  }

  // Kills and removes everything tracked, each call under a short limit.
  void removeAll() {
    std::vector<std::string> targets = tracked();
    std::string version;
    {
      std::lock_guard lock(mu_);
      version = version_;
      removed_all_ = true;
    }
    if (targets.empty() || base_url_.empty()) return;
    {
      std::string prefix = version.empty() ? base_url_ : fmt::format("{}/v{}", base_url_, version);
      for (const auto& t : targets) {
        // A kill first: a forced removal may otherwise wait out the container's stop time-out.
        (void)client_->perform({.method = "POST",
                                .url = fmt::format("{}/containers/{}/kill?signal=KILL", prefix, http::url_escape(t)),
                                .body = std::string(),
                                .timeout = std::chrono::seconds(3)});
        (void)client_->perform({.method = "DELETE",
                                .url = fmt::format("{}/containers/{}?force=1", prefix, http::url_escape(t)),
                                .timeout = std::chrono::seconds(5)});
      }
    }
    for (const auto& t : targets) forget(t);
  }

 private:
  struct Entry {
    // Tells entries apart when names are equal or empty. Slots come from a counter and are not
    // reused.
    uint64_t slot;
    std::string name;
    std::string id;
  };
  std::shared_ptr<http::Client> client_;
  std::string base_url_;
  std::mutex mu_;
  std::string version_;
  std::vector<Entry> live_;
  uint64_t next_ = 1;
  bool hook_registered_ = false;
  bool removed_all_ = false;
  // Declared last and so destroyed first, while the mutex, the list and the client still exist.
  cleanup::Hook hook_;
};

// PullImageWithRetry recognises this error by is(kImagePullStalled) and tries again for it alone,
// so a stall must be reported through this function and not as a plain message.
Error ErrImagePullStalled() { return Error(std::string(kImagePullStalled), std::string(kImagePullStalled)); }

struct ContainerAPI::Impl {
  std::string host;
  std::string kind;
  EngineOptions opts;
  std::string base_url;  // "http://docker" for a socket, "http://host:port" for TCP
  std::shared_ptr<http::Client> client;
  // Held by shared_ptr because the clean-up hook refers to it through a weak_ptr and must be able
  // to keep it alive while it runs.
  std::shared_ptr<StartedContainers> started;

  std::mutex version_mu;
  std::string version;  // negotiated, empty until then
  std::atomic<bool> swept{false};  // the leftovers of ended runs were looked for
  bool libpod = false;  // the engine said it is Podman (ping)

  std::once_flag mappings_once;
  // Filled inside call_once and not changed afterwards, which is why it can be read without a
  // lock.
  std::vector<mountPathMapping> mappings;

  // Why the engine's address cannot be used (see ContainerAPI::Unusable).
  std::optional<Error> unusable;

  void progress(std::string_view text) const {
    if (opts.progress) {
      opts.progress(text);
    } else {
      write_stderr(text);
    }
  }

  // The request that pulls `image` at API version `api_version`, with the
  // registry's credentials when the host has them; the answer is a stream of
  // progress records, read for as long as it takes.
  http::Request pullRequest(const std::string& image, const std::string& api_version) const {
    auto [repo, tag] = split_reference(image);
    http::Request req{
        .method = "POST",
        .url = fmt::format("{}/v{}/images/create?fromImage={}&tag={}", base_url, api_version, http::url_escape(repo),
                           http::url_escape(tag)),
        .timeout = std::chrono::milliseconds(0),
        .collect_error_bodies = true,
    };
    req.body = std::string();
    if (auto auth = registryAuthFor(image); !auth.empty()) req.headers.push_back({"X-Registry-Auth", std::move(auth)});
    return req;
  }

  Result<http::Response> raw(http::Request req) {
    if (unusable) return fail(*unusable);
    req.url = base_url + req.url;
    return client->perform(req);
  }

  // negotiate() has released the lock by the time it is taken again here. An engine that cannot be
  // reached counts as not Podman.
  bool is_podman() {
    if (!negotiate()) return false;
    std::lock_guard lock(version_mu);
    return libpod;
  }

  // Reads the result of an earlier negotiation without contacting the engine; empty when there has
  // been none. StartContainer uses it so that tracking a container costs no request.
  std::string known_version() {
    std::lock_guard lock(version_mu);
    return version;
  }

  // The API version, negotiated on the first call. The first call that
  // reaches the engine also removes what earlier runs killed by SIGKILL left.
  Result<std::string> negotiate() {
    auto v = negotiateVersion();
    if (v && !swept.exchange(true)) removeContainersOfEndedRuns();
    return v;
  }

  // The containers labelled by a run of this host whose process is gone: a
  // run ended by SIGKILL removes nothing itself. Best effort, under short limits.
  void removeContainersOfEndedRuns() {
    const std::string filters = json::dump(Json{{"label", Json::array({std::string(cleanup::kRunLabel)})}});
    auto listed = call("GET", "/containers/json?all=1&filters=" + http::url_escape(filters), {}, kSweepLimit);
    if (!listed) {
      log::Debug(fmt::format("Cannot list the containers of earlier runs: {}", listed.error().message()));
      return;
    }
    auto j = json::parse(listed->body);
    if (!j || !j->is_array()) return;
    for (const auto& c : *j) {
      if (!c.is_object()) continue;
      auto text = [](const Json& obj, std::string_view key) {
        auto it = obj.find(std::string(key));
        return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      auto labels = c.find("Labels");
      if (labels == c.end() || !labels->is_object()) continue;
      const std::string id = text(c, "Id");
      if (id.empty() || !cleanup::RunEnded(text(*labels, cleanup::kRunLabel), text(*labels, cleanup::kHostLabel))) {
        continue;
      }
      const std::string path = fmt::format("/containers/{}", http::url_escape(id));
      (void)call("POST", path + "/kill?signal=KILL", std::string(), kSweepLimit);
      if (auto gone = call("DELETE", path + "?force=1", {}, kSweepLimit); gone) {
        log::Info(fmt::format("Removed container {} left running by an earlier run that was killed (run {})",
                              id.substr(0, 12), strings::sanitize_display(text(*labels, cleanup::kRunLabel))));
      } else {
        log::Warn(fmt::format("Cannot remove container {} left by an earlier run: {}", id.substr(0, 12),
                              gone.error().message()));
      }
    }
  }

  Result<std::string> negotiateVersion() {
    std::lock_guard lock(version_mu);
    if (!version.empty()) return version;
    http::Request ping{.url = "/_ping", .timeout = opts.call_limit};
    auto resp = raw(ping);
    if (!resp) return fail(resp.error());
    std::string engine;
    if (auto v = resp->header("API-Version"); v && parse_version(*v).first >= 0) engine = *v;
    libpod = resp->header("Libpod-API-Version").has_value();
    if (engine.empty()) {
      // Engines that leave the ping header out still name it in /version.
      auto ver = raw(http::Request{.url = "/version", .timeout = opts.call_limit});
      if (!ver) return fail(ver.error());
      if (ver->status < 400) {
        if (auto j = json::parse(ver->body); j && j->is_object()) {
          auto it = j->find("ApiVersion");
          if (it != j->end() && it->is_string() && parse_version(it->get<std::string>()).first >= 0) {
            engine = it->get<std::string>();
          }
        }
      }
      if (engine.empty()) return fail("the engine at {} did not say which API version it speaks", host);
    }
    if (parse_version(engine) < parse_version(kMaxAPIVersion)) {
      version = engine;
      return version;
    }
    // A newer engine may have stopped serving the versions this client
    // speaks; it says down to which version it serves in /version.
    auto ver = raw(http::Request{.url = "/version", .timeout = opts.call_limit});
    if (!ver) return fail(ver.error());
    if (ver->status < 400) {
      if (auto j = json::parse(ver->body); j && j->is_object()) {
        auto it = j->find("MinAPIVersion");
        if (it != j->end() && it->is_string()) {
          const std::string min = it->get<std::string>();
          if (parse_version(min).first >= 0 && parse_version(kMaxAPIVersion) < parse_version(min)) {
            return fail("the engine at {} serves API versions {} to {}; this agent speaks up to {}", host,
                        strings::sanitize_display(min), strings::sanitize_display(engine), kMaxAPIVersion);
          }
        }
      }
    }
    version = std::string(kMaxAPIVersion);
    return version;
  }

  // A versioned API call; statuses of 400 and above become the engine's error.
  Result<http::Response> call(std::string method, std::string path, std::optional<std::string> body = {},
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
    auto v = negotiate();
    if (!v) return fail(v.error());
    http::Request req{.method = std::move(method), .url = fmt::format("/v{}{}", *v, path)};
    // An empty string is still a body: kill and start pass std::string() and so send the JSON
    // content type with no content, whereas the inspections pass no body at all.
    if (body) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = std::move(body);
    }
    // A negative limit, the default, stands for the handle's call_limit; zero is handed on as
    // given.
    req.timeout = timeout.count() >= 0 ? timeout : opts.call_limit;
    auto resp = raw(std::move(req));
    if (!resp) return fail(resp.error());
    if (resp->status >= 400) return fail(daemon_error(*resp));
    return resp;
  }

  // Podman fails an inspection with "no such process" when the container's
  // processes end while it reads their cgroup files; asked again a moment
  // later it answers. Anything else is the answer.
  Result<Json> inspect(const std::string& container, std::chrono::milliseconds timeout) {
    const std::string path = fmt::format("/containers/{}/json", http::url_escape(container));
    auto resp = call("GET", path, {}, timeout);
    // At most six requests with five pauses of 100 ms between them. `timeout` applies to each
    // request, so the whole call can last several times as long.
    for (int again = 0; again < 5 && !resp && resp.error().message().find("no such process") != std::string::npos;
         ++again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      resp = call("GET", path, {}, timeout);
    }
    if (!resp) return fail(resp.error());
    auto j = json::parse(resp->body);
    // A body that is not a JSON object is an error here, so callers can use find() on the result
    // without checking its type.
    if (!j) return fail(wrap("cannot decode the container inspection", j.error()));
    if (!j->is_object()) return fail("cannot decode the container inspection: not an object");
    return std::move(*j);
  }
};

ContainerAPI::ContainerAPI(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because the unique_ptr must be able to delete it.
ContainerAPI::~ContainerAPI() = default;

Result<std::unique_ptr<ContainerAPI>> ContainerAPI::Create(std::string host, std::string engine_kind,
                                                           EngineOptions options) {
  // Nothing is sent to the engine here: a handle to a stopped engine is created without error, and
  // the first call reports it. Only the form of the address is checked.
  auto impl = std::make_unique<Impl>();
  http::ClientOptions co;
  // Engine calls must reach the given socket or host directly; a proxy set in the environment for
  // web traffic would generally not be able to reach it.
  co.proxy_from_env = false;
  co.user_agent = "agent";
  if (host.starts_with("unix://")) {
    std::string path = host.substr(7);
    if (path.empty() || path[0] != '/') return fail("unable to parse docker host {:?}: socket path must be absolute", host);
    co.unix_socket = path;
    // The connection goes to the socket, so this host name is not looked up; it merely makes the
    // URL complete.
    impl->base_url = "http://docker";
  } else if (host.starts_with("tcp://") || host.starts_with("http://")) {
    std::string hostport = host.substr(host.find("//") + 2);
    while (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
    // Paths, queries, fragments, user parts and blanks are refused, since request paths are
    // appended directly to this text and would end up in the wrong part of the URL.
    if (hostport.empty() || hostport.find_first_of("/?#@ ") != std::string::npos) {
      return fail("unable to parse docker host {:?}", host);
    }
    impl->base_url = "http://" + hostport;
  } else {
    return fail("unable to parse docker host {:?}: unsupported protocol scheme", host);
  }
  impl->host = std::move(host);
  impl->kind = std::move(engine_kind);
  impl->opts = std::move(options);
  impl->client = std::make_shared<http::Client>(std::move(co));
  impl->started = std::make_shared<StartedContainers>(impl->client, impl->base_url);
  return std::unique_ptr<ContainerAPI>(new ContainerAPI(std::move(impl)));
}

std::unique_ptr<ContainerAPI> ContainerAPI::Unusable(std::string host, std::string engine_kind, Error why) {
  auto impl = std::make_unique<Impl>();
  impl->host = std::move(host);
  impl->kind = std::move(engine_kind);
  impl->unusable = std::move(why);
  impl->client = std::make_shared<http::Client>(http::ClientOptions{.proxy_from_env = false});
  // No base address: the interruption's removal has nothing to send to.
  impl->started = std::make_shared<StartedContainers>(impl->client, std::string());
  return std::unique_ptr<ContainerAPI>(new ContainerAPI(std::move(impl)));
}

const std::string& ContainerAPI::host() const { return impl_->host; }
const std::string& ContainerAPI::engine_kind() const { return impl_->kind; }
Result<std::string> ContainerAPI::api_version() { return impl_->negotiate(); }

// Uses the unversioned path and the caller's own limit, and leaves the negotiated version alone,
// so it can test an engine before anything else is known about it.
Status ContainerAPI::Ping(std::chrono::milliseconds limit) {
  auto resp = impl_->raw(http::Request{.url = "/_ping", .timeout = limit});
  if (!resp) return fail(resp.error());
  if (resp->status >= 400) return fail(daemon_error(*resp));
  return {};
}

// ---- Pulls --------------------------------------------------------------------

Status ContainerAPI::pullImageWithStallDetection(const std::string& image, std::chrono::milliseconds stall_timeout) {
  auto v = impl_->negotiate();
  if (!v) return fail(v.error());

  StallTimer timer(stall_timeout);
  PullStreamDecoder decoder;
  std::optional<Error> stream_error;
  int layers = 0;
  auto on_record = [&](const PullRecord& rec) -> Status {
    timer.rearm();
    if (!rec.error.empty()) return fail("pull error: {}", rec.error);
    if (rec.status == "Pull complete" || rec.status == "Already exists") {
      ++layers;
      impl_->progress(fmt::format("  Layer {}: {} ({} done)\n", rec.id, rec.status, layers));
    }
    return {};
  };
  http::Request req = impl_->pullRequest(image, *v);
  req.cancelled = [&] { return timer.fired(); };
  req.on_data = [&](std::string_view chunk) {
    if (timer.fired()) return false;
    auto s = decoder.feed(chunk, on_record);
    if (!s) {
      stream_error = s.error();
      return false;
    }
    return true;
  };
  auto resp = impl_->client->perform(req);
  timer.stop();
  if (stream_error) {
    if (stream_error->message().starts_with("pull error: ")) return fail(*stream_error);
    return fail(wrap("pull stream error", *stream_error));
  }
  if (!resp) {
    if (timer.fired()) return fail(ErrImagePullStalled());
    return fail(wrap("pull stream error", resp.error()));
  }
  if (resp->status >= 400) return fail(daemon_error(*resp));
  if (auto s = decoder.finish(); !s) {
    if (timer.fired()) return fail(ErrImagePullStalled());
    return fail(wrap("pull stream error", s.error()));
  }
  impl_->progress(fmt::format("Image pull completed ({} layers)\n", layers));
  return {};
}

Status ContainerAPI::PullImageWithRetry(const std::string& image, std::chrono::milliseconds stall_timeout,
                                        int attempts) {
  std::optional<Error> last;
  // With three attempts there are at most two pauses, none before the first. An error other than a
  // stall ends the loop at once, as waiting would not cure a wrong name or a refused login.
  for (int i = 1; i <= attempts; ++i) {
    if (i > 1) {
      impl_->progress(fmt::format("Image pull stalled, retrying (attempt {}/{})...\n", i, attempts));
      std::this_thread::sleep_for(impl_->opts.retry_pause);
    }
    impl_->progress(fmt::format("Pulling image {} (attempt {}/{})...\n", image, i, attempts));
    auto s = pullImageWithStallDetection(image, stall_timeout);
    if (s) return {};
    if (!s.error().is(kImagePullStalled)) return fail(wrap("image pull failed", s.error()));
    last = s.error();
  }
  // Reached without an error only when `attempts` is zero or less and the loop did not run.
  if (!last) return fail("image pull failed after {} attempts", attempts);
  return fail(wrapf(*last, "image pull failed after {} attempts: {}", attempts, last->message()));
}

Status ContainerAPI::PullImage(const std::string& image) {
  auto v = impl_->negotiate();
  if (!v) return fail(v.error());
  int count = 0;
  // Besides counting, the records are decoded so that an error the engine
  // reports in the stream, or a stream that is no pull stream at all, fails
  // the pull instead of passing for success.
  PullStreamDecoder decoder;
  std::optional<Error> decode_error;
  std::optional<std::string> engine_error;
  auto on_record = [&](const PullRecord& rec) -> Status {
    if (!rec.error.empty() && !engine_error) engine_error = rec.error;
    return {};
  };
  http::Request req = impl_->pullRequest(image, *v);
  req.on_data = [&](std::string_view data) {
    if (!decode_error) {
      if (auto st = decoder.feed(data, on_record); !st) decode_error = st.error();
    }
    for (size_t off = 0; off < data.size(); off += 1024) {
      std::string_view chunk = data.substr(off, 1024);
      if (chunk.find("Pull complete") != std::string_view::npos ||
          chunk.find("Already exists") != std::string_view::npos) {
        ++count;
        if (count % 5 == 0) {
          log::TuiDebug(fmt::format("Pulling image... {} layers downloaded\n", count), ui::DebugStep());
        }
      }
    }
    return true;
  };
  auto resp = impl_->client->perform(req);
  if (!resp) return fail(resp.error());
  if (resp->status >= 400) return fail(daemon_error(*resp));
  if (engine_error) return fail("pull error: {}", *engine_error);
  if (!decode_error) {
    if (auto st = decoder.finish(); !st) decode_error = st.error();
  }
  if (decode_error) return fail(wrap("pull stream error", *decode_error));
  return {};
}

// ---- Starts -------------------------------------------------------------------

GPUDevices gpuDevices(const ContainerOptions& o) {
  GPUDevices d;
  if (!o.UseGPU) return d;
  if (o.GPUVendor == config::GPUEnvType::AMD) {
    d.nodes = {"/dev/kfd", "/dev/dri"};
  } else {
    d.all_nvidia = true;
  }
  return d;
}

std::vector<std::string> gpuDeviceArgs(const GPUDevices& d, std::string_view tool) {
  std::vector<std::string> a;
  for (const auto& n : d.nodes) a.insert(a.end(), {"--device", n});
  if (d.all_nvidia) {
    if (tool == "docker") {
      a.insert(a.end(), {"--gpus", "all"});
    } else {
      a.insert(a.end(), {"--device", "nvidia.com/gpu=all"});
    }
  }
  return a;
}

Result<std::string> ContainerAPI::StartContainer(const ContainerOptions& o) {
  // Tracked from before the start, so that an interruption during it still
  // finds the container by its name.
  if (cleanup::Interrupted() && !cleanup::InHook()) {
    return fail(Error("error creating container: interrupted", std::string(cleanup::kInterrupted)));
  }
  // The command-line route alone would not reach the engine's API.
  (void)impl_->negotiate();
  uint64_t slot = impl_->started->begin(o.Name, impl_->known_version(), impl_->started);
  auto id = impl_->kind == "podman" ? startContainerWithPodmanCLI(o) : startThroughAPI(o);
  if (impl_->started->started(slot, id ? *id : std::string(), impl_->known_version())) {
    // Finished after the interruption's clean-up ran: undone here.
    impl_->started->removeAll();
    if (id) return fail(Error("error starting container: interrupted", std::string(cleanup::kInterrupted)));
  }
  return id;
}

Result<OneOffRun> ContainerAPI::RunOnce(const ContainerOptions& options, std::chrono::milliseconds limit) {
  // Named, so that a start that fails after the engine made the container
  // (a command the image lacks) does not leave it behind.
  ContainerOptions o = options;
  if (o.Name.empty()) {
    static std::atomic<uint64_t> runs{0};
    o.Name = fmt::format("agent-run-{}-{}-{:08x}", ::getpid(), ++runs, std::random_device{}());
  }
  auto id = StartContainer(o);
  if (!id) {
    RemoveContainers({o.Name});
    return fail(id.error());
  }
  // Removed on every way out from here.
  struct Removal {
    ContainerAPI& api;
    std::string id;
    ~Removal() { api.RemoveContainers({id}); }
  } removal{*this, *id};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(20);
  while (true) {
    auto code = GetContainerExitCode(*id);
    if (!code) return fail(wrap("failed to check container status", code.error()));
    if (code->Exited) {
      auto logs = GetContainerLogs(*id);
      if (!logs) return fail(logs.error());
      return OneOffRun{code->Code, std::move(logs->Stdout), std::move(logs->Stderr)};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      (void)KillContainer(*id);
      return fail(Error(fmt::format("container did not end within {}", fmtx::duration(limit)),
                        std::string(proc::kTimeout)));
    }
    pause = std::min({pause * 2, std::chrono::milliseconds(500),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                          std::chrono::milliseconds(1)});
    if (!cleanup::SleepUnlessInterrupted(pause)) {
      return fail(Error("interrupted while waiting for the container", std::string(cleanup::kInterrupted)));
    }
  }
}

Result<std::string> ContainerAPI::startThroughAPI(const ContainerOptions& o) {
  Json config = Json::object();
  config["Image"] = o.Image;
  if (!o.Cmd.empty()) config["Cmd"] = o.Cmd;
  Json env = Json::array();
  for (const auto& [k, v] : o.Env) env.push_back(fmt::format("{}={}", k, v));
  config["Env"] = std::move(env);
  if (!o.Entrypoint.empty()) config["Entrypoint"] = o.Entrypoint;
  if (!o.WorkingDir.empty()) config["WorkingDir"] = o.WorkingDir;
  Json labels = Json::object();
  for (const auto& [k, v] : cleanup::RunLabels()) labels[k] = v;
  config["Labels"] = std::move(labels);

  Json hc = Json::object();
  hc["Privileged"] = o.Privileged;
  hc["AutoRemove"] = o.AutoRemove;
  hc["NetworkMode"] = o.Network;
  if (!o.IpcMode.empty()) hc["IpcMode"] = o.IpcMode;
  if (!o.Ports.empty()) {
    Json bindings = Json::object();
    Json exposed = Json::object();
    for (const auto& entry : o.Ports) {
      auto parts = strings::split(entry, ":");
      if (parts.size() != 2) continue;
      std::string key = fmt::format("{}/tcp", parts[1]);
      bindings[key] = Json::array({Json{{"HostIp", "0.0.0.0"}, {"HostPort", std::string(parts[0])}}});
      exposed[key] = Json::object();
    }
    hc["PortBindings"] = std::move(bindings);
    config["ExposedPorts"] = std::move(exposed);
  }
  if (!o.Volumes.empty()) {
    Json binds = Json::array();
    for (const auto& v : o.Volumes) {
      std::string t = translateBindVolumeForHost(v);
      if (t != v) log::Debug(fmt::format("Translated bind mount for host daemon: {} -> {}", v, t));
      binds.push_back(std::move(t));
    }
    hc["Binds"] = std::move(binds);
  }
  const GPUDevices gpus = gpuDevices(o);
  if (!gpus.nodes.empty()) {
    Json devices = Json::array();
    for (const auto& d : gpus.nodes) {
      devices.push_back(Json{{"PathOnHost", d}, {"PathInContainer", d}, {"CgroupPermissions", "rwm"}});
    }
    hc["Devices"] = std::move(devices);
    // The device nodes are open to their groups only.
    hc["GroupAdd"] = o.GroupAdd;
  }
  if (gpus.all_nvidia) {
    hc["DeviceRequests"] = Json::array(
        {Json{{"Driver", "nvidia"}, {"Count", -1}, {"Capabilities", Json::array({Json::array({"gpu"})})}}});
  }
  if (o.ShmSize > 0) hc["ShmSize"] = o.ShmSize;
  config["HostConfig"] = std::move(hc);

  std::string path = "/containers/create";
  if (!o.Name.empty()) path += "?name=" + http::url_escape(o.Name);
  auto created = impl_->call("POST", path, json::dump(config));
  if (!created) return fail(wrapf(created.error(), "error creating container: {}", created.error().message()));
  std::string id;
  if (auto j = json::parse(created->body); j && j->is_object()) {
    auto it = j->find("Id");
    if (it != j->end() && it->is_string()) id = it->get<std::string>();
  }
  if (id.empty()) return fail("error creating container: the engine answered without a container ID");
  auto started = impl_->call("POST", fmt::format("/containers/{}/start", http::url_escape(id)), std::string());
  if (!started) return fail(wrapf(started.error(), "error starting container: {}", started.error().message()));
  return id;
}

std::vector<std::string> runLabelArgs() {
  std::vector<std::string> args;
  for (const auto& [k, v] : cleanup::RunLabels()) args.insert(args.end(), {"--label", k + "=" + v});
  return args;
}

std::vector<std::string> runFlagArgs(const ContainerOptions& o) {
  std::vector<std::string> a;
  if (o.Privileged) a.push_back("--privileged");
  if (!o.Network.empty()) a.insert(a.end(), {"--network", o.Network});
  if (!o.IpcMode.empty()) a.insert(a.end(), {"--ipc", o.IpcMode});
  for (const auto& p : o.Ports) a.insert(a.end(), {"-p", p});
  for (const auto& v : o.Volumes) a.insert(a.end(), {"-v", v});
  return a;
}

std::vector<std::string> imageAndCommandArgs(const ContainerOptions& o) {
  std::vector<std::string> a;
  if (!o.Entrypoint.empty()) a.insert(a.end(), {"--entrypoint", o.Entrypoint.front()});
  a.push_back(o.Image);
  if (!o.Entrypoint.empty()) a.insert(a.end(), o.Entrypoint.begin() + 1, o.Entrypoint.end());
  a.insert(a.end(), o.Cmd.begin(), o.Cmd.end());
  return a;
}

PodmanRun buildPodmanRunArgs(const ContainerOptions& o, const std::string& envFile) {
  PodmanRun run;
  auto& a = run.args;
  a = {"run", "--detach"};
  if (!o.Name.empty()) a.insert(a.end(), {"--name", o.Name});
  if (o.AutoRemove) a.push_back("--rm");
  for (auto& l : runLabelArgs()) a.push_back(std::move(l));
  for (auto& f : runFlagArgs(o)) a.push_back(std::move(f));
  // Values never go on the command line, where every user can read them:
  // podman takes the value of a bare "-e KEY" from its own environment, or
  // reads them from the env file.
  if (!envFile.empty() && !o.Env.empty()) {
    a.insert(a.end(), {"--env-file", envFile});
  } else {
    for (const auto& [k, v] : o.Env) {
      a.insert(a.end(), {"-e", k});
      run.env.emplace_back(k, v);
    }
  }
  for (auto& g : gpuDeviceArgs(gpuDevices(o), "podman")) a.push_back(std::move(g));
  if (o.ShmSize > 0) a.push_back(fmt::format("--shm-size={}", o.ShmSize));
  if (!o.WorkingDir.empty()) a.insert(a.end(), {"--workdir", o.WorkingDir});
  for (const auto& g : o.GroupAdd) a.insert(a.end(), {"--group-add", g});
  for (auto& f : imageAndCommandArgs(o)) a.push_back(std::move(f));
  return run;
}

Result<std::string> startContainerWithPodmanCLI(const ContainerOptions& o) {
  // The values go through a file only this user can read, removed once podman
  // has read it (also on interruption): podman's own environment is inherited
  // by what it starts and keeps running, such as a network's DNS daemon, which
  // would otherwise hold a secret value for as long as the network lives.
  fs::TempDir env_dir;
  std::string env_file;
  if (!o.Env.empty()) {
    std::string text;
    for (const auto& [k, v] : o.Env) {
      // The file holds one KEY=VALUE per line. A line break in a value would begin another
      // variable, and a "=" in a key would shift the split, so both are refused before anything is
      // written.
      if (k.empty() || k.find_first_of("=\n") != std::string::npos || v.find('\n') != std::string::npos) {
        return fail("podman run failed: environment variable {} cannot be passed in an env file", fmtx::quote(k));
      }
      text += k + "=" + v + "\n";
    }
    auto dir = fs::TempDir::create("podman-env-");
    if (!dir) return fail(wrap("podman run failed: cannot make the env file's directory", dir.error()));
    // Moved to the outer variable so that the directory outlives this block and is still there
    // when podman reads the file.
    env_dir = std::move(*dir);
    env_file = fs::join(env_dir.path(), "env");
    if (auto st = fs::write_file(env_file, text, 0600); !st) {
      return fail(wrap("podman run failed: cannot write the env file", st.error()));
    }
  }
  PodmanRun run = buildPodmanRunArgs(o, env_file);
  proc::Options po;
  po.argv.push_back("podman");
  po.argv.insert(po.argv.end(), run.args.begin(), run.args.end());
  po.env = std::move(run.env);
  // Both streams are captured together so that podman's error text can go into the message. On
  // success, pull messages may therefore come before the ID.
  po.capture = proc::Capture::Combined;
  po.timeout = kPodmanRunLimit;
  auto out = proc::run_checked(std::move(po));
  if (!out) {
    std::string text;
    if (auto* d = out.error().find<proc::ExitDetail>()) text = std::string(strings::trim(d->outcome.out));
    return fail(wrapf(out.error(), "podman run failed: {} - {}", out.error().message(), text));
  }
  std::string_view trimmed = strings::trim(out->out);
  // The ID is the last line: "Trying to pull...\nabc123\n" gives "abc123".
  std::string_view last = trimmed;
  if (auto nl = trimmed.rfind('\n'); nl != std::string_view::npos) last = trimmed.substr(nl + 1);
  last = strings::trim(last);
  if (last.empty()) return fail("podman run did not return a container ID (output: {})", trimmed);
  return std::string(last);
}

// ---- Logs, state, removal -------------------------------------------------------

namespace {

// A log answer is read in full or not at all; `feed` may stop the read by
// returning false (its reason is then the caller's).
struct LogRead {
  std::function<bool(std::string_view)> feed;
  // Consulted when the transport breaks off after data has arrived, to say whether it happened in
  // a log text or in a frame header.
  std::function<bool()> inside_payload;
  std::function<Status()> finish;
};

}  // namespace

namespace {

Status readLogAnswer(ContainerAPI::Impl& impl, const std::string& container, const std::string& query,
                            LogRead& r, bool* stopped) {
  auto v = impl.negotiate();
  if (!v) return fail(wrap("failed to get container logs", v.error()));
  // Separates a request that failed before any data, reported as not getting the logs, from one
  // that broke off while being read.
  bool body_seen = false;
  http::Request req{
      .url = fmt::format("{}/v{}/containers/{}/logs?{}", impl.base_url, *v, http::url_escape(container), query),
      .timeout = std::chrono::milliseconds(0),
      .collect_error_bodies = true,
      .receive_buffer = kLogReadBuffer,
  };
  req.on_data = [&](std::string_view chunk) {
    body_seen = true;
    if (r.feed(chunk)) return true;
    *stopped = true;
    return false;
  };
  auto resp = impl.client->perform(req);
  // Must come before the look at the response: a read that `feed` ended is no failure here.
  // `*stopped` has to be false on entry, and a caller whose feed can refuse data checks its own
  // reason after success.
  if (*stopped) return {};
  if (!resp) {
    if (!body_seen) return fail(wrap("failed to get container logs", resp.error()));
    if (r.inside_payload()) return fail(wrap("failed to read log content", resp.error()));
    return fail(wrap("failed to read log header", resp.error()));
  }
  if (resp->status >= 400) return fail(wrap("failed to get container logs", daemon_error(*resp)));
  return r.finish();
}

// With a limit, what is appended to a text is cut back to its last `limit`
// bytes whenever it reaches twice that: memory stays bounded and each byte is
// moved at most once more.
void keepTail(std::string& text, size_t limit) {
  if (limit > 0 && text.size() >= 2 * limit) text.erase(0, text.size() - limit);
}
void cutToTail(ContainerLogs& logs, size_t limit) {
  if (limit == 0) return;
  for (std::string* t : {&logs.Stdout, &logs.Stderr}) {
    if (t->size() > limit) t->erase(0, t->size() - limit);
  }
}

// A whole log answer for the query, split into its two streams (with a
// limit, their last `limit` bytes each).
Result<ContainerLogs> readWholeLogs(ContainerAPI::Impl& impl, const std::string& container, const std::string& query,
                                    size_t limit = 0) {
  ContainerLogs logs;
  LogDemuxer demux(logs.Stdout, logs.Stderr);
  LogRead r{.feed = [&](std::string_view chunk) {
              demux.feed(chunk);
              keepTail(logs.Stdout, limit);
              keepTail(logs.Stderr, limit);
              return true;
            },
            .inside_payload = [&] { return demux.inside_payload(); },
            .finish = [&] { return demux.finish(); }};
  bool stopped = false;
  if (auto st = readLogAnswer(impl, container, query, r, &stopped); !st) return fail(st.error());
  cutToTail(logs, limit);
  return logs;
}

// The log from the engine's own file (see GetContainerLogs), or nothing when
// that route does not apply or fails anywhere.
std::optional<ContainerLogs> readPodmanLogFile(ContainerAPI::Impl& impl, const std::string& container,
                                              size_t limit = 0) {
  if (!impl.opts.read_log_files || !impl.host.starts_with("unix://") || !impl.is_podman()) return std::nullopt;
  auto j = impl.inspect(container, impl.opts.call_limit);
  if (!j) return std::nullopt;
  auto path = j->find("LogPath");
  if (path == j->end() || !path->is_string() || !path->get_ref<const std::string&>().starts_with("/")) {
    return std::nullopt;
  }
  // Podman's compatible inspection calls its file driver "json-file", its own
  // "k8s-file"; any other driver keeps no such file.
  if (auto hc = j->find("HostConfig"); hc != j->end() && hc->is_object()) {
    if (auto lc = hc->find("LogConfig"); lc != hc->end() && lc->is_object()) {
      if (auto type = lc->find("Type"); type != lc->end() && type->is_string() && *type != "json-file" &&
                                        *type != "k8s-file" && *type != "") {
        return std::nullopt;
      }
    }
  }
  // The path is the engine's and holds the container's ID: an agent in a
  // container that does not share the engine's files finds nothing there.
  ContainerLogs logs;
  LogFileDecoder decoder(logs.Stdout, logs.Stderr);
  if (!fs::read_pieces(path->get<std::string>(), [&](std::string_view piece) {
        auto st = decoder.feed(piece);
        keepTail(logs.Stdout, limit);
        keepTail(logs.Stderr, limit);
        return st;
      })) {
    return std::nullopt;
  }
  cutToTail(logs, limit);
  return logs;
}

}  // namespace

Result<ContainerLogs> ContainerAPI::GetContainerLogs(const std::string& container) {
  if (auto logs = readPodmanLogFile(*impl_, container)) return std::move(*logs);
  return readWholeLogs(*impl_, container, "stdout=1&stderr=1&tail=all");
}

Result<ContainerLogs> ContainerAPI::GetContainerLogTail(const std::string& container, size_t max_bytes) {
  const size_t limit = std::max<size_t>(max_bytes, 1);
  if (auto logs = readPodmanLogFile(*impl_, container, limit)) return std::move(*logs);
  return readWholeLogs(*impl_, container, "stdout=1&stderr=1&tail=all", limit);
}

Result<ContainerLogs> ContainerAPI::GetNewContainerLogs(LogCursor& c) {
  // A cursor without stderr asks the engine to leave that stream out, so its lines are not even
  // transferred.
  const std::string streams = c.with_stderr_ ? "stdout=1&stderr=1" : "stdout=1&stderr=0";
  if (!c.plain_) {
    ContainerLogs logs;
    std::optional<Error> bad;
    // Paired with commit() below, which is reached only after a complete and well-formed read.
    // After a failure the cursor is not committed, and the next call can ask for the same entries
    // again.
    c.entries_.begin();
    LogFrameReader frames([&](unsigned char stream, std::string_view payload) {
      // One chunk can hold several frames. After the first bad one the rest are ignored, and
      // `feed` then ends the read.
      if (bad) return;
      if (auto st = c.entries_.frame(stream, payload, logs.Stdout, logs.Stderr); !st) bad = st.error();
    });
    LogRead r{.feed = [&](std::string_view chunk) {
                frames.feed(chunk);
                return !bad;
              },
              .inside_payload = [&] { return frames.inside_payload(); },
              .finish = [&] { return frames.finish(); }};
    std::string query = streams + "&timestamps=1&tail=all";
    if (auto since = c.entries_.since(); !since.empty()) query += "&since=" + since;
    bool stopped = false;
    if (auto st = readLogAnswer(*impl_, c.container_, query, r, &stopped); !st) return fail(st.error());
    if (!bad) {
      c.entries_.commit();
      // Counted in this mode too, so that a later change to plain reads knows how many bytes the
      // caller already has.
      c.out_given_ += logs.Stdout.size();
      c.err_given_ += logs.Stderr.size();
      return logs;
    }
    // An engine that leaves the time stamps out: whole reads from here on.
    c.plain_ = true;
  }
  auto all = readWholeLogs(*impl_, c.container_, streams + "&tail=all");
  if (!all) return fail(all.error());
  ContainerLogs logs;
  // Plain reads fetch the whole log and skip what was given before: with 100 bytes given and 140
  // received, the last 40 are returned. A log shorter than the count gives nothing.
  if (all->Stdout.size() >= c.out_given_) logs.Stdout = all->Stdout.substr(c.out_given_);
  if (all->Stderr.size() >= c.err_given_) logs.Stderr = all->Stderr.substr(c.err_given_);
  // The count does not go down. If it followed a shorter answer of 80 bytes, the next full one
  // would return bytes 80 to 100 a second time.
  c.out_given_ = std::max(c.out_given_, all->Stdout.size());
  c.err_given_ = std::max(c.err_given_, all->Stderr.size());
  return logs;
}

namespace {

// The "State" of a container's inspection; its "Running" is there and a boolean.
Result<Json> inspectedState(ContainerAPI::Impl& impl, const std::string& container) {
  auto j = impl.inspect(container, impl.opts.call_limit);
  if (!j) return fail(j.error());
  auto state = j->find("State");
  if (state == j->end() || !state->is_object()) return fail("container inspection without a state");
  auto running = state->find("Running");
  if (running == state->end() || !running->is_boolean()) return fail("container inspection without a running flag");
  return *state;
}

}  // namespace

Result<bool> ContainerAPI::IsContainerRunning(const std::string& container) {
  auto state = inspectedState(*impl_, container);
  if (!state) return fail(state.error());
  return state->at("Running").get<bool>();
}

Result<ExitCode> ContainerAPI::GetContainerExitCode(const std::string& container) {
  auto state = inspectedState(*impl_, container);
  if (!state) return fail(state.error());
  if (state->at("Running").get<bool>()) return ExitCode{0, false};
  auto code = state->find("ExitCode");
  if (code == state->end() || !code->is_number_integer()) return fail("container inspection without an exit code");
  return ExitCode{static_cast<int>(code->get<int64_t>()), true};
}

Status ContainerAPI::KillContainer(const std::string& container) {
  // Ends the processes but leaves the container in place and tracked, so its logs remain readable
  // and the clean-up still removes it. An error status from the engine, as for a container that is
  // not running, is returned as a failure.
  auto resp = impl_->call("POST", fmt::format("/containers/{}/kill?signal=KILL", http::url_escape(container)),
                          std::string());
  if (!resp) return fail(wrap("failed to stop container", resp.error()));
  return {};
}

Result<bool> ContainerAPI::EnsureNetwork(const std::string& name) {
  auto v = impl_->negotiate();
  if (!v) return fail(v.error());
  auto existing = impl_->raw(http::Request{.url = fmt::format("/v{}/networks/{}", *v, http::url_escape(name)),
                                           .timeout = impl_->opts.call_limit});
  if (!existing) return fail(existing.error());
  if (existing->status < 400) return false;
  if (existing->status != 404) return fail(wrap("failed to inspect network " + name, daemon_error(*existing)));
  Json body = {{"Name", name}, {"Driver", "bridge"}};
  auto created = impl_->raw(http::Request{.method = "POST",
                                          .url = fmt::format("/v{}/networks/create", *v),
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = body.dump(),
                                          .timeout = impl_->opts.call_limit});
  if (!created) return fail(created.error());
  // Made by someone else meanwhile: there all the same.
  if (created->status == 409) return false;
  if (created->status >= 400) return fail(wrap("failed to create network " + name, daemon_error(*created)));
  return true;
}

void ContainerAPI::RemoveContainers(const std::vector<std::string>& names) {
  // Asked once for the whole list. If it fails, nothing is removed and the names stay tracked, so
  // the clean-up hook can still try.
  auto v = impl_->negotiate();
  for (const auto& name : names) {
    if (!v) break;
    // Uses raw() and not call(), because the status is needed: call() would turn a 404 into an
    // error like the others. Failures are not reported; those containers just stay tracked.
    auto resp = impl_->raw(http::Request{.method = "DELETE",
                                         .url = fmt::format("/v{}/containers/{}?force=1", *v, http::url_escape(name)),
                                         .timeout = impl_->opts.call_limit});
    // Gone or never there: no longer the interruption's business.
    if (resp && (resp->status < 400 || resp->status == 404)) impl_->started->forget(name);
  }
}

std::vector<std::string> ContainerAPI::trackedContainers() const { return impl_->started->tracked(); }

// ---- Path translation -----------------------------------------------------------

const std::vector<mountPathMapping>& ContainerAPI::getSelfMountPathMappings() {
  // Runs once per handle, and an early return counts as having run: a failed lookup leaves the
  // list empty and is not repeated. Paths are then passed on untranslated.
  std::call_once(impl_->mappings_once, [this] {
    // Docker puts this marker file into its containers. Without it the agent is taken to run on
    // the host, where its paths are already right.
    if (!fs::exists(impl_->opts.dockerenv_path)) return;
    // By default a container's host name is its short ID, which the engine accepts as a name, so
    // the agent can inspect itself.
    std::string name = impl_->opts.hostname;
    if (name.empty()) {
      char buf[256] = {0};
      // The last byte of the zeroed buffer is kept out of the call, so the name is terminated even
      // if it was cut off.
      if (::gethostname(buf, sizeof(buf) - 1) != 0) return;
      name = buf;
    }
    name = std::string(strings::trim(name));
    if (name.empty()) return;
    auto j = impl_->inspect(name, impl_->opts.self_inspect_limit);
    if (!j) return;
    auto mounts = j->find("Mounts");
    if (mounts == j->end() || !mounts->is_array()) return;
    for (const auto& m : *mounts) {
      if (!m.is_object()) continue;
      auto text = [&](const char* key) {
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // Volumes and tmpfs mounts are passed over; a bind is the kind that ties a path in the
      // container to a chosen path on the host.
      if (text("Type") != "bind") continue;
      std::string src = text("Source");
      std::string dst = text("Destination");
      if (src.empty() || dst.empty()) continue;
      // The path inside the container comes first, the host's second: Destination "/work" with
      // Source "/home/u/work" is stored as {"/work", "/home/u/work"}.
      impl_->mappings.push_back({fs::clean_path(dst), fs::clean_path(src)});
    }
  });
  return impl_->mappings;
}

std::string ContainerAPI::translateBindVolumeForHost(const std::string& bind) {
  // The mappings are only looked for when a bind could need them.
  auto parts = strings::split(bind, ":");
  // A named volume such as "cache:/data" and a lone path such as "/data" are returned unchanged,
  // without the inspection that the mappings would cost.
  if (parts.size() < 2 || !parts[0].starts_with("/")) return bind;
  // The namespace has to be spelled out: the bare name would find this method and not the free
  // function that does the translation.
  return containers::translateBindVolumeForHost(bind, getSelfMountPathMappings());
}

}  // namespace agent::containers
