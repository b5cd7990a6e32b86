#pragma once
// The process-wide settings: one configuration unit written on the main flow
// before the readers that depend on it run.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace agent::config {

enum class GPUEnvType : int { NoGPU = 0, Nvidia = 1, AMD = 2 };
// "NoGPU", "Nvidia", "AMD", "unknown".
std::string to_string(GPUEnvType env);

struct Settings {
  std::string Mode;
  std::string BuildDate;
  std::string controllerURL;
  std::string TraceID;
  std::string ErrorTrackerDSN;
  std::string HTTPTimeoutSeconds = "3000";
  std::string PythonPath = "python3";
  int64_t JobID = 0;
  int64_t TaskID = 0;
  std::string APIKey;
  std::string MachineID;
  GPUEnvType GPUEnv = GPUEnvType::NoGPU;
  std::string BenchmarkID = "kestrun";
  bool Quiet = false;
  bool SetupRequested = false;
  bool PlainOutput = false;
  bool DebugBuild = false;
  // -json: the results file on standard output instead of the results page.
  bool JSONOutput = false;
  // Thermal preset handed to the thermal pass; from the build setting.
  std::string BenchmarkPreset;
  std::map<std::string, std::string> NvidiaBaseRequirements;
  std::map<std::string, std::string> AMDBaseRequirements;
};

// The one instance.
Settings& settings();

// Build-time settings, fixed into the executable.
struct BuildSettings {
  std::string_view run_mode;
  std::string_view controller_url;
  std::string_view error_tracker_dsn;
  std::string_view cert_pin;
  std::string_view build_date;
  std::string_view benchmark_preset;
  std::string_view portal_url;
  std::string_view extra_ca_bundle;  // test builds only; empty in prod
  bool debug_build;
  std::string_view image_registry;  // registry host of the public container images
  int64_t worker_timeout_s;         // time limit of one Kestrun perf worker, seconds
  std::string_view speedtest_url;    // base address of the internet speed-test service
  std::string_view geolocation_url;  // base address of the IP-geolocation service
  std::string_view hf_hub_url;       // base address of the Hugging Face Hub API
  std::string_view serving_client_repo;      // Git repository of the serving benchmark client
  std::string_view serving_client_revision;  // and the revision the inference containers take
};
const BuildSettings& build();
// Whether results directories without a persistent base go to /dev/shm (always
// in production); a test build may put them in the run's temporary directory.
bool resultsInSharedMemory();
// The ROCm installation whose version files are read: /opt/rocm (always in
// production); a test build may name a simulated one.
std::string_view rocmDirectory();

// Stores the build values, a fresh trace id and the initial values of the
// other settings. Called once, first thing at start.
void Initialize(std::string_view build_date, std::string_view controller_url, std::string_view mode);

// Base requirement tables: key = lower-cased package name, value = the trimmed line.
void parseRequirements(std::string_view text, std::map<std::string, std::string>& target);
// Fills NvidiaBaseRequirements and AMDBaseRequirements from the embedded lists.
void LoadBaseRequirements();

struct RuntimeVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};
Result<RuntimeVersion> ParseRuntimeVersion(std::string_view text);

// A new random (version 4) UUID in canonical lower-case form.
std::string NewUUID();

// "prod" or "test_api": the modes that talk to the real controller.
bool IsControllerMode(std::string_view mode);

}  // namespace agent::config
