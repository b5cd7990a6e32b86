// The command line: help text, dispatch, flag parsing and exit statuses.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/app.h"

namespace agent::cli {
namespace {

constexpr const char* kHelp = R"(Quellix Benchmarking CLI

Usage:
  ./agent [command] [options]

Commands:
  benchmark      Run GPU benchmark process
  fingerprint    Generate and display machine ID only

Examples:
  # Get machine information
  ./agent fingerprint                     # Get machine ID only

  # Shortcuts for running benchmarks
  ./agent                                 # Unregistered mode
  ./agent -api-key <key>                  # Registered mode with job token
  ./agent <benchmark_name>                # Equivalent to unregistered 'benchmark run <benchmark_name>'

  # Run benchmarks
  ./agent benchmark run <benchmark_name>  # # Unregistered run e.g., kestrun
  ./agent benchmark run -api-key <key>    # Registered run
 
Options:
  --help, -h    Show this help
  --setup, -s   Auto-configure required dependencies
  -api-key      Bearer token for authentication (optional)
                Safer: set DEBUG_API_KEY instead; other users can read command lines
  -quiet        Suppress output
  -json         Print the results as JSON instead of the results page
  -license      Show license information

Note:
  Unregistered mode runs predefined benchmarks without saving results to your account.
  To save results and access full features, use registered mode with an API key.
)";

// An App whose commands record how they were called.
struct Harness {
  std::ostringstream out, err;
  std::string api_key;
  bool quiet = false, setup = false, fp_quiet = false;
  std::string ran;
  std::vector<std::string> positional;
  int cleanups = 0;
  bool cleanup_fails = false;
  std::unique_ptr<App> app;

  explicit Harness(const std::string& env_key = "") {
    std::vector<Command> cmds;
    Command b{"benchmark", "Run GPU benchmark process", std::make_unique<FlagSet>("benchmark"), nullptr};
    b.Flags->String(&api_key, "api-key", env_key, "Bearer id_token for authentication", true);
    b.Flags->Bool(&quiet, "quiet", false, "Run in quiet mode");
    b.Flags->Bool(&setup, "setup", false, "Run setup before benchmarks");
    b.Run = [this](const std::vector<std::string>& p) {
      ran = "benchmark";
      positional = p;
      return 7;
    };
    Command f{"fingerprint", "Generate and display machine ID only", std::make_unique<FlagSet>("fingerprint"),
              nullptr};
    f.Flags->Bool(&fp_quiet, "quiet", false, "Run in quiet mode");
    f.Run = [this](const std::vector<std::string>&) {
      ran = "fingerprint";
      return 0;
    };
    cmds.push_back(std::move(b));
    cmds.push_back(std::move(f));
    app = std::make_unique<App>(std::move(cmds), "NOTICES\n");
    app->SetStreams(&out, &err);
    app->SetCleanup([this]() -> Status {
      ++cleanups;
      if (cleanup_fails) return fail("boom");
      return {};
    });
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "./agent");
    return app->Run(args);
  }
};

TEST(Cli, HelpTextByteForByte) {
  for (const char* word : {"-h", "help", "-help", "--help"}) {
    Harness h;
    EXPECT_EQ(h.run({word}), 0);
    EXPECT_EQ(h.out.str(), kHelp) << word;
    EXPECT_EQ(h.ran, "");
  }
}

TEST(Cli, VersionAndBuildNotes) {
  for (const char* word : {"--version", "-version"}) {
    Harness h;
    h.app->SetVersion("agent 1.2.3\nrun mode: prod\n");
    EXPECT_EQ(h.run({word}), 0) << word;
    EXPECT_EQ(h.out.str(), "agent 1.2.3\nrun mode: prod\n") << word;
    EXPECT_EQ(h.err.str(), "") << word;
    EXPECT_EQ(h.ran, "") << word;
  }
  // Notes about the build follow the help text, which is otherwise unchanged.
  Harness h;
  h.app->SetBuildNotes("\nBuild:\n  no uv\n");
  EXPECT_EQ(h.run({"--help"}), 0);
  EXPECT_EQ(h.out.str(), std::string(kHelp) + "\nBuild:\n  no uv\n");
}

