#pragma once
// The vendor tools and the Python probes, each behind one thin runner.
//
// A runner starts the tool and hands back what it printed; what the output
// means stays with the subsystem that reads it (the inventory, accelerator
// detection, the environment checks), beside its own pure parser.

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace agent::vendortools {

// Vendor tools answer in seconds; a hung driver must not hang the agent.
inline constexpr std::chrono::milliseconds kToolTimeout = std::chrono::minutes(2);

// amd-smi with the arguments, standard output and error together. When the run
// fails and what it printed mentions the video group (the device cannot be
// opened without it), it is tried once more as a member of that group through
// `sg video -c`; `before_retry` is called first. Fails as proc::run_checked
// does: the error's ExitDetail keeps the output.
Result<std::string> runAMDSMI(const std::vector<std::string>& args, std::chrono::milliseconds timeout = kToolTimeout,
                              const std::function<void()>& before_retry = {});

// amd-smi with the arguments, tried once: for a caller whose answer must
// reflect what the agent's own groups allow. Both streams together, or standard
// output alone with Capture::Separate.
Result<std::string> runAMDSMIOnce(const std::vector<std::string>& args, std::chrono::milliseconds timeout = kToolTimeout,
                                  proc::Capture capture = proc::Capture::Combined);

// nvidia-smi with the arguments: standard output, or both streams with
// Capture::Combined. Fails as proc::run_checked does.
Result<std::string> runNvidiaSMI(const std::vector<std::string>& args, std::chrono::milliseconds timeout = kToolTimeout,
                                 proc::Capture capture = proc::Capture::Separate);

// nvidia-smi as root, for settings only root may change: the tool itself when
// the agent runs as root, else through `sudo -n` (never a password prompt:
// without passwordless sudo it fails at once). Otherwise as runNvidiaSMI.
Result<std::string> runNvidiaSMIAsRoot(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout = kToolTimeout,
                                       proc::Capture capture = proc::Capture::Separate);

// nvcc, the CUDA compiler, with the arguments: its standard output. Fails as
// proc::run_checked does.
Result<std::string> runNvcc(const std::vector<std::string>& args, std::chrono::milliseconds timeout = kToolTimeout);

// A fixed shell pipeline (never built from outside input) run with `bash -c`: its standard output. Fails as
// proc::run_checked does.
Result<std::string> runShell(const std::string& script, std::chrono::milliseconds timeout = kToolTimeout);

// What a failed run printed (its standard output, or both streams of a
// combined run) and its standard error; empty when it never started. These go
// into error texts, logs and reports, so a text longer than
// kFailedOutputExcerpt is an excerpt: its first and last half of that many
// bytes and a note of how much was cut between.
inline constexpr size_t kFailedOutputExcerpt = 64 * 1024;
std::string failedOutput(const Error& e);
std::string failedStderr(const Error& e);

// The text of an embedded probe program ("cuda_version.py"); empty for an
// unknown name.
std::string_view probeSource(std::string_view file);

// Runs the probe programs, joined in order into one program, with the agent's
// interpreter (`python -c`). The trimmed output, or empty on any failure,
// which is logged at debug level under `name`.
std::string runPythonProbe(const std::string& name, std::initializer_list<std::string_view> files);

// The first `n` lines of a probe's output, each trimmed; missing lines empty.
std::vector<std::string> probeLines(std::string_view output, size_t n);

// Runs one embedded probe program fed to the interpreter on standard input.
// Fails as proc::run_checked does; standard error is kept apart.
Result<proc::Outcome> runPythonStdin(std::string_view file, std::chrono::milliseconds timeout = kToolTimeout);

// The version in a library file name ("libcudart.so.12.4.127" -> "12.4.127");
// empty when there is none.
std::string libFileVersion(std::string_view file_name);
// Keeps `current` unless `candidate` has strictly more dots (an empty
// candidate never wins, anything beats an empty current).
bool preferVersion(const std::string& current, const std::string& candidate);
// Looks at the files of `dir` whose names start with `prefix`, in name order
// (as a glob lists them), and keeps in `best` the version preferVersion
// chooses. A missing or unreadable directory changes nothing.
void considerLibFiles(std::string& best, const std::string& dir, std::string_view prefix);

}  // namespace agent::vendortools
