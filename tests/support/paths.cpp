#include "agent/testing/paths.h"

#include <charconv>
#include <stdexcept>

#include "util/fs.h"
#include "util/strings.h"

namespace agent::testing {

std::string sourceDir() { return AGENT_SOURCE_DIR; }
std::string binaryDir() { return AGENT_BINARY_DIR; }

std::string sourcePath(std::string_view relative) { return sourceDir() + "/" + std::string(relative); }
std::string binaryPath(std::string_view relative) { return binaryDir() + "/" + std::string(relative); }
std::string fakesDir() { return sourcePath("tests/fakes"); }

std::string fixture(std::string_view relative) { return sourcePath("tests/fixtures/" + std::string(relative)); }

int portFromFile(std::string_view relative) {
  const std::string path = binaryPath(relative);
  auto text = fs::read_file(path);
  int port = 0;
  if (text) {
    const std::string digits(strings::trim(*text));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) port = 0;
  }
  if (port == 0) throw std::runtime_error("no port in " + path);
  return port;
}

std::string readFixture(std::string_view relative) {
  const std::string path = fixture(relative);
  auto text = fs::read_file(path);
  if (!text) throw std::runtime_error("cannot read fixture " + path + ": " + text.error().message());
  return std::move(*text);
}

}  // namespace agent::testing
