// Socket selection, the process-wide engine handle, registry logins, the
// engine's tool as root and the pure path translation.

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "containers/containers.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::containers {

namespace {

constexpr std::string_view kRootPodmanSocket = "unix:///run/podman/podman.sock";
constexpr std::string_view kDockerSocket = "unix:///var/run/docker.sock";
constexpr std::chrono::minutes kLoginLimit{2};
constexpr std::chrono::seconds kVersionLimit{30};

std::string kind_of(std::string_view host) { return strings::contains(host, "podman") ? "podman" : "docker"; }

struct Process {
  std::once_flag once;
  std::unique_ptr<ContainerAPI> api;
  std::mutex kind_mu;
  std::string kind = "docker";
};

Process& process() {
  static Process p;
  return p;
}

}  // namespace

SocketEnv SocketEnv::FromProcess() {
  SocketEnv env;
  env.docker_host = proc::getenv_or_empty("DOCKER_HOST");
  env.xdg_runtime_dir = proc::getenv_or_empty("XDG_RUNTIME_DIR");
  env.euid = ::geteuid();
  return env;
}

std::string getPodmanSocket(const SocketEnv& env) {
  if (env.euid == 0) return std::string(kRootPodmanSocket);
  std::string dir = env.xdg_runtime_dir.empty() ? fmt::format("/run/user/{}", env.euid) : env.xdg_runtime_dir;
  return fmt::format("unix://{}/podman/podman.sock", dir);
}

Status testSocketConnection(const std::string& host, std::chrono::milliseconds limit) {
  auto api = ContainerAPI::Create(host, kind_of(host));
  if (!api) return fail(api.error());
  // The throw-away client and its connection go with it.
  return (*api)->Ping(limit);
}

SocketChoice selectContainerSocket(const SocketEnv& env) {
  if (!env.docker_host.empty()) return {env.docker_host, kind_of(env.docker_host)};
  std::string podman = getPodmanSocket(env);
  std::string path = podman.substr(std::string_view("unix://").size());
  if (fs::exists(path) && testSocketConnection(podman, env.ping_limit)) return {podman, kind_of(podman)};
  (void)testSocketConnection(std::string(kDockerSocket), env.ping_limit);
  return {std::string(kDockerSocket), "docker"};
}

ContainerAPI& engine() {
  Process& p = process();
  std::call_once(p.once, [&p] {
    SocketChoice choice = selectContainerSocket(SocketEnv::FromProcess());
    {
      std::lock_guard lock(p.kind_mu);
      p.kind = choice.engine_kind;
    }
    auto api = ContainerAPI::Create(choice.host, choice.engine_kind);
    if (api) {
      p.api = std::move(*api);
    } else {
      p.api = ContainerAPI::Unusable(choice.host, choice.engine_kind,
                                     wrap("failed to connect to container daemon", api.error()));
    }
  });
  return *p.api;
}

std::string EngineKind() {
  Process& p = process();
  std::lock_guard lock(p.kind_mu);
  return p.kind;
}

Status LoginToRegistry(const std::string& registry, const std::string& user, const std::string& password) {
  proc::Options version;
  version.argv = {"podman", "version"};
  version.capture = proc::Capture::Discard;
  version.timeout = kVersionLimit;
  auto v = proc::run(std::move(version));
  std::string tool = v && v->success() ? "podman" : "docker";

  proc::Options login;
  login.argv = {tool, "login", registry, "--username", user, "--password-stdin"};
  login.stdin_data = password;
  login.capture = proc::Capture::Combined;
  login.timeout = kLoginLimit;
  auto child = proc::Child::start(std::move(login));
  if (!child) return fail(wrapf(child.error(), "failed to start {} login: {}", tool, child.error().message()));
  proc::Outcome out = (*child)->wait();
  if (!out.success()) {
    std::string why = out.timed_out ? "time limit reached" : out.describe();
    Error cause(why, std::string(out.timed_out ? proc::kTimeout : proc::kExitError));
    return fail(wrapf(std::move(cause), "{} login failed: {}", tool, why));
  }
  rememberRegistryLogin(registry, user, password);
  return {};
}

namespace {

struct RegistryLogins {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> by_registry;
};
RegistryLogins& registryLogins() {
  static RegistryLogins logins;
  return logins;
}

// Base64 with the URL-safe alphabet and padding, as engines decode X-Registry-Auth.
std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The registry part of an image reference ("docker.io" when it names none).
std::string registryOf(const std::string& image) {
  auto slash = image.find('/');
  if (slash == std::string::npos) return "docker.io";
  std::string first = image.substr(0, slash);
  if (first.find('.') == std::string::npos && first.find(':') == std::string::npos && first != "localhost") {
    return "docker.io";
  }
  return first;
}

}  // namespace

void rememberRegistryLogin(const std::string& registry, const std::string& user, const std::string& password) {
  auto& l = registryLogins();
  std::lock_guard lock(l.mu);
  l.by_registry[registry] = {user, password};
}

std::string registryAuthFor(const std::string& image) {
  auto& l = registryLogins();
  std::lock_guard lock(l.mu);
  auto it = l.by_registry.find(registryOf(image));
  if (it == l.by_registry.end()) return {};
  Json auth = {{"username", it->second.first}, {"password", it->second.second}, {"serveraddress", it->first}};
  return base64url(json::dump(auth));
}

std::string translatePathFromContainerToHost(std::string_view path, const std::vector<mountPathMapping>& mappings) {
  std::string clean = fs::clean_path(path);
  const mountPathMapping* best = nullptr;
  for (const auto& m : mappings) {
    const std::string& cp = m.containerPath;
    bool match = clean == cp || (clean.starts_with(cp) && clean.size() > cp.size() && clean[cp.size()] == '/');
    if (match && (best == nullptr || cp.size() > best->containerPath.size())) best = &m;
  }
  if (best == nullptr) return clean;
  std::string rest = clean.substr(best->containerPath.size());
  return fs::clean_path(fs::join(best->hostPath, rest));
}

std::string translateBindVolumeForHost(const std::string& bind, const std::vector<mountPathMapping>& mappings) {
  // At most three parts: the mode keeps any further colons.
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 2) {
    size_t colon = bind.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(bind.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(bind.substr(start));
  if (parts.size() < 2 || !parts[0].starts_with("/") || mappings.empty()) return bind;
  std::string host = translatePathFromContainerToHost(parts[0], mappings);
  if (host == parts[0]) return bind;
  parts[0] = host;
  return strings::join(parts, ":");
}

}  // namespace agent::containers
