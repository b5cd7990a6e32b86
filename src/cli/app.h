#pragma once
// The command line: commands, help, notices, clean-up dispatch.

#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "util/error.h"

namespace agent::cli {

const std::set<std::string>& HelpWords();
// "--version" and "-version": like the help words, answered before any UI starts.
const std::set<std::string>& VersionWords();

struct Command {
  std::string Name;
  std::string Description;
  std::unique_ptr<FlagSet> Flags;
  // Runs on the positional arguments left after the flags; returns the exit status.
  std::function<int(const std::vector<std::string>&)> Run;
};

class App {
 public:
  App(std::vector<Command> commands, std::string notices);

  // args: the full argument list, program name first.
  Status ValidateCommands(const std::vector<std::string>& args) const;
  int Run(const std::vector<std::string>& args);
  void printUsage() const;
  void printLicense() const;

  // Output streams (standard output and error by default).
  void SetStreams(std::ostream* out, std::ostream* err);
  // The clean-up operation run for "-c", "-clean" and "--clean".
  void SetCleanup(std::function<Status()> cleanup) { cleanup_ = std::move(cleanup); }
  // The text "--version" prints.
  void SetVersion(std::string text) { version_ = std::move(text); }
  // Notes about this build, printed after the help text (none by default).
  void SetBuildNotes(std::string text) { build_notes_ = std::move(text); }

 private:
  int runCommand(Command& cmd, const std::vector<std::string>& flag_args);

  std::vector<Command> commands_;
  std::string notices_;
  std::function<Status()> cleanup_;
  std::string version_;
  std::string build_notes_;
  std::ostream* out_ = &std::cout;
  std::ostream* err_ = &std::cerr;
};

// The notices text carried in the executable (title, upstream projects, licence).
std::string LicenseNotices();

}  // namespace agent::cli
