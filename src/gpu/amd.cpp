// AMD backend: amd-smi queries (with the video-group retry and the tool's
// warning lines stripped) and the host ROCm version.

#include <sstream>

#include <fmt/format.h>

#include "gpu/accelerator.h"
#include "config/settings.h"
#include "log/log.h"
#include "util/fs.h"
#include "util/go_errors.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"

namespace agent::gpu {
namespace {

constexpr auto kToolTimeout = std::chrono::minutes(2);

// The first JSON value of the text; anything after it is ignored.
Result<ResultMap> decodeFirst(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    ResultMap v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

// The per-GPU records of an amd-smi document. Whether amd-smi wraps them as
// {"gpu_data": [...]} depends on the release and on the subcommand (26.x wraps
// `static` and `metric` but not `list` or `process`; earlier releases wrap
// nothing), so every reader accepts the wrapper, a bare list, and a single
// record object. nullptr when the document is none of these.
const ResultMap* gpuRecords(const ResultMap& doc) {
  if (doc.is_array()) return &doc;
  if (!doc.is_object()) return nullptr;
  auto it = doc.find("gpu_data");
  if (it == doc.end()) return &doc;
  return it->is_array() ? &*it : nullptr;
}

// The first GPU record of a `static` or `metric` document, or nullptr.
const ResultMap* firstGPUData(const ResultMap& doc) {
  const ResultMap* records = gpuRecords(doc);
  if (records == nullptr) return nullptr;
  if (records->is_object()) return records;
  if (records->empty() || !(*records)[0].is_object()) return nullptr;
  return &(*records)[0];
}

std::string textAt(const ResultMap& obj, const char* section, const char* key) {
  auto s = obj.find(section);
  if (s == obj.end() || !s->is_object()) return {};
  auto v = s->find(key);
  if (v == s->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

bool usableName(const std::string& s) { return !s.empty() && s != "N/A"; }

}  // namespace

std::string_view stripAMDSMINoise(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '[' || text[i] == '{') && (i == 0 || text[i - 1] == '\n')) return text.substr(i);
  }
  return text;
}

Result<std::string> runAMDSMICmd(const std::vector<std::string>& args) {
  auto out = vendortools::runAMDSMI(args, kToolTimeout);
  if (!out) return out;
  return std::string(stripAMDSMINoise(*out));
}

Result<int64_t> amdGPUCountFromList(std::string_view list_json) {
  auto doc = decodeFirst(list_json);
  if (!doc) return std::unexpected(wrap("failed to parse amd-smi list output", doc.error()));
  const ResultMap* list = doc->is_object() && doc->contains("gpu_data") ? gpuRecords(*doc) : &*doc;
  if (list == nullptr || !list->is_array()) {
    return fail("failed to parse amd-smi list output: {}",
                goerrors::unmarshal(goerrors::kind(list == nullptr ? *doc : *list), "a list of GPUs"));
  }
  for (const auto& el : *list) {
    if (!el.is_object()) {
      return fail("failed to parse amd-smi list output: {}", goerrors::unmarshal(goerrors::kind(el), "a GPU entry"));
    }
  }
  if (list->empty()) return fail("no AMD GPUs detected");
  return static_cast<int64_t>(list->size());
}

std::string amdNameFromStatic(std::string_view static_json) {
  auto doc = decodeFirst(static_json);
  if (!doc) return "AMD GPU";
  const ResultMap* gpu = firstGPUData(*doc);
  if (gpu == nullptr) return "AMD GPU";
  std::string market = textAt(*gpu, "asic", "market_name");
  if (usableName(market)) return market;
  std::string product = textAt(*gpu, "board", "product_name");
  if (usableName(product)) return product;
  return "AMD GPU";
}

int64_t amdMemoryFromMetric(std::string_view metric_json) {
  auto doc = decodeFirst(metric_json);
  if (!doc) return 0;
  const ResultMap* gpu = firstGPUData(*doc);
  if (gpu == nullptr) return 0;
  auto usage = gpu->find("mem_usage");
  if (usage == gpu->end() || !usage->is_object()) return 0;
  auto total = usage->find("total_vram");
  if (total == usage->end() || !total->is_object()) return 0;
  auto value = total->find("value");
  if (value == total->end() || !value->is_number()) return 0;
  double mib = value->get<double>();
  if (!(mib > 0) || mib > 9.0e18) return 0;
  return static_cast<int64_t>(mib);
}

Result<std::string> hostROCmVersion() {
  return hostROCmVersion(fs::join(std::string(config::rocmDirectory()), ".info/version"));
}

Result<std::string> hostROCmVersion(const std::string& version_file) {
  if (auto text = fs::read_file(version_file)) {
    std::string_view v = strings::trim(*text);
    if (!v.empty()) return std::string(v);
  }
  auto out = runAMDSMICmd({"version", "--json"});
  if (!out) return std::unexpected(wrap("amd-smi version --json failed", out.error()));
  return rocmVersionFromJson(*out);
}

Result<std::string> rocmVersionFromJson(std::string_view version_json) {
  // A list of one record on every release seen so far; a wrapper or a single
  // object is taken too.
  auto doc = json::parse_map(version_json);
  const ResultMap* record = doc ? firstGPUData(*doc) : nullptr;
  if (record == nullptr) {
    Error why = doc ? Error(goerrors::unmarshal(goerrors::kind(*doc), "an object")) : doc.error();
    return std::unexpected(wrap("could not parse amd-smi version --json output", why));
  }
  auto v = record->find("rocm_version");
  if (v != record->end() && v->is_string()) {
    std::string_view s = strings::trim(v->get_ref<const std::string&>());
    if (!s.empty()) return std::string(s);
  }
  return fail("\"rocm_version\" field missing from amd-smi version --json output");
}

std::string amdGPUFamily(std::string_view name) {
  std::string lower = strings::to_lower(name);
  for (const char* family : {"mi355x", "mi325x", "mi300a", "mi300x"}) {
    if (strings::contains(lower, family)) return family;
  }
  log::Warn(fmt::format("Unknown AMD GPU: {}, defaulting to mi300x configuration", name));
  return "mi300x";
}

Result<GPUInfo> AMDBackend::Detect() const {
  auto list = runAMDSMICmd({"list", "--json"});
  if (!list) return std::unexpected(wrap("failed to detect AMD GPU", list.error()));
  auto count = amdGPUCountFromList(*list);
  if (!count) return std::unexpected(count.error());

  GPUInfo info;
  info.GPUCount = *count;
  auto stat = runAMDSMICmd({"static", "--gpu", "0", "--json"});
  info.GPUName = stat ? amdNameFromStatic(*stat) : "AMD GPU";
  auto metric = runAMDSMICmd({"metric", "--gpu", "0", "--json"});
  info.TotalMemoryMiB = metric ? amdMemoryFromMetric(*metric) : 0;
  if (auto arch = proc::output({"uname", "-m"}, kToolTimeout)) {
    info.Arch = std::string(strings::trim(*arch));
  } else {
    log::Warn(fmt::format("Could not detect host architecture via uname -m: {}", arch.error().message()));
  }
  if (auto version = hostROCmVersion()) {
    info.HostRuntimeVersion = *version;
  } else {
    log::Warn(fmt::format("Could not detect host ROCm version: {}", version.error().message()));
  }
  info.GPUFamily = amdGPUFamily(info.GPUName);
  info.HostLibPath = "/opt/rocm/lib";
  return info;
}

Result<std::string> AMDBackend::VLLMImage(const GPUInfo&) const { return imageRef("rocm/vllm", "latest"); }

}  // namespace agent::gpu
