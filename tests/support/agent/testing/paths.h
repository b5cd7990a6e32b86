#pragma once
// Where the repository's own files are, for tests, fakes' drivers and benchmarks.
//
//   agent::testing::fixture("gpu-tools/amd-smi/static-json__mi300x.json")
//     -> <repository>/tests/fixtures/gpu-tools/amd-smi/static-json__mi300x.json
//
// The folders are fixed when the library is built; they are the only absolute
// paths compiled into any test.

#include <string>
#include <string_view>

namespace agent::testing {

std::string sourceDir();  // the repository root
std::string binaryDir();  // the build folder's root

// <repository>/<relative>
std::string sourcePath(std::string_view relative);
// <build folder>/<relative>
std::string binaryPath(std::string_view relative);
// <repository>/tests/fakes
std::string fakesDir();

// The loopback port the build chose for a test and wrote into a file of the
// build folder (<build folder>/<relative>); throws when it holds no port.
int portFromFile(std::string_view relative);

// A real tool capture copied into the repository: <repository>/tests/fixtures/<relative>.
std::string fixture(std::string_view relative);
// Its text; throws std::runtime_error naming the file when it cannot be read.
std::string readFixture(std::string_view relative);

}  // namespace agent::testing
