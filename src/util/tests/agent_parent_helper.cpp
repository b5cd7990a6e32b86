// Stands in for the agent in the tests of children dying with it: starts
// PROGRAM [ARGS...] through the process runner from a worker thread that ends
// right after, prints the child's pid, and then waits to be killed.
//   agent_parent_helper keep|die PROGRAM [ARGS...]
// "keep" starts the child with die_with_agent off.
//   agent_parent_helper record RECORDS PARENT
// keeps a run record in RECORDS, makes two temporary directories in PARENT,
// prints their paths and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "util/cleanup.h"
#include "util/fs.h"
#include "util/process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string(argv[1]) == "record" && argc == 4) {
    if (!agent::cleanup::KeepRunRecord(argv[2])) return 4;
    for (int i = 0; i < 2; ++i) {
      auto dir = agent::fs::make_temp_dir("kestrun-scripts-", argv[3]);
      if (!dir) return 5;
      std::printf("%s\n", dir->c_str());
    }
    std::fflush(stdout);
    for (;;) ::pause();
  }
  agent::proc::Options o;
  o.die_with_agent = std::string(argv[1]) != "keep";
  o.argv.assign(argv + 2, argv + argc);
  o.capture = agent::proc::Capture::Discard;
  std::unique_ptr<agent::proc::Child> child;
  std::thread starter([&] {
    auto started = agent::proc::Child::start(o);
    if (started) child = std::move(*started);
  });
  starter.join();
  if (!child) return 3;
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
