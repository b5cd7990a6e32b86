// The engine's tool as root: `docker` under `sudo -n`.

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "containers/containers.h"
#include "log/log.h"
#include "util/cleanup.h"
#include "util/strings.h"

namespace agent::containers {

namespace {

constexpr std::chrono::seconds kRootRemoveLimit{10};

std::vector<std::string> rootDockerArgv(std::initializer_list<std::string> args, bool as_root = true) {
  std::vector<std::string> argv;
  if (as_root) argv = {"sudo", "-n"};
  argv.emplace_back("docker");
  argv.insert(argv.end(), args);
  return argv;
}

// Docker's own size form where it is exact ("8gb"), else bytes.
std::string shmSizeText(int64_t bytes) {
  constexpr int64_t kGiB = int64_t(1) << 30;
  if (bytes % kGiB == 0) return fmt::format("{}gb", bytes / kGiB);
  return std::to_string(bytes);
}

}  // namespace

Result<proc::Outcome> checkRegistryLoginAsRoot(const std::string& tool, const std::string& registry,
                                               const std::string& user, const std::string& password,
                                               const std::string& authfile, std::chrono::milliseconds limit) {
  proc::Options o = proc::Options::tool(
      {"sudo", "-n", tool, "login", registry, "--username", user, "--password-stdin", "--authfile", authfile}, limit);
  o.stdin_data = password;
  return proc::run_checked(std::move(o));
}

bool RootDocker::HasImage(const std::string& image, std::chrono::milliseconds limit) {
  auto r = proc::run(proc::Options::tool(rootDockerArgv({"images", "-q", image}), limit));
  return r && r->success() && !strings::trim(r->out).empty();
}

Result<proc::Outcome> RootDocker::Login(const std::string& registry, const std::string& user,
                                        const std::string& password, std::chrono::milliseconds limit, bool as_root) {
  proc::Options o = proc::Options::tool(
      rootDockerArgv({"login", registry, "--username", user, "--password-stdin"}, as_root), limit);
  o.stdin_data = password;
  return proc::run(std::move(o));
}

Result<proc::Outcome> RootDocker::Pull(const std::string& image, std::chrono::milliseconds limit) {
  return proc::run(proc::Options::tool(rootDockerArgv({"pull", image}), limit));
}

proc::Options RootDocker::RunCommand(const ContainerOptions& o, const std::vector<std::string>& secret,
                                     std::chrono::milliseconds limit) {
  std::vector<std::string> kept;
  for (const auto& k : secret) {
    if (o.Env.contains(k)) kept.push_back(k);
  }
  std::vector<std::string> argv = {"sudo", "-n"};
  if (!kept.empty()) argv.push_back("--preserve-env=" + strings::join(kept, ","));
  argv.insert(argv.end(), {"docker", "run"});
  auto& a = argv;
  if (!o.Name.empty()) a.insert(a.end(), {"--name", o.Name});
  for (auto& l : runLabelArgs()) a.push_back(std::move(l));
  for (auto& g : gpuDeviceArgs(gpuDevices(o), "docker")) a.push_back(std::move(g));
  if (o.AutoRemove) a.push_back("--rm");
  for (auto& f : runFlagArgs(o)) a.push_back(std::move(f));
  proc::Options run = proc::Options::tool({}, limit);
  // A bare "-e KEY" takes the value from docker's own environment.
  for (const auto& k : kept) {
    a.insert(a.end(), {"-e", k});
    run.env.emplace_back(k, o.Env.at(k));
  }
  for (const auto& [k, v] : o.Env) {
    if (std::find(kept.begin(), kept.end(), k) == kept.end()) a.insert(a.end(), {"-e", k + "=" + v});
  }
  for (const auto& g : o.GroupAdd) a.insert(a.end(), {"--group-add", g});
  if (o.ShmSize > 0) a.push_back("--shm-size=" + shmSizeText(o.ShmSize));
  if (!o.WorkingDir.empty()) a.insert(a.end(), {"--workdir", o.WorkingDir});
  for (auto& f : imageAndCommandArgs(o)) a.push_back(std::move(f));
  run.argv = std::move(argv);
  return run;
}

Result<proc::Outcome> RootDocker::Run(const ContainerOptions& o, const std::vector<std::string>& secret,
                                      std::chrono::milliseconds limit, std::function<void(std::string_view)> on_line) {
  if (o.Name.empty()) return fail("a container run as root needs a name");
  proc::Options run = RunCommand(o, secret, limit);
  run.capture = proc::Capture::Discard;
  run.on_line = [sink = std::move(on_line)](proc::Stream, std::string_view line) {
    if (sink) sink(line);
  };
  // Killing the tool leaves its container running: it goes too.
  const std::string name = o.Name;
  cleanup::Hook hook("remove container " + name, [name] { Remove(name); });
  auto r = proc::run(std::move(run));
  if (r && r->timed_out) Remove(name);
  return r;
}

std::vector<RootDocker::Removed> RootDocker::RemoveContainersOfEndedRuns(std::chrono::milliseconds limit) {
  std::vector<Removed> removed;
  const std::string format = fmt::format("{{{{.ID}}}}\t{{{{.Label \"{}\"}}}}\t{{{{.Label \"{}\"}}}}",
                                         cleanup::kRunLabel, cleanup::kHostLabel);
  auto r = proc::run(proc::Options::tool(
      rootDockerArgv({"ps", "--all", "--no-trunc", "--filter", fmt::format("label={}", cleanup::kRunLabel), "--format",
                      format}),
      limit));
  if (!r || !r->success()) {
    log::Debug(fmt::format("Cannot list the containers of earlier runs: {}", r ? r->describe() : r.error().message()));
    return removed;
  }
  for (auto line : strings::split(r->out, "\n")) {
    auto fields = strings::split(strings::trim(line), "\t");
    if (fields.size() != 3 || fields[0].empty() || !cleanup::RunEnded(fields[1], fields[2])) continue;
    const std::string id(fields[0]);
    auto rm = proc::run(proc::Options::tool(rootDockerArgv({"rm", "--force", id}), limit));
    if (rm && rm->success()) {
      removed.push_back({id, std::string(fields[1])});
    } else {
      log::Warn(fmt::format("Cannot remove container {} left by an earlier run: {}", id.substr(0, 12),
                            rm ? rm->describe() : rm.error().message()));
    }
  }
  return removed;
}

void RootDocker::Remove(const std::string& name) {
  (void)proc::run(proc::Options::tool(rootDockerArgv({"rm", "--force", name}), kRootRemoveLimit));
}

}  // namespace agent::containers
