#include "test_engine.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/strings.h"


namespace agent::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(120);

std::string proxy_script() { return sourcePath("tests/fakes/containers/proxy.py"); }

// Waits until `path` holds "ready <where>"; returns <where>.
Result<std::string> wait_ready(const std::string& path, proc::Child& child, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = fs::read_file(path); text && text->starts_with("ready ")) {
      return std::string(strings::trim(text->substr(6)));
    }
    if (auto done = child.wait_for(std::chrono::milliseconds(100))) {
      return fail("{} ended before it was ready: {}\n{}", what, done->describe(), done->err);
    }
  }
  return fail("{} not ready within {}s", what, kStartLimit.count());
}

Status wait_socket(const std::string& path, proc::Child& child, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  http::Client client({.unix_socket = path, .proxy_from_env = false});
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      auto r = client.perform({.url = "http://d/_ping", .timeout = std::chrono::seconds(5), .fresh_connection = true});
      if (r && r->status < 500) return {};
    }
    if (auto done = child.wait_for(std::chrono::milliseconds(200))) {
      return fail("{} ended before it answered: {}\n{}", what, done->describe(), done->err);
    }
  }
  return fail("{} did not answer on {} within {}s", what, path, kStartLimit.count());
}

// Unmounts whatever the engine left mounted below `dir` (container shm mounts).
void unmount_below(const std::string& dir) {
  auto info = fs::read_file("/proc/self/mountinfo");
  if (!info) return;
  std::vector<std::string> targets;
  for (auto line : strings::split(*info, "\n")) {
    auto f = strings::fields(line);
    if (f.size() > 4 && f[4].starts_with(dir + "/")) targets.emplace_back(f[4]);
  }
  // Deepest first.
  std::sort(targets.rbegin(), targets.rend());
  for (const auto& t : targets) ::umount2(t.c_str(), MNT_DETACH);
}

}  // namespace

Result<std::unique_ptr<TestEngine>> TestEngine::Start(TestEngineOptions o, std::string* skip_reason) {
  if (proc::look_path("podman").empty()) {
    if (skip_reason) *skip_reason = "podman is not installed (scripts/packages.txt installs it)";
    return fail("podman not found");
  }
  std::unique_ptr<TestEngine> e(new TestEngine());
  auto dir = fs::make_temp_dir("agent-engine-");
  if (!dir) return fail(dir.error());
  e->dir_ = *dir;
  const std::string& d = e->dir_;

  auto conf = fmt::format(
      "[containers]\n"
      "default_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
      "[engine]\n"
      "runtime = \"runc\"\n"
      "cgroup_manager = \"cgroupfs\"\n"
      "events_logger = \"file\"\n"
      "events_logfile_path = \"{0}/events.log\"\n"
      "tmp_dir = \"{0}/libpod-tmp\"\n"
      "[network]\n"
      "network_config_dir = \"{0}/cni\"\n",
      d);
  auto storage = fmt::format("[storage]\ndriver = \"vfs\"\nrunroot = \"{0}/run\"\ngraphroot = \"{0}/graph\"\n", d);
  // Any port of the loopback registry is trusted over plain HTTP.
  std::string registries = "unqualified-search-registries = []\n[[registry]]\nlocation = \"127.0.0.1\"\ninsecure = true\n";
  if (o.registry) {
    if (auto s = e->StartRegistry(o); !s) return fail(s.error());
    if (!o.registry_alias.empty()) {
      registries += fmt::format("[[registry]]\nprefix = \"{}\"\nlocation = \"{}\"\ninsecure = true\n",
                                o.registry_alias, e->registry_addr_);
    }
  }
  for (auto s : {fs::write_file(d + "/containers.conf", conf), fs::write_file(d + "/storage.conf", storage),
                 fs::write_file(d + "/registries.conf", registries), fs::write_file(d + "/auth.json", "{}\n", 0600)}) {
    if (!s) return fail(s.error());
  }

  // Can podman run here at all?
  auto info = e->Podman({"info", "--format", "{{.Host.OCIRuntime.Name}}"}, {}, std::chrono::minutes(2));
  if (!info || !info->success()) {
    std::string why = info ? std::string(strings::trim(info->err)) : info.error().message();
    if (skip_reason) *skip_reason = "podman cannot run on this machine: " + why;
    return fail("podman info failed: {}", why);
  }
  if (auto s = e->StartService(); !s) return fail(s.error());
  if (o.recorder) {
    if (auto s = e->StartRecorder(); !s) return fail(s.error());
  }
  return e;
}

