#pragma once
// The agent's client of the local container engine (Docker or Podman).
//
// Callers pull images, start containers from a plain options record, poll
// their state, read their logs and remove them by name; which engine is behind
// the socket stays hidden. The engine is reached through its Docker-compatible
// HTTP API on a Unix socket (API version negotiated on first use), and through
// the `podman`/`docker` command-line tools for registry logins and, when the
// engine is Podman, for container starts. Every operation is a member of the
// engine handle, ContainerAPI; engine() is the process's own handle.
//
// Work that must reach the engine as root whatever the agent's own access
// (the NeMo job of the DGX recipe) goes through the `docker` tool under
// `sudo -n` instead: see "The engine's tool as root" below.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "containers/streams.h"
#include "util/error.h"
#include "util/process.h"

namespace agent::containers {

// Error kind of ErrImagePullStalled(); test with err.is(kImagePullStalled).
inline constexpr std::string_view kImagePullStalled = "image pull stalled: no progress from stream";

// The error a stall-detecting pull ends with when its stream was silent for the
// whole stall time-out. Reachable through any wrapping.
Error ErrImagePullStalled();

// The description of one container start.
struct ContainerOptions {
  std::string Image;
  std::vector<std::string> Cmd;
  std::string Name;  // empty lets the engine choose
  bool Privileged = false;
  std::string Network;  // "host", a network name, or empty for the engine's default
  std::vector<std::string> Ports;    // "hostPort:containerPort", TCP
  std::vector<std::string> Volumes;  // "source:target[:mode]"
  std::map<std::string, std::string> Env;
  bool UseGPU = false;
  config::GPUEnvType GPUVendor = config::GPUEnvType::NoGPU;  // AMD selects the AMD device route, anything else NVIDIA's
  std::vector<std::string> GroupAdd;
  std::vector<std::string> Entrypoint;  // replaces the image's entry point when non-empty
  // "host" shares the host's IPC namespace (and its /dev/shm) with the
  // container, as processes of a tensor-parallel server need; empty = engine default.
  std::string IpcMode;
  // Size of the container's /dev/shm in bytes; 0 = engine default.
  int64_t ShmSize = 0;
  // The working directory inside the container; empty = the image's.
  std::string WorkingDir;
  // The engine removes the container once it ends.
  bool AutoRemove = false;
};

// The GPUs a container is given, whichever route starts it: every NVIDIA GPU
// (the CDI name "nvidia.com/gpu=all" for podman, `--gpus all` for docker, a
// device request through the API), or an AMD GPU's device nodes mapped at the
// same paths. Nothing without UseGPU.
struct GPUDevices {
  bool all_nvidia = false;
  std::vector<std::string> nodes;
};
GPUDevices gpuDevices(const ContainerOptions& options);
// The same as command-line options of `tool` ("podman" or "docker").
std::vector<std::string> gpuDeviceArgs(const GPUDevices& devices, std::string_view tool);
// The options both tools' `run` spell alike: privileges, network, IPC
// namespace, published ports and volumes, in that order.
std::vector<std::string> runFlagArgs(const ContainerOptions& options);
// The end of either tool's `run` command line: the entrypoint's program, the
// image, the entrypoint's arguments and the command.
std::vector<std::string> imageAndCommandArgs(const ContainerOptions& options);

// What a one-off run left: the exit code and the whole log.
struct OneOffRun {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

struct ContainerLogs {
  std::string Stdout;
  std::string Stderr;
};

struct ExitCode {
  int Code = 0;
  bool Exited = false;  // false (with Code 0) while the container runs
};

// Reads one container's log in steps: each read gives only what the
// container wrote since the previous one (everything the first time), so a
// watch that polls a long-running container costs the same at every poll
// however long its log has grown. The engine is asked for time-stamped
// entries from about the last one seen onwards (see NewLogEntries); an engine
// that gives no time stamps is read whole and what was given is skipped.
class LogCursor {
 public:
  explicit LogCursor(std::string container, bool with_stderr = true)
      : container_(std::move(container)), with_stderr_(with_stderr) {}
  const std::string& container() const { return container_; }

