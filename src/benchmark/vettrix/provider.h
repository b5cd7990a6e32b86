#pragma once
// Where the audit's outside tools come from: the memory tester in the agent's
// base directory or on the search path (built from source by its installer in
// set-up mode), DCGM's dcgmi (installed from package repositories), the
// installer scripts the agent carries, and the privilege check of set-up mode.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace agent::vettrix {

class cudaMemtestDependency {
 public:
  virtual ~cudaMemtestDependency() = default;
  // The tester's path; in set-up mode it is installed first.
  virtual Result<std::string> EnsureAvailable(bool setup) = 0;
  virtual Status Install() = 0;
};

class dcgmDependency {
 public:
  virtual ~dcgmDependency() = default;
  virtual Result<std::string> EnsureAvailable(bool setup) = 0;
  virtual Status Install() = 0;
};

// File information as the provider needs it.
struct FileInfo {
  mode_t mode = 0;
};

class shellCudaMemtestDependency : public cudaMemtestDependency {
 public:
  // The installer texts carried by the agent, and the operating-system
  // operations, replaceable in tests.
  std::string installerScript;
  std::string helperScript;
  std::function<std::string(const std::string&)> lookPath;
  std::function<Result<std::string>()> userHomeDir;
  std::function<Result<FileInfo>(const std::string&)> stat;
  std::function<Status(const std::string&, const std::string&)> setenv;
  std::function<Result<std::string>(const std::string& dir, const std::string& pattern)> mkdirTemp;
  std::function<Status(const std::string&)> removeAll;
  std::function<Status(const std::string&, const std::string&, mode_t)> writeFile;
  std::function<Result<std::string>(const std::string& script, const std::string& base_dir)> runInstallerScript;
  // Whether only this user or root can have put the file there
  // (fs::check_trusted_path): without a home directory the base directory
  // lies in a shared temporary directory.
  std::function<Status(const std::string&)> checkTrusted;
  // Reads a small text file (the revision stamp of a built tester).
  std::function<Result<std::string>(const std::string&)> readFile;
  // The source revision set-up builds; a built tester stamped with it is not
  // built again.
  std::string revision;
  // Whether a program found on the search path may be run: as root, only when
  // nobody but root or this user can have put it there (fs::check_tool_path).
  std::function<Status(const std::string&)> checkTool;

  // The real operations and the carried installer texts, the source
  // repository and revision of the build settings filled in.
  shellCudaMemtestDependency();

  Result<std::string> EnsureAvailable(bool setup) override;
  Status Install() override;

  // home/.local/norvane, else $TMPDIR (or /tmp)/norvane.
  std::string baseDir() const;
  // baseDir()/bin/cuda_memtest.
  std::string dedicatedCudaMemtestPath() const;
  // Where the installer records the revision it built:
  // baseDir()/bin/cuda_memtest.revision.
  std::string revisionStampPath() const;

 private:
  bool usable(const std::string& path) const;
  Status prependToPath(const std::string& dir) const;
};

// Stands in for DCGM where a test wants the module skipped: nothing to find
// or install, and the module reports "SKIP".
class pendingDCGMDependency : public dcgmDependency {
 public:
  Result<std::string> EnsureAvailable(bool) override { return std::string(); }
  Status Install() override { return {}; }
};

// dcgmi from the search path; in set-up mode DCGM's packages are installed
// when it is missing.
class shellDCGMDependency : public dcgmDependency {
 public:
  std::string installerScript;
  std::string helperScript;
  std::function<std::string(const std::string&)> lookPath;
  std::function<Result<std::string>(const std::string& dir, const std::string& pattern)> mkdirTemp;
  std::function<Status(const std::string&)> removeAll;
  std::function<Status(const std::string&, const std::string&, mode_t)> writeFile;
  std::function<Result<std::string>(const std::string& script)> runInstallerScript;
  // As for the memory tester.
  std::function<Status(const std::string&)> checkTool;

  shellDCGMDependency();

  Result<std::string> EnsureAvailable(bool setup) override;
  Status Install() override;
};

// Whether a program found on the search path may be run: as root, only when
// nobody but root or this user can have put it there (fs::check_tool_path);
// otherwise always (it runs with no more rights than its owner's).
Status checkToolFoundOnPath(const std::string& path);

// ---- the carried installer texts ----

// The memory-tester installer with the repository and commit filled in.
std::string cudaMemtestInstallerText(std::string_view repo, std::string_view revision);
std::string_view dcgmInstallerText();
std::string_view installerHelpersText();

// The output of a failed installer, kept with its error.
struct InstallerOutput : ErrorDetail {
  std::string output;
};

// Runs an installer script directly, in its own process group under `limit`,
// with `env` added to the agent's environment and TMPDIR set to the script's
// own (temporary) directory. Gives its combined output; a
// failure is "exit status N" (or the signal, or the time limit) followed by
// the installer's "[ERROR]" lines, with the output attached (InstallerOutput).
// Of an installer that prints without end, the last 256 KiB are kept.
Result<std::string> runInstaller(const std::string& script, std::vector<std::pair<std::string, std::string>> env,
                                 std::chrono::milliseconds limit);

// sanitizeExecutablePath for "install_cuda_memtest.sh", label "installer script".
Result<std::string> sanitizeInstallerScriptPath(std::string_view path);

// What the set-up privilege check looks at, replaceable in tests.
struct PrivilegeProbe {
  std::function<uid_t()> euid;
  std::function<std::string(const std::string&)> lookPath;
  // Runs "sudo -n true"; whether it succeeded.
  std::function<bool(const std::string& sudo)> sudoTrue;
};
PrivilegeProbe systemPrivilegeProbe();

// Root, or passwordless sudo; else "setup mode for Vettrix requires root or
// passwordless sudo".
Status ensureSetupPrivileges();
Status ensureSetupPrivileges(const PrivilegeProbe& probe);

}  // namespace agent::vettrix
