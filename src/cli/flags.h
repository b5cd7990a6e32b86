#pragma once
// Command-line flags with the usual single-dash convention: "-name value",
// "-name=value", "--name" alike; booleans may stand alone. Flags are read
// wherever they stand among the positional arguments ("run -api-key KEY");
// everything after "--" is positional. Errors are returned, and
// the parser also writes its own error line and a flag summary to its output,
// as a standard flag library does.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "util/error.h"

namespace agent::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers flags; the pointers must outlive the FlagSet's use.
  void String(std::string* target, const std::string& name, const std::string& def, const std::string& usage,
              bool secret_default = false);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);

  // Parses args (without the command name). On success Args() holds the rest.
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }

  // Where the parser writes its error line and flag summary.
  void SetOutput(std::ostream* out) { out_ = out; }
  void PrintDefaults(std::ostream& out) const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
    std::string usage;
    bool secret_default = false;
  };
  Status failf(const std::string& message);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::ostream* out_ = nullptr;
};

// Overwrites, in the process's own argument memory, the value of every
// "-name value", "--name value", "-name=value" and "--name=value" with '*'s, so
// that a secret given on the command line stops showing in /proc/<pid>/cmdline
// (and ps) once the arguments have been copied. The length stays visible.
void OverwriteFlagValues(int argc, char** argv, std::string_view name);

}  // namespace agent::cli
