// Error-tracker DSNs: parsing never crashes and a parsed DSN gives a sane endpoint.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/sentry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = agent::log::ParseDsn(text);
  if (!dsn) return 0;
  std::string url = dsn->envelope_url();
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) __builtin_trap();
  if (dsn->public_key.empty() || dsn->project_id.empty() || dsn->host.empty()) __builtin_trap();
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20) __builtin_trap();
  return 0;
}
