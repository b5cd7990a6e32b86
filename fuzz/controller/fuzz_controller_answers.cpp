// Controller answers on arbitrary bytes: the envelope, its raw data and the
// records decoded from it, and the sanitising of submitted results.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controller/transport.h"
#include "models/controller.h"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = controller::decodeResponse(text);
  if (env) {
    // The raw data is re-encoded JSON: when present it always decodes again.
    auto d = controller::decodeData(env->Data);
    if (!env->Data.empty() && !d) __builtin_trap();
    if (d) {
      (void)models::next_action_from_json(*d);
      (void)models::job_from_json(*d);
    }
    // The controller's message is the error text, whatever it holds.
    Error e = controller::makeBackendError(500, *env, std::string(text));
    if (e.message() != env->meta.Message || e.find<controller::BackendError>() == nullptr) __builtin_trap();
  }
  // The same bytes as a result map.
  if (auto m = json::parse_map(text); m) {
    ResultMap out = controller::sanitizeForSQLInjectionCheck(*m);
    if (m->is_object() != out.is_object() || (m->is_object() && m->size() != out.size())) __builtin_trap();
    (void)json::dump(out);
  }
  return 0;
}