std::vector<std::pair<std::string, std::string>> TestEngine::Environment() const {
  return {{"CONTAINERS_CONF", dir_ + "/containers.conf"},
          {"CONTAINERS_STORAGE_CONF", dir_ + "/storage.conf"},
          {"CONTAINERS_REGISTRIES_CONF", dir_ + "/registries.conf"},
          {"REGISTRY_AUTH_FILE", dir_ + "/auth.json"}};
}

void TestEngine::Export() const {
  for (const auto& [k, v] : Environment()) ::setenv(k.c_str(), v.c_str(), 1);
}

Result<proc::Outcome> TestEngine::Podman(std::vector<std::string> args, std::optional<std::string> stdin_data,
                                         std::chrono::milliseconds limit) const {
  proc::Options o;
  o.argv = {"podman"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = Environment();
  o.stdin_data = std::move(stdin_data);
  o.timeout = limit;
  return proc::run(std::move(o));
}

Result<std::string> TestEngine::PodmanOK(std::vector<std::string> args, std::optional<std::string> stdin_data,
                                         std::chrono::milliseconds limit) const {
  auto what = strings::join(args, " ");
  auto r = Podman(std::move(args), std::move(stdin_data), limit);
  if (!r) return fail(r.error());
  if (!r->success()) return fail("podman {}: {}: {}", what, r->describe(), strings::trim(r->err));
  return std::move(r->out);
}

Status TestEngine::StartService() {
  proc::Options o;
  o.argv = {"podman", "system", "service", "--time=0", "unix://" + dir_ + "/podman.sock"};
  o.env = Environment();
  o.capture = proc::Capture::Discard;
  auto child = proc::Child::start(std::move(o));
  if (!child) return fail(child.error());
  service_ = std::move(*child);
  return wait_socket(dir_ + "/podman.sock", *service_, "podman system service");
}

Status TestEngine::StartRegistry(const TestEngineOptions& opts) {
  std::string auth;
  if (opts.registry_login) {
    // The password reaches htpasswd on standard input.
    auto hp = proc::run({.argv = {"htpasswd", "-niB", opts.registry_login->first},
                         .stdin_data = opts.registry_login->second + "\n",
                         .timeout = std::chrono::minutes(1)});
    if (!hp || !hp->success()) return fail("htpasswd failed");
    if (auto s = fs::write_file(dir_ + "/htpasswd", hp->out); !s) return s;
    auth = fmt::format("auth:\n  htpasswd:\n    realm: test\n    path: {}/htpasswd\n", dir_);
  }
  auto conf = fmt::format(
      "version: 0.1\n"
      "log:\n  level: error\n  accesslog:\n    disabled: true\n"
      "storage:\n  filesystem:\n    rootdirectory: {0}/registry\n"
      "{1}"
      "http:\n  net: unix\n  addr: {0}/registry.sock\n",
      dir_, auth);
  if (auto s = fs::write_file(dir_ + "/registry.yml", conf); !s) return s;
  // The registry reads REGISTRY_* variables as configuration (REGISTRY_AUTH_FILE
  // of a podman set-up would become an auth section): it gets a clean environment.
  const char* path = std::getenv("PATH");
  auto reg = proc::Child::start({.argv = {"docker-registry", "serve", dir_ + "/registry.yml"},
                                 .env = {{"PATH", path ? path : "/usr/bin:/bin"}},
                                 .clear_env = true,
                                 .capture = proc::Capture::Separate});
  if (!reg) return fail(reg.error());
  registry_ = std::move(*reg);
  if (auto s = wait_socket(dir_ + "/registry.sock", *registry_, "docker-registry"); !s) return s;

  const std::string listen = opts.registry_port > 0 ? fmt::format("tcp:{}", opts.registry_port) : "tcp";
  auto px = proc::Child::start({.argv = {"python3", proxy_script(), "--listen", listen, "--upstream",
                                         "unix:" + dir_ + "/registry.sock", "--ready", dir_ + "/registry-proxy.ready"},
                                .capture = proc::Capture::Separate});
  if (!px) return fail(px.error());
  registry_proxy_ = std::move(*px);
  auto port = wait_ready(dir_ + "/registry-proxy.ready", *registry_proxy_, "registry proxy");
  if (!port) return fail(port.error());
  registry_addr_ = "127.0.0.1:" + *port;
  return {};
}

Status TestEngine::StartRecorder() {
  auto px = proc::Child::start({.argv = {"python3", proxy_script(), "--listen", "unix:" + dir_ + "/podman-recorder.sock",
                                         "--upstream", "unix:" + dir_ + "/podman.sock", "--record",
                                         dir_ + "/recorded.jsonl", "--ready", dir_ + "/recorder.ready"},
                                .capture = proc::Capture::Separate});
  if (!px) return fail(px.error());
  recorder_ = std::move(*px);
  auto where = wait_ready(dir_ + "/recorder.ready", *recorder_, "recording proxy");
  if (!where) return fail(where.error());
  return {};
}

Result<std::string> TestEngine::StartDockerStandIn(const std::string& version, const std::string& max_api,
                                                   const std::string& min_api) {
  const std::string name = fmt::format("docker-{}-{}", version, docker_standins_.size());
  const std::string sock = dir_ + "/" + name + ".sock";
  auto px = proc::Child::start({.argv = {"python3", proxy_script(), "--listen", "unix:" + sock, "--upstream",
                                         "unix:" + dir_ + "/podman.sock", "--as-docker",
                                         fmt::format("{},{},{}", version, max_api, min_api), "--ready",
                                         dir_ + "/" + name + ".ready"},
                                .capture = proc::Capture::Separate});
  if (!px) return fail(px.error());
  docker_standins_.push_back(std::move(*px));
  auto where = wait_ready(dir_ + "/" + name + ".ready", *docker_standins_.back(), "Docker stand-in");
  if (!where) return fail(where.error());
  return "unix://" + sock;
}

std::string TestEngine::url() const { return "unix://" + dir_ + "/podman.sock"; }
std::string TestEngine::recorder_url() const { return "unix://" + dir_ + "/podman-recorder.sock"; }

std::vector<Json> TestEngine::recorded() const {
  std::vector<Json> out;
  auto text = fs::read_file(dir_ + "/recorded.jsonl");
  if (!text) return out;
  for (auto line : strings::split(*text, "\n")) {
    if (line.empty()) continue;
    if (auto j = json::parse(line)) out.push_back(std::move(*j));
  }
  return out;
}

Status TestEngine::StallBlobs(int count, size_t after_bytes) {
  http::Client c({.proxy_from_env = false});
  auto r = c.perform({.url = fmt::format("http://{}/__proxy/stall?count={}&after={}", registry_addr_, count, after_bytes)});
  if (!r) return fail(r.error());
  if (r->status != 200) return fail("stall control answered {}", r->status);
  return {};
}

TestEngine::~TestEngine() {
  if (service_) {
    // Containers first, while the engine can still stop them (conmon lives
    // outside the service's process group).
    (void)Podman({"rm", "--all", "--force", "--time", "0"}, {}, std::chrono::minutes(2));
    (void)service_->signal_group(SIGTERM);
    if (!service_->wait_for(std::chrono::seconds(20))) (void)service_->signal_group(SIGKILL);
    service_.reset();
  }
  recorder_.reset();
  docker_standins_.clear();
  registry_proxy_.reset();
  registry_.reset();
  if (!dir_.empty()) {
    unmount_below(dir_);
    (void)fs::remove_all(dir_);
  }
}

// ---- Images --------------------------------------------------------------------

namespace {

Status copy_file(const std::string& from, const std::string& to, int mode) {
  auto data = fs::read_file(from);
  if (!data) return fail(data.error());
  if (auto s = proc::run({.argv = {"mkdir", "-p", fs::dir_name(to)}}); !s || !s->success()) {
    return fail("mkdir -p {} failed", fs::dir_name(to));
  }
  return fs::write_file(to, *data, static_cast<mode_t>(mode));
}

// The shared libraries a program loads, as ldd lists them.
Result<std::vector<std::string>> libraries_of(const std::string& program) {
  auto out = proc::run({.argv = {"ldd", program}, .timeout = std::chrono::minutes(1)});
  if (!out) return fail(out.error());
  std::vector<std::string> libs;
  if (!out->success()) return libs;  // statically linked
  for (auto line : strings::split(out->out, "\n")) {
    for (auto f : strings::fields(line)) {
      if (f.starts_with("/")) libs.emplace_back(f);
    }
  }
  return libs;
}

}  // namespace

Status BuildImage(const TestEngine& engine, const std::string& ref, const RootfsSpec& spec) {
  return BuildImageVariants(engine, spec, {{ref, {}}});
}

Status BuildImageVariants(const TestEngine& engine, const RootfsSpec& spec, const std::vector<ImageVariant>& variants) {
  auto root_dir = fs::TempDir::create("rootfs-", engine.dir());
  if (!root_dir) return fail(root_dir.error());
  const std::string root = root_dir->path();
  std::set<std::string> libs;
  for (const auto& p : spec.programs) {
    std::string path = p.starts_with("/") ? p : proc::look_path(p);
    if (path.empty() || !fs::exists(path)) return fail("program {} not found on this host", p);
    if (auto s = copy_file(path, p.starts_with("/") ? root + p : root + "/bin/" + p, 0755); !s) return s;
    auto l = libraries_of(path);
    if (!l) return fail(l.error());
    libs.insert(l->begin(), l->end());
  }
  for (const auto& t : spec.library_trees) {
    auto found = proc::run({.argv = {"find", t, "-name", "*.so*", "-type", "f"}, .timeout = std::chrono::minutes(1)});
    if (!found || !found->success()) return fail("listing {} failed", t);
    for (auto f : strings::split(found->out, "\n")) {
      if (f.empty()) continue;
      auto l = libraries_of(std::string(f));
      if (!l) return fail(l.error());
      libs.insert(l->begin(), l->end());
    }
  }
  for (const auto& l : libs) {
    if (auto s = copy_file(l, root + l, 0755); !s) return s;
  }
  for (const auto& t : spec.host_trees) {
    const std::string parent = root + fs::dir_name(t);
    if (auto m = proc::run({.argv = {"mkdir", "-p", parent}}); !m || !m->success()) return fail("mkdir {} failed", parent);
    auto r = proc::run({.argv = {"cp", "-a", t, parent + "/"}, .timeout = std::chrono::minutes(5)});
    if (!r || !r->success()) return fail("copying {} into the image failed: {}", t, r ? r->err : r.error().message());
  }
  for (const auto& [from, to] : spec.copied_trees) {
    if (auto r = proc::run({.argv = {"mkdir", "-p", root + to}}); !r || !r->success()) return fail("mkdir {} failed", to);
    auto r = proc::run({.argv = {"cp", "-a", from + "/.", root + to}, .timeout = std::chrono::minutes(5)});
    if (!r || !r->success()) {
      return fail("copying {} into the image failed: {}", from, r ? r->err : r.error().message());
    }
  }
  for (const auto& f : spec.files) {
    if (auto s = proc::run({.argv = {"mkdir", "-p", fs::dir_name(root + f.path)}}); !s || !s->success()) {
      return fail("mkdir for {} failed", f.path);
    }
    if (auto s = fs::write_file(root + f.path, f.content, static_cast<mode_t>(f.mode)); !s) return s;
  }
  for (const char* d : {"/tmp", "/etc", "/proc", "/sys", "/dev"}) {
    (void)proc::run({.argv = {"mkdir", "-p", root + d}});
  }
  // The archive is the image: all of it is kept, past the cap meant for tools' output.
  auto tar = proc::run({.argv = {"tar", "-C", root, "-cf", "-", "."},
                        .max_output = std::numeric_limits<size_t>::max(),
                        .timeout = std::chrono::minutes(5)});
  if (!tar || !tar->success()) return fail("tar of the image root failed");
  if (tar->out_cut != 0) return fail("tar of the image root: {} bytes not kept", tar->out_cut);
  auto cmd = json::dump(Json(spec.cmd));
  for (const auto& v : variants) {
    std::vector<std::string> args = {"import", "--change", "CMD " + cmd};
    for (const auto& [k, val] : v.env) {
      args.push_back("--change");
      args.push_back(fmt::format("ENV {}={}", k, val));
    }
    args.push_back("-");
    args.push_back(v.ref);
    auto imported = engine.PodmanOK(std::move(args), tar->out);
    if (!imported) return fail(imported.error());
  }
  return {};
}

namespace {

constexpr const char* kWheelsScript = R"PY(
import base64, hashlib, os, sys, zipfile
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, version in (("datasets", "3.2.0"), ("pandas", "2.2.3")):
    files = {
        f"{name}/__init__.py": f'"""Stand-in for {name} in the inference tests\' image."""\n__version__ = "{version}"\n',
        f"{name}-{version}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{name}-{version}.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: agent-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    record.append(f"{name}-{version}.dist-info/RECORD,,")
    files[f"{name}-{version}.dist-info/RECORD"] = "\n".join(record) + "\n"
    with zipfile.ZipFile(os.path.join(out, f"{name}-{version}-py3-none-any.whl"), "w") as z:
        for path, text in files.items():
            z.writestr(path, text)
)PY";

}  // namespace

Status BuildVllmSimImage(const TestEngine& engine, const std::string& ref, const VllmSimImage& sim) {
  const std::string sim_dir = sourcePath("tests/fakes/containers/vllm_sim");
  auto work = fs::TempDir::create("vllm-sim-", engine.dir());
  if (!work) return fail(work.error());
  // The serving client in a bare repository, tagged.
  const std::string repo = work->path() + "/client";
  auto git = [&](std::vector<std::string> args) -> Status {
    std::vector<std::string> argv = {"git", "-C", repo, "-c", "user.name=agent tests", "-c",
                                     "user.email=tests@agent.invalid", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run({.argv = argv, .timeout = std::chrono::minutes(1)});
    if (!r || !r->success()) {
      return fail("git {} failed: {}", strings::join(args, " "), r ? r->err : r.error().message());
    }
    return {};
  };
  if (auto r = proc::run({.argv = {"mkdir", "-p", repo + "/benchmarks"}}); !r || !r->success()) {
    return fail("mkdir {} failed", repo);
  }
  auto client = fs::read_file(sim_dir + "/benchmarks/benchmark_serving.py");
  if (!client) return fail(client.error());
  if (auto s = fs::write_file(repo + "/benchmarks/benchmark_serving.py", *client, 0755); !s) return s;
  for (auto args : std::vector<std::vector<std::string>>{
           {"init", "-q"}, {"add", "."}, {"commit", "-q", "-m", "serving client"}, {"tag", "sim-v1"}}) {
    if (auto s = git(args); !s) return s;
  }
  const std::string bare = work->path() + "/serving-client.git";
  if (auto r = proc::run({.argv = {"git", "clone", "-q", "--bare", repo, bare}, .timeout = std::chrono::minutes(1)});
      !r || !r->success()) {
    return fail("git clone --bare of the serving client failed");
  }
  auto wheels = proc::run({.argv = {"/usr/bin/python3", "-c", kWheelsScript, work->path() + "/wheels"},
                           .timeout = std::chrono::minutes(1)});
  if (!wheels || !wheels->success()) return fail("building the stub wheels failed");

  auto host = fs::read_file(sim.host_dir + "/host.json");
  auto gpus = fs::read_file(sim.host_dir + "/gpusim.json");
  if (!host || !gpus) return fail("the simulated host {} has no host.json or gpusim.json", sim.host_dir);
  Json scenarios = Json::object();
  for (const auto& [model, what] : sim.scenarios) scenarios[model] = what;
  Json config = {{"ttft_ms", sim.ttft_ms}, {"itl_ms", sim.itl_ms}, {"import_fails", sim.import_fails},
                 {"slowstart_s", sim.slowstart_s}, {"scenarios", scenarios}};
  auto smi = fs::read_file(fakesDir() + "/simhost/fake_smi.py");
  if (!smi) return fail(smi.error());

  const std::string site = "/usr/local/lib/python3.11/dist-packages";
  RootfsSpec spec;
  spec.programs = {"sh", "bash", "cat", "sleep", "echo", "printf", "head", "tail", "env", "id", "ls", "mkdir",
                   "rm", "mktemp", "dirname", "basename", "tr", "awk", "sed", "grep", "cut", "wc", "touch",
                   "chmod", "ln", "sort", "tee", "true", "false", "uname", "readlink", "date", "kill",
                   "/usr/bin/env", "/usr/bin/python3", "/usr/bin/python3.11", "/usr/bin/git", "/usr/bin/curl"};
  spec.host_trees = {"/usr/lib/python3.11", "/usr/lib/python3/dist-packages/pip", "/usr/lib/git-core"};
  spec.library_trees = {"/usr/lib/python3.11/lib-dynload"};
  spec.copied_trees = {{sim_dir + "/vllm", site + "/vllm"},
                       {sim_dir + "/triton", site + "/triton"},
                       {fakesDir() + "/gpusim/torch", site + "/torch"},
                       {fakesDir() + "/gpusim/gpusim", site + "/gpusim"},
                       {sourcePath("tests/fixtures/gpu-tools"), "/opt/sim/tests/fixtures/gpu-tools"},
                       {bare, "/opt/serving-client.git"},
                       {sim_dir + "/benchmarks", "/opt/vllm-sim/benchmarks"},
                       {work->path() + "/wheels", "/opt/wheels"}};
  spec.files = {
      {"/etc/os-release",
       "PRETTY_NAME=\"Ubuntu 24.04.2 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\nID_LIKE=debian\n"},
      {"/usr/local/cuda/version.txt", "CUDA Version 12.8.1\n"},
      {"/etc/vllm-sim/config.json", config.dump(2) + "\n"},
      {"/opt/sim/host.json", *host},
      {"/opt/sim/gpusim.json", *gpus},
      {"/opt/sim/tests/fakes/simhost/fake_smi.py", *smi, 0755},
      // The GPUs are there only when the engine gave the container their devices.
      {"/usr/bin/nvidia-smi",
       "#!/bin/sh\nif [ ! -e /dev/nvidiactl ]; then\n  echo \"NVIDIA-SMI has failed because it couldn't communicate "
       "with the NVIDIA driver. Make sure that the latest NVIDIA driver is installed and running.\"\n  exit 9\nfi\n"
       "exec /usr/bin/python3 /opt/sim/tests/fakes/simhost/fake_smi.py nvidia /opt/sim/host.json \"$@\"\n",
       0755},
      {site + "/simulated_gpus.pth",
       "import os; os.path.exists('/dev/nvidiactl') and os.environ.setdefault('GPUSIM_CONFIG', '/opt/sim/gpusim.json')\n"},
      {"/usr/local/bin/vllm", "#!/bin/sh\nexec /usr/bin/python3 -m vllm \"$@\"\n", 0755},
      {"/usr/bin/pip3", "#!/bin/sh\nexec /usr/bin/python3 -m pip \"$@\"\n", 0755},
      {"/usr/bin/pip", "#!/bin/sh\nexec /usr/bin/python3 -m pip \"$@\"\n", 0755},
      {"/etc/pip.conf",
       "[global]\nno-index = true\nfind-links = /opt/wheels\nbreak-system-packages = true\n"
       "disable-pip-version-check = true\nroot-user-action = ignore\n"},
  };
  spec.cmd = {"/bin/bash"};
  return BuildImage(engine, ref, spec);
}

Status BuildNIMSimImages(const TestEngine& engine, const NIMSimImages& sim) {
  const std::string sim_dir = sourcePath("tests/fakes/containers/vllm_sim");
  Json config = {{"ttft_ms", sim.ttft_ms}, {"itl_ms", sim.itl_ms}, {"startup_s", sim.startup_s}};
  auto genai_perf = fs::read_file(sourcePath("tests/fakes/containers/genai_perf_sim/genai-perf"));
  if (!genai_perf) return fail(genai_perf.error());
  const std::string site = "/usr/local/lib/python3.11/dist-packages";
  RootfsSpec spec;
  spec.programs = {"sh", "bash", "cat", "sleep", "echo", "env", "ls", "mkdir", "rm", "date", "true", "false",
                   "/usr/bin/env", "/usr/bin/python3", "/usr/bin/python3.11"};
  spec.host_trees = {"/usr/lib/python3.11"};
  spec.library_trees = {"/usr/lib/python3.11/lib-dynload"};
  spec.copied_trees = {{sim_dir + "/vllm", site + "/vllm"}};
  spec.files = {
      {"/etc/os-release", "PRETTY_NAME=\"Ubuntu 24.04.2 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\n"},
      {"/etc/vllm-sim/config.json", config.dump(2) + "\n"},
      {"/usr/local/bin/genai-perf", *genai_perf, 0755},
  };
  // The NIM's own start: its server on port 8000.
  spec.cmd = {"/usr/bin/python3", "-m", "vllm", "serve", sim.model, "--port", "8000", "--nim"};
  return BuildImageVariants(engine, spec, sim.variants);
}

Status BuildLayeredImage(const TestEngine& engine, const std::string& ref, const std::string& base, int layers,
                         size_t layer_bytes) {
  auto ctx = fs::TempDir::create("layers-", engine.dir());
  if (!ctx) return fail(ctx.error());
  std::mt19937_64 rng(std::random_device{}());
  std::string containerfile = "FROM " + base + "\n";
  for (int i = 0; i < layers; ++i) {
    std::string data(layer_bytes, '\0');
    for (size_t j = 0; j + 8 <= data.size(); j += 8) {
      uint64_t v = rng();
      std::memcpy(data.data() + j, &v, 8);
    }
    std::string name = fmt::format("layer{}", i);
    if (auto s = fs::write_file(ctx->path() + "/" + name, data); !s) return s;
    containerfile += fmt::format("COPY {0} /{0}\n", name);
  }
  if (auto s = fs::write_file(ctx->path() + "/Containerfile", containerfile); !s) return s;
  auto built = engine.PodmanOK({"build", "-q", "-t", ref, ctx->path()}, {}, std::chrono::minutes(10));
  if (!built) return fail(built.error());
  return {};
}

}  // namespace agent::testing
