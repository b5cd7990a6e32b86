// The real executable: help, notices, unknown commands, flag errors, exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/testing/paths.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent {
namespace {

proc::Outcome run_agent(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  args.insert(args.begin(), agent::testing::binaryPath(AGENT_EXE));
  proc::Options o;
  o.argv = std::move(args);
  o.env = std::move(env);
  o.timeout = std::chrono::seconds(60);
  auto r = proc::run(std::move(o));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : proc::Outcome{};
}

TEST(AgentBinary, HelpAndNoticesNeedNoUiAndExitZero) {
  for (const char* word : {"--help", "-h", "help", "-help"}) {
    auto r = run_agent({word});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_TRUE(r.out.starts_with("Quellix Benchmarking CLI\n\nUsage:\n")) << word;
    EXPECT_TRUE(r.out.ends_with("use registered mode with an API key.\n")) << word;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
  auto lic = run_agent({"-license"});
  EXPECT_EQ(lic.exit_code, 0);
  EXPECT_NE(lic.out.find("Apache License"), std::string::npos);
}

TEST(AgentBinary, VersionSaysWhatTheBuildIs) {
  for (const char* word : {"--version", "-version"}) {
    auto r = run_agent({word});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.err, "") << word;
    auto lines = strings::split(strings::trim(r.out), "\n");
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], std::string("agent ") + AGENT_PROJECT_VERSION);
    EXPECT_TRUE(lines[1].starts_with("build date:   ") && lines[1].size() > 14) << lines[1];
    // The commit this tree was built from: 12 hex digits, marked when the checkout had changes.
    std::string rev(lines[2].substr(std::min<size_t>(lines[2].size(), 14)));
    EXPECT_TRUE(lines[2].starts_with("git revision: ")) << lines[2];
    bool hex12 = rev.size() >= 12 && rev.find_first_not_of("0123456789abcdef") >= 12;
    EXPECT_TRUE(rev == "unknown" || (hex12 && (rev.size() == 12 || rev.substr(12) == "-modified"))) << rev;
    EXPECT_EQ(lines[3], "run mode:     prod");
    if (UV_STANDIN_EMBEDDED) {
      EXPECT_TRUE(lines[4].starts_with("uv:           embedded (from a file with sha256 ")) << lines[4];
    } else {
      EXPECT_EQ(lines[4], "uv:           not embedded: -setup cannot create the Python environment");
    }
  }
}

TEST(AgentBinary, UnknownFirstArgumentIsRejectedBeforeAnythingRuns) {
  for (const char* word : {"kestrun", "bogus"}) {
    auto r = run_agent({word});
    EXPECT_EQ(r.exit_code, 1) << word;
    EXPECT_EQ(r.err, "Unknown Subcommand\nPlease check our --help command to see all the available subcommands\n\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(AgentBinary, FlagErrorsGiveStatusOne) {
  auto r = run_agent({"benchmark", "-s"}, {{"DEBUG_API_KEY", "very-secret-key"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Error parsing flags: flag provided but not defined: -s"), std::string::npos);
  EXPECT_NE(r.err.find("Usage of benchmark:"), std::string::npos);
  EXPECT_EQ(r.err.find("very-secret-key"), std::string::npos);
  EXPECT_EQ(r.out.find("very-secret-key"), std::string::npos);
}

TEST(AgentBinary, FingerprintPrintsJsonLinesWithTheMachineId) {
  auto r = run_agent({"fingerprint"});
  EXPECT_EQ(r.exit_code, 0);
  bool found = false;
  for (auto line : strings::split(strings::trim(r.out), "\n")) {
    auto j = json::parse(line);
    ASSERT_TRUE(j) << line;
    EXPECT_TRUE(j->contains("time") && j->contains("level") && j->contains("msg")) << line;
    std::string msg = (*j)["msg"].get<std::string>();
    if (msg.starts_with("Generated Machine ID: ")) {
      found = true;
      EXPECT_EQ(msg.size(), std::string("Generated Machine ID: ").size() + 36);
      EXPECT_EQ((*j)["level"], "INFO");
    }
  }
  EXPECT_TRUE(found) << r.out;
}

}  // namespace
}  // namespace agent
