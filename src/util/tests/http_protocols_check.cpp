// The HTTP client refuses every scheme but http and https: a file:// URL,
// directly or with redirects followed, never reads the file.
//
//   http_protocols_check [--older-libcurl]
//
// With --older-libcurl it runs with curl_before_7_85 preloaded (a libcurl that
// does not know the text form of the protocol options) and also checks that
// the stand-in was asked. Exit status 0 when all holds.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/http.h"

int main(int argc, char** argv) {
  const bool older = argc > 1 && std::string(argv[1]) == "--older-libcurl";
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/http-protocols-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 2;
  }
  const std::string content = "local file content the client must not read\n";
  bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  int failures = 0;
  if (!written) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    failures++;
  }

  agent::http::Client client;
  for (bool follow : {false, true}) {
    agent::http::Request req;
    req.url = "file://" + path;
    req.follow_redirects = follow;
    req.timeout = std::chrono::seconds(10);
    auto r = client.perform(req);
    if (r) {
      std::fprintf(stderr, "%s (redirects %s) was read: status %ld, %zu bytes\n", req.url.c_str(),
                   follow ? "followed" : "not followed", r->status, r->body.size());
      failures++;
    } else {
      std::printf("refused (redirects %s): %s\n", follow ? "followed" : "not followed", r.error().message().c_str());
    }
  }
  ::unlink(path.c_str());

  if (older) {
    auto asked = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "agent_test_refused_text_options"));
    if (asked == nullptr) {
      std::fprintf(stderr, "the stand-in for an older libcurl is not loaded\n");
      failures++;
    } else if (asked() == 0) {
      std::fprintf(stderr, "the stand-in for an older libcurl was never asked for a text protocol option\n");
      failures++;
    }
  }
  return failures == 0 ? 0 : 1;
}
