// The flag parser on arbitrary argument lists (NUL-separated in the input).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  agent::cli::FlagSet fs("benchmark");
  std::ostringstream sink;
  fs.SetOutput(&sink);
  std::string key;
  bool quiet = false, setup = false;
  fs.String(&key, "api-key", "", "Bearer id_token for authentication");
  fs.Bool(&quiet, "quiet", false, "Run in quiet mode");
  fs.Bool(&setup, "setup", false, "Run setup before benchmarks");
  auto st = fs.Parse(args);
  // The rest is always a suffix of the input.
  if (st && fs.Args().size() > args.size()) __builtin_trap();
  return 0;
}
