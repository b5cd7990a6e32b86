#include "cli/app.h"

#include <fmt/format.h>

#include "embedded/notices.h"

namespace agent::cli {

const std::set<std::string>& HelpWords() {
  static const std::set<std::string> kWords = {"--help", "-help", "-h", "help", "--license", "-license"};
  return kWords;
}

const std::set<std::string>& VersionWords() {
  static const std::set<std::string> kWords = {"--version", "-version"};
  return kWords;
}

App::App(std::vector<Command> commands, std::string notices)
    : commands_(std::move(commands)), notices_(std::move(notices)) {}

void App::SetStreams(std::ostream* out, std::ostream* err) {
  out_ = out;
  err_ = err;
  for (auto& c : commands_) {
    if (c.Flags) c.Flags->SetOutput(err);
  }
}

Status App::ValidateCommands(const std::vector<std::string>& args) const {
  if (args.size() < 2) return {};
  const std::string& first = args[1];
  if (!first.empty() && (first[0] == '-' || HelpWords().contains(first))) return {};
  for (const auto& c : commands_) {
    if (c.Name == first) return {};
  }
  return fail("Unknown Subcommand");
}

void App::printUsage() const {
  std::ostream& o = *out_;
  o << "Quellix Benchmarking CLI\n";
  o << "\nUsage:\n";
  o << "  ./agent [command] [options]\n";
  o << "\nCommands:\n";
  for (const auto& c : commands_) o << fmt::format("  {:<14} {}\n", c.Name, c.Description);
  o << "\n"
       "Examples:\n"
       "  # Get machine information\n"
       "  ./agent fingerprint                     # Get machine ID only\n"
       "\n"
       "  # Shortcuts for running benchmarks\n"
       "  ./agent                                 # Unregistered mode\n"
       "  ./agent -api-key <key>                  # Registered mode with job token\n"
       "  ./agent <benchmark_name>                # Equivalent to unregistered 'benchmark run <benchmark_name>'\n"
       "\n"
       "  # Run benchmarks\n"
       "  ./agent benchmark run <benchmark_name>  # # Unregistered run e.g., kestrun\n"
       "  ./agent benchmark run -api-key <key>    # Registered run\n"
       " \n"
       "Options:\n"
       "  --help, -h    Show this help\n"
       "  --setup, -s   Auto-configure required dependencies\n"
       "  -api-key      Bearer token for authentication (optional)\n"
       "                Safer: set DEBUG_API_KEY instead; other users can read command lines\n"
       "  -quiet        Suppress output\n"
       "  -json         Print the results as JSON instead of the results page\n"
       "  -license      Show license information\n"
       "\n"
       "Note:\n"
       "  Unregistered mode runs predefined benchmarks without saving results to your account.\n"
       "  To save results and access full features, use registered mode with an API key.\n";
  o << build_notes_;
  o.flush();
}

void App::printLicense() const {
  if (notices_.empty()) {
    *err_ << "Embedded license is missing \xE2\x80\x94 please reinstall the agent. If the problem persists, please "
             "contact us.\n";
    err_->flush();
    return;
  }
  *out_ << notices_;
  out_->flush();
}

int App::runCommand(Command& cmd, const std::vector<std::string>& flag_args) {
  if (auto s = cmd.Flags->Parse(flag_args); !s) {
    *out_ << "Error parsing flags: " << s.error().message() << "\n";
    out_->flush();
    return 1;
  }
  return cmd.Run(cmd.Flags->Args());
}

int App::Run(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  if (args.size() >= 2) rest.assign(args.begin() + 2, args.end());
  if (args.size() >= 2) {
    const std::string& first = args[1];
    if (first == "-c" || first == "-clean" || first == "--clean") {
      if (!cleanup_) return 1;
      return cleanup_() ? 0 : 1;
    }
    if (first == "-h" || first == "help" || first == "-help" || first == "--help") {
      printUsage();
      return 0;
    }
    if (first == "-license" || first == "--license") {
      printLicense();
      return 0;
    }
    if (VersionWords().contains(first)) {
      *out_ << version_;
      out_->flush();
      return 0;
    }
    if (first.empty() || first[0] != '-') {
      for (auto& c : commands_) {
        if (c.Name == first) return runCommand(c, rest);
      }
      *err_ << fmt::format("Unknown subcommand: {}\n\n", first);
      err_->flush();
      printUsage();
      return 1;
    }
  }
  std::vector<std::string> all;
  if (args.size() >= 2) all.assign(args.begin() + 1, args.end());
  return runCommand(commands_.front(), all);
}

std::string LicenseNotices() {
  std::string text;
  for (const auto& f : embedded::notices::files()) text.append(f.data);
  return text;
}

}  // namespace agent::cli