TEST(Cli, NoticesAndMissingNotices) {
  Harness h;
  EXPECT_EQ(h.run({"-license"}), 0);
  EXPECT_EQ(h.out.str(), "NOTICES\n");
  App empty({}, "");
  std::ostringstream out, err;
  empty.SetStreams(&out, &err);
  EXPECT_EQ(empty.Run({"./agent", "--license"}), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "Embedded license is missing \xE2\x80\x94 please reinstall the agent. If the problem persists, please "
            "contact us.\n");
  // The real notices end with the Apache licence taken from the system at build time.
  std::string real = LicenseNotices();
  EXPECT_NE(real.find("Apache License"), std::string::npos);
  EXPECT_NE(real.find("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"), std::string::npos);
}

TEST(Cli, DispatchRules) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string ran;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, 7, "benchmark", {}},
      {{"benchmark", "run"}, 7, "benchmark", {"run"}},
      {{"benchmark", "run", "inference_benchmark"}, 7, "benchmark", {"run", "inference_benchmark"}},
      {{"benchmark", "-quiet", "inference_benchmark", "-setup"}, 7, "benchmark", {"inference_benchmark"}},
      {{"-api-key", "k1", "run"}, 7, "benchmark", {"run"}},
      // The help's own examples, flags after the positional arguments.
      {{"benchmark", "run", "-api-key", "KEY"}, 7, "benchmark", {"run"}},
      {{"benchmark", "run", "kestrun", "-quiet"}, 7, "benchmark", {"run", "kestrun"}},
      {{"benchmark", "run", "--", "-api-key", "KEY"}, 7, "benchmark", {"run", "-api-key", "KEY"}},
      {{"fingerprint"}, 0, "fingerprint", {}},
      {{"benchmark", "-s"}, 1, "", {}},
      {{"kestrun"}, 1, "", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.args), c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(h.ran, c.ran) << testing::PrintToString(c.args);
    if (!c.ran.empty()) {
      EXPECT_EQ(h.positional, c.positional) << testing::PrintToString(c.args);
    }
  }
}

TEST(Cli, FlagsAfterPositionalArgumentsAreRead) {
  struct Case {
    std::vector<std::string> args;
    std::string api_key;
    bool quiet, setup;
  } cases[] = {
      {{"benchmark", "run", "-api-key", "KEY"}, "KEY", false, false},
      {{"benchmark", "run", "inference_benchmark", "--api-key=K2", "-quiet"}, "K2", true, false},
      {{"benchmark", "-quiet", "inference_benchmark", "-setup"}, "", true, true},
      {{"benchmark", "run", "--", "-api-key", "KEY"}, "", false, false},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.args), 7) << testing::PrintToString(c.args);
    EXPECT_EQ(h.api_key, c.api_key) << testing::PrintToString(c.args);
    EXPECT_EQ(h.quiet, c.quiet) << testing::PrintToString(c.args);
    EXPECT_EQ(h.setup, c.setup) << testing::PrintToString(c.args);
  }
  // An undefined flag after a positional argument is still an error.
  Harness h;
  EXPECT_EQ(h.run({"benchmark", "run", "-s"}), 1);
  EXPECT_EQ(h.out.str(), "Error parsing flags: flag provided but not defined: -s\n");
}

TEST(Cli, UndefinedFlagPrintsParserLineSummaryAndError) {
  Harness h("secret-from-env");
  EXPECT_EQ(h.run({"benchmark", "-s"}), 1);
  EXPECT_EQ(h.out.str(), "Error parsing flags: flag provided but not defined: -s\n");
  EXPECT_EQ(h.err.str(),
            "flag provided but not defined: -s\n"
            "Usage of benchmark:\n"
            "  -api-key string\n"
            "    \tBearer id_token for authentication\n"
            "  -quiet\n"
            "    \tRun in quiet mode\n"
            "  -setup\n"
            "    \tRun setup before benchmarks\n");
  // The key taken from the environment never appears in the summary.
  EXPECT_EQ(h.err.str().find("secret-from-env"), std::string::npos);
}