 private:
  friend class ContainerAPI;
  std::string container_;
  bool with_stderr_;
  NewLogEntries entries_;
  bool plain_ = false;
  size_t out_given_ = 0;
  size_t err_given_ = 0;
};

// One bind mount of the container the agent itself runs in.
struct mountPathMapping {
  std::string containerPath;  // cleaned destination inside the agent's container
  std::string hostPath;       // cleaned source on the host
};

// Settings of a ContainerAPI. The defaults are the production values; tests
// shorten the waits.
struct EngineOptions {
  // Pause before each retry of a stalled pull.
  std::chrono::milliseconds retry_pause{10000};
  // Time limit of the inspection of the agent's own container.
  std::chrono::milliseconds self_inspect_limit{2000};
  // Time limit of the engine's small calls (inspect, create, start, remove,
  // version negotiation); image pulls and log reads have none.
  std::chrono::milliseconds call_limit{std::chrono::minutes(5)};
  // Where pull progress and retry notices go; empty means the process's
  // standard error.
  std::function<void(std::string_view)> progress;
  // The marker file of a container and the host name source of the
  // path translation; empty hostname means the system's host name.
  std::string dockerenv_path = "/.dockerenv";
  std::string hostname;
  // Whether GetContainerLogs may read a local Podman engine's log file itself
  // (see there); tests turn it off to compare with the API's answer.
  bool read_log_files = true;
};

// The engine handle: the API client bound to one host URL, plus the engine
// kind that picks the container start route. Safe for concurrent use.
class ContainerAPI {
 public:
  // A client for `host` ("unix:///path" or "tcp://host:port"); nothing is sent
  // yet. `engine_kind` is "podman" or "docker".
  static Result<std::unique_ptr<ContainerAPI>> Create(std::string host, std::string engine_kind,
                                                      EngineOptions options = {});
  ~ContainerAPI();
  ContainerAPI(const ContainerAPI&) = delete;
  ContainerAPI& operator=(const ContainerAPI&) = delete;

  const std::string& host() const;
  const std::string& engine_kind() const;
  // The API version used in request paths, negotiated with the engine on first use.
  Result<std::string> api_version();

  // GET /_ping with a time limit.
  Status Ping(std::chrono::milliseconds limit);

  Status PullImage(const std::string& image);
  Status PullImageWithRetry(const std::string& image, std::chrono::milliseconds stall_timeout, int attempts);
  Status pullImageWithStallDetection(const std::string& image, std::chrono::milliseconds stall_timeout);
  // The container is tracked for clean-up on interruption (it is killed and
  // removed then) until RemoveContainers removes it.
  Result<std::string> StartContainer(const ContainerOptions& options);
  // Starts a container (named by the agent when the options name none),
  // waits until it ends (at most `limit`: then it is killed), reads its log
  // and removes it, on every way out. A non-zero exit code is no error here:
  // it is the caller's to read.
  Result<OneOffRun> RunOnce(const ContainerOptions& options, std::chrono::milliseconds limit);
  // The whole log. A local Podman engine keeps it in a file of its own, which
  // `podman logs` reads directly; its API service instead re-frames every line
  // and sends it through the socket, several times slower for a large log. So
  // when the engine is Podman on a Unix socket and the file its inspection
  // names is a regular file in that engine's format, the file is read; in
  // every other case (another engine or log driver, a file this process
  // cannot see or read, or one that holds anything else) the log comes
  // through the API. Both give the same texts.
  Result<ContainerLogs> GetContainerLogs(const std::string& container);
  // The last `max_bytes` of each stream (all of a shorter one), by the same
  // routes, holding no more than about twice that however long the log is:
  // what a failure report shows of a container that may have written GBs.
  Result<ContainerLogs> GetContainerLogTail(const std::string& container, size_t max_bytes);
  Result<ContainerLogs> GetNewContainerLogs(LogCursor& cursor);
  Result<bool> IsContainerRunning(const std::string& container);
  Result<ExitCode> GetContainerExitCode(const std::string& container);
  // SIGKILL to the container's processes; the container stays, stopped.
  Status KillContainer(const std::string& container);
  void RemoveContainers(const std::vector<std::string>& names);
  // Makes a bridge network of that name unless one exists; true when it was
  // made now.
  Result<bool> EnsureNetwork(const std::string& name);
  // What an interruption would remove now: IDs, or names of starts under way.
  std::vector<std::string> trackedContainers() const;

  // Bind mounts of the agent's own container (computed once, then fixed).
  const std::vector<mountPathMapping>& getSelfMountPathMappings();
  // One bind ("source:target[:options]") rewritten for the host engine (see translateBindVolumeForHost below).
  std::string translateBindVolumeForHost(const std::string& bind);

  struct Impl;

 private:
  explicit ContainerAPI(std::unique_ptr<Impl> impl);
  // A handle for an address that cannot be used: every call fails with `why`.
  static std::unique_ptr<ContainerAPI> Unusable(std::string host, std::string engine_kind, Error why);
  friend ContainerAPI& engine();
  Result<std::string> startThroughAPI(const ContainerOptions& options);
  std::unique_ptr<Impl> impl_;
};

// ---- Socket selection -------------------------------------------------------

// What socket selection looks at; FromProcess() reads the real values.
struct SocketEnv {
  std::string docker_host;      // DOCKER_HOST
  std::string xdg_runtime_dir;  // XDG_RUNTIME_DIR
  uid_t euid = 0;
  std::chrono::milliseconds ping_limit{2000};

