// Stands in for the agent in the tests of children dying with it: starts
// PROGRAM [ARGS...] through the process runner from a worker thread that ends
// right after, prints the child's pid, and then waits to be killed.
//   agent_parent_helper keep|die PROGRAM [ARGS...]
// "keep" starts the child with die_with_agent off.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "util/process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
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