TEST(Cli, FlagForms) {
  {
    Harness h("from-env");
    EXPECT_EQ(h.run({}), 7);
    EXPECT_EQ(h.api_key, "from-env");
  }
  {
    Harness h("from-env");
    EXPECT_EQ(h.run({"--api-key=from-flag", "--quiet"}), 7);
    EXPECT_EQ(h.api_key, "from-flag");
    EXPECT_TRUE(h.quiet);
  }
  {
    Harness h;
    EXPECT_EQ(h.run({"-quiet=false", "-setup=1"}), 7);
    EXPECT_FALSE(h.quiet);
    EXPECT_TRUE(h.setup);
  }
  {
    Harness h;
    EXPECT_EQ(h.run({"-quiet=maybe"}), 1);
    EXPECT_EQ(h.out.str(), "Error parsing flags: invalid boolean value \"maybe\" for -quiet: parse error\n");
  }
  {
    Harness h;
    EXPECT_EQ(h.run({"-api-key"}), 1);
    EXPECT_EQ(h.out.str(), "Error parsing flags: flag needs an argument: -api-key\n");
  }
  {
    Harness h;
    EXPECT_EQ(h.run({"benchmark", "--", "-quiet"}), 7);
    EXPECT_FALSE(h.quiet);
    EXPECT_EQ(h.positional, std::vector<std::string>{"-quiet"});
  }
}

TEST(Cli, ApiKeyOverwrittenInTheArgumentMemory) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"-api-key", "k3y-SECRET"}, {"-api-key", "**********"}},
      {{"benchmark", "--api-key", "k3y", "-quiet"}, {"benchmark", "--api-key", "***", "-quiet"}},
      {{"-api-key=k3y-SECRET", "kestrun"}, {"-api-key=**********", "kestrun"}},
      {{"--api-key=", "x"}, {"--api-key=", "x"}},
      {{"-quiet", "-api-key"}, {"-quiet", "-api-key"}},           // no value to hide
      {{"-api-keys", "v", "api-key", "w"}, {"-api-keys", "v", "api-key", "w"}},  // other words stay
      {{"-api-key", "a", "-api-key", "b"}, {"-api-key", "*", "-api-key", "*"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage{"agent"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    OverwriteFlagValues(static_cast<int>(argv.size()), argv.data(), "api-key");
    std::vector<std::string> got(argv.begin() + 1, argv.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST(Cli, UnknownSubcommandFromRunAndValidate) {
  Harness h;
  EXPECT_EQ(h.run({"bogus"}), 1);
  EXPECT_EQ(h.err.str(), "Unknown subcommand: bogus\n\n");
  EXPECT_EQ(h.out.str(), kHelp);
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {{{"./agent"}, true},          {{"./agent", "benchmark"}, true}, {{"./agent", "-x"}, true},
               {{"./agent", "help"}, true},  {{"./agent", "kestrun"}, false},  {{"./agent", ""}, false},
               {{"./agent", "Benchmark"}, false}};
  for (const auto& c : cases) {
    auto st = h.app->ValidateCommands(c.args);
    EXPECT_EQ(st.has_value(), c.ok) << testing::PrintToString(c.args);
    if (!st) {
      EXPECT_EQ(st.error().message(), "Unknown Subcommand");
    }
  }
}

TEST(Cli, CleanUpWords) {
  for (const char* word : {"-c", "-clean", "--clean"}) {
    Harness h;
    EXPECT_EQ(h.run({word}), 0);
    EXPECT_EQ(h.cleanups, 1);
    h.cleanup_fails = true;
    EXPECT_EQ(h.run({word}), 1);
  }
}

}  // namespace
}  // namespace agent::cli