  static SocketEnv FromProcess();
};

struct SocketChoice {
  std::string host;         // host URL for the client
  std::string engine_kind;  // "podman" or "docker"
};

// "unix:///run/podman/podman.sock" for root, else under XDG_RUNTIME_DIR or /run/user/<uid>.
std::string getPodmanSocket(const SocketEnv& env);
// A throw-away client pings the engine at `host` within `limit`.
Status testSocketConnection(const std::string& host, std::chrono::milliseconds limit);
// DOCKER_HOST as given, else the Podman socket when it exists and answers,
// else the Docker socket.
SocketChoice selectContainerSocket(const SocketEnv& env);

// ---- The process-wide engine ------------------------------------------------

// Selects the socket and creates the handle on the first call; every later
// call returns the same handle. An engine address that cannot be used gives
// a handle whose every operation fails with that error ("failed to connect
// to container daemon: ..."), but for starts on a Podman host, which take
// the command-line route.
ContainerAPI& engine();
// "docker" until socket selection has run, then "podman" or "docker".
std::string EngineKind();

// Through `podman` when it answers "version", else `docker`; the password goes
// to the tool's standard input only.
Status LoginToRegistry(const std::string& registry, const std::string& user, const std::string& password);
// Credentials of the registries LoginToRegistry logged into in this process
// (in memory only). The engine's pulls from such a registry carry them in the
// X-Registry-Auth header: an engine does not always read the file the login
// tool wrote (a Docker engine never does; a Podman service reads another one
// when its runtime directory differs from the tool's).
void rememberRegistryLogin(const std::string& registry, const std::string& user, const std::string& password);
// The X-Registry-Auth value for a pull of `image` (URL-safe base64 of the
// JSON credentials), or empty when its registry was not logged into.
std::string registryAuthFor(const std::string& image);

// ---- Path translation (pure) ------------------------------------------------

// The path rewritten through the longest matching mapping, cleaned.
std::string translatePathFromContainerToHost(std::string_view path, const std::vector<mountPathMapping>& mappings);
// The bind's source translated when it is absolute and a mapping applies;
// otherwise the bind unchanged.
std::string translateBindVolumeForHost(const std::string& bind, const std::vector<mountPathMapping>& mappings);

// The `podman run` arguments (without the program) of the command-line route,
// and the environment that carries the Env values: each variable appears as a
// bare "-e KEY" and its value travels in the child's environment. With an
// `envFile` the values are read from that file instead ("--env-file"), and the
// child's environment carries none of them.
struct PodmanRun {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
// Every start also carries the labels that name this run (cleanup::RunLabels),
// by which a later run finds the containers of one that was killed.
PodmanRun buildPodmanRunArgs(const ContainerOptions& options, const std::string& envFile = {});
// "--label", "key=value" for each of this run's labels, for a `podman run` or
// `docker run` made elsewhere.
std::vector<std::string> runLabelArgs();
// Runs `podman run --detach ...` and returns the container ID it prints.
Result<std::string> startContainerWithPodmanCLI(const ContainerOptions& options);

// ---- The engine's tool as root -------------------------------------------------

// `sudo -n <tool> login <registry> --username <user> --password-stdin --authfile
// <authfile>` (`tool` "podman" or "docker"): checks credentials without storing
// them anywhere but `authfile`, the password on standard input only. The
// outcome as proc::run_checked gives it.
Result<proc::Outcome> checkRegistryLoginAsRoot(const std::string& tool, const std::string& registry,
                                               const std::string& user, const std::string& password,
                                               const std::string& authfile, std::chrono::milliseconds limit);

// `docker` under `sudo -n` (never a password prompt), for work that needs the
// engine as root; `as_root` false runs the tool itself.
struct RootDocker {
  // `docker images -q <image>` names an image.
  static bool HasImage(const std::string& image, std::chrono::milliseconds limit);
  // `docker login <registry> --username <user> --password-stdin`, the
  // password on standard input only.
  static Result<proc::Outcome> Login(const std::string& registry, const std::string& user, const std::string& password,
                                     std::chrono::milliseconds limit, bool as_root = true);
  // `docker pull <image>`, both outputs kept apart.
  static Result<proc::Outcome> Pull(const std::string& image, std::chrono::milliseconds limit);
  // The `sudo ... docker run ...` command of a foreground run: the values of
  // the `secret` variables of the options' environment travel in the
  // command's environment (sudo keeps them, docker passes them on from its
  // own), the others on its command line.
  static proc::Options RunCommand(const ContainerOptions& options, const std::vector<std::string>& secret,
                                  std::chrono::milliseconds limit);
  // Runs RunCommand in the foreground, every output line to `on_line`. The
  // container must be named: killing the tool would leave it running, so it
  // is removed when the limit is reached or the agent is interrupted.
  static Result<proc::Outcome> Run(const ContainerOptions& options, const std::vector<std::string>& secret,
                                   std::chrono::milliseconds limit, std::function<void(std::string_view)> on_line);
  // `docker rm --force <name>`, every error ignored.
  static void Remove(const std::string& name);
  // Removes the containers labelled by runs of this host that have ended
  // (cleanup::RunEnded): what a run killed by SIGKILL left. Returns what went.
  struct Removed {
    std::string id;
    std::string run;  // the run label
  };
  static std::vector<Removed> RemoveContainersOfEndedRuns(std::chrono::milliseconds limit);
};

}  // namespace agent::containers
