#include "benchmark/inference/model_metadata.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "config/settings.h"
#include "log/log.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/http.h"
#include "util/json_decode.h"
#include "util/process.h"
#include "util/strings.h"

namespace agent::inference {
namespace {

constexpr int kHubAttempts = 3;
constexpr size_t kMaxModelIDLength = 256;
constexpr size_t kErrorBodyBytes = 2048;

void metadataDebug(const std::string& message) { log::TuiDebug(message, ui::InferenceStep()); }

// Non-empty text, or nothing.
const std::string* nonEmptyText(const ResultMap& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

const ResultMap* member(const ResultMap& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Base values and per-element overrides share these rules.
void applyTextAndNumbers(const ResultMap& obj, EngineInferenceConfig& c) {
  if (auto* s = nonEmptyText(obj, "inference_engine")) c.InferenceEngine = *s;
  if (auto* s = nonEmptyText(obj, "model")) c.Model = *s;
  if (auto* s = nonEmptyText(obj, "model_version")) c.ModelVersion = *s;
  if (auto v = getIntFromAny(member(obj, "tp"))) c.TensorParallel = *v;
  if (auto* r = member(obj, "random_range_ratio"); r != nullptr && r->is_number()) c.RandomRangeRatio = r->get<double>();
  if (auto v = getIntFromAny(member(obj, "num_prompts"))) c.NumPrompts = *v;
}

std::string statusText(long code) {
  static const std::map<long, const char*> kReasons = {
      {400, "Bad Request"},         {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},           {405, "Method Not Allowed"},    {408, "Request Timeout"},
      {410, "Gone"},                {429, "Too Many Requests"},     {500, "Internal Server Error"},
      {501, "Not Implemented"},     {502, "Bad Gateway"},           {503, "Service Unavailable"},
      {504, "Gateway Timeout"},     {301, "Moved Permanently"},     {302, "Found"},
      {307, "Temporary Redirect"},  {308, "Permanent Redirect"},    {204, "No Content"},
  };
  auto it = kReasons.find(code);
  return it == kReasons.end() ? fmt::format("{} ", code) : fmt::format("{} {}", code, it->second);
}

// ---- the shared Hub client and the cache ----

struct Hub {
  std::mutex mu;
  HubSettings settings = defaultHubSettings();
  std::shared_ptr<http::Client> client;
};
Hub& hub() {
  static Hub h;
  return h;
}

struct HubHandle {
  std::shared_ptr<http::Client> client;
  HubSettings settings;
};
HubHandle hubClient() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  if (!h.client) {
    http::ClientOptions o;
    o.extra_ca_bundle = h.settings.extra_ca_bundle;
    h.client = std::make_shared<http::Client>(std::move(o));
  }
  return {h.client, h.settings};
}

struct modelMetadataCacheEntry {
  resolvedModelMetadata result;
  std::optional<Error> err;
};
struct Cache {
  std::mutex mu;
  std::map<std::string, modelMetadataCacheEntry> entries;
};
Cache& cache() {
  static Cache c;
  return c;
}

Result<hfModelInfo> decodeModelInfo(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(json::decode::notObjectError(*doc, "hfModelInfo"));
  hfModelInfo info;
  Json safetensors, config;
  auto st = json::decode::Members(*doc, "hfModelInfo")
                .read("sha", info.Sha)
                .read("safetensors", safetensors)
                .read("config", config)
                .status();
  if (!st) return std::unexpected(st.error());
  if (!safetensors.is_null()) {
    if (!safetensors.is_object())
      return std::unexpected(json::decode::typeError(safetensors, "hfModelInfo", "safetensors", "struct"));
    st = json::decode::Members(safetensors, "hfModelInfo.safetensors").read("total", info.ParameterTotal).status();
    if (!st) return std::unexpected(st.error());
  }
  if (!config.is_null()) {
    if (!config.is_object())
      return std::unexpected(json::decode::typeError(config, "hfModelInfo", "config", "inference.hfModelConfig"));
    st = json::decode::Members(config, "hfModelConfig")
             .read("architectures", info.Architectures)
             .read("model_type", info.ModelType)
             .status();
    if (!st) return std::unexpected(st.error());
  }
  return info;
}

}  // namespace

Error ErrModelNotUsable() { return Error(std::string(kModelNotUsable), std::string(kModelNotUsable)); }

Result<int64_t> getIntFromAny(const ResultMap* value) {
  if (value == nullptr || value->is_null()) return fail("value is required");
  if (auto i = json::decode::truncToInt64(*value)) return *i;
  if (value->is_number_unsigned()) return fail("value out of range: {}", value->get<uint64_t>());
  if (value->is_number_float()) return fail("value out of range: {}", fmtx::number(value->get<double>()));
  return fail("must be a number, got: {}", fmtx::json_type(*value));
}

Status validateLoadShape(size_t index, int64_t concurrency, int64_t isl, int64_t osl) {
  if (concurrency < 1 || concurrency > 10000)
    return fail("config[{}]: concurrency must be between 1-10000, got: {}", index, concurrency);
  if (isl < 1 || isl > 131072)
    return fail("config[{}]: isl (input sequence length) must be between 1-131072, got: {}", index, isl);
  if (osl < 1 || osl > 131072)
    return fail("config[{}]: osl (output sequence length) must be between 1-131072, got: {}", index, osl);
  return {};
}

Result<std::vector<EngineInferenceConfig>> parseInferenceBenchmarkConfigs(const ResultMap& kwargs) {
  EngineInferenceConfig base{.InferenceEngine = "vllm", .Model = "openai/gpt-oss-120b", .TensorParallel = 1};
  if (kwargs.is_object()) applyTextAndNumbers(kwargs, base);
  const ResultMap* configs = kwargs.is_object() ? member(kwargs, "configs") : nullptr;
  if (configs != nullptr) {
    if (!configs->is_array()) return fail("configs must be an array, got: {}", fmtx::json_type(*configs));
    if (configs->empty()) return fail("configs array cannot be empty");
    if (configs->size() > kMaxConfigs)
      return fail("configs array has {} elements, at most {} are accepted", configs->size(), kMaxConfigs);
    std::vector<EngineInferenceConfig> out;
    out.reserve(configs->size());
    for (size_t i = 0; i < configs->size(); ++i) {
      const ResultMap& el = (*configs)[i];
      if (!el.is_object()) return fail("config[{}] must be an object, got: {}", i, fmtx::json_type(el));
      EngineInferenceConfig c = base;
      applyTextAndNumbers(el, c);
      struct Required {
        const char* key;
        int64_t* out;
      } required[] = {{"concurrency", &c.Concurrency}, {"isl", &c.ISL}, {"osl", &c.OSL}};
      for (const auto& r : required) {
        auto v = getIntFromAny(member(el, r.key));
        if (!v) return fail(wrapf(v.error(), "config[{}].{}: {}", i, r.key, v.error().message()));
        *r.out = *v;
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  EngineInferenceConfig c = base;
  if (kwargs.is_object()) {
    if (auto v = getIntFromAny(member(kwargs, "concurrency"))) c.Concurrency = *v;
    if (auto v = getIntFromAny(member(kwargs, "isl"))) c.ISL = *v;
    if (auto v = getIntFromAny(member(kwargs, "osl"))) c.OSL = *v;
  }
  if (c.Concurrency == 0) c.Concurrency = 1;
  if (c.ISL == 0) c.ISL = 8192;
  if (c.OSL == 0) c.OSL = 8192;
  return std::vector<EngineInferenceConfig>{c};
}

std::vector<std::string> ExtractInferenceModels(const ResultMap& kwargs) {
  auto configs = parseInferenceBenchmarkConfigs(kwargs);
  std::vector<std::string> out;
  if (!configs) return out;
  std::set<std::string> seen;
  for (const auto& c : *configs) {
    if (!c.Model.empty() && seen.insert(c.Model).second) out.push_back(c.Model);
  }
  return out;
}

bool isHubModelID(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelIDLength) return false;
  auto segments = strings::split(id, "/");
  if (segments.size() > 2) return false;
  for (std::string_view seg : segments) {
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Never an option to the serving engine ("vllm serve --trust-remote-code").
    if (seg.front() == '-') return false;
    for (char ch : seg) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                ch == '_' || ch == '-';
      if (!ok) return false;
    }
  }
  return true;
}

Result<hfModelInfo> fetchHFModelInfoOnce(const std::string& model_id) {
  // The id becomes part of the address as it is: anything that could change
  // which resource is asked for never goes out.
  if (!isHubModelID(model_id)) {
    return fail(Error(fmt::format("model {} is not a valid HuggingFace Hub model id: {}", fmtx::quote(model_id),
                                  kModelNotUsable),
                      ErrModelNotUsable()));
  }
  HubHandle h = hubClient();
  http::Request req;
  req.method = "GET";
  req.url = h.settings.base_url + "/api/models/" + model_id;
  req.timeout = h.settings.timeout;
  req.max_body = h.settings.max_body;
  std::string token = proc::getenv_or_empty("HF_TOKEN");
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  auto resp = h.client->perform(req);
  if (!resp) return fail(wrap("failed to reach HF Hub API", resp.error()));
  long status = resp->status;
  if (status == 200) {
    auto info = decodeModelInfo(resp->body);
    if (!info) {
      metadataDebug(fmt::format("HF Hub metadata lookup for {}: failed to decode response body: {}",
                            fmtx::quote(model_id), info.error().message()));
      return fail(wrapf(info.error(), "failed to decode HF Hub API response for model {}: {}", fmtx::quote(model_id),
                        info.error().message()));
    }
    return info;
  }
  if (status == 401 || status == 403 || status == 404) {
    std::string hint = token.empty() ? "set the HF_TOKEN environment variable if this is a private/gated model"
                                     : "the configured HF_TOKEN does not have access to it";
    return fail(Error(fmt::format("model {} not found on HuggingFace Hub, or {}: {}", fmtx::quote(model_id), hint,
                                  kModelNotUsable),
                      ErrModelNotUsable()));
  }
  std::string_view body(resp->body);
  if (body.size() > kErrorBodyBytes) body = body.substr(0, kErrorBodyBytes);
  return fail("HF Hub API returned status {} for model {}: {}", statusText(status), fmtx::quote(model_id),
              std::string(strings::trim(body)));
}

Result<hfModelInfo> fetchHFModelInfo(const std::string& model_id) {
  Result<hfModelInfo> last = fail("no attempt made");
  for (int attempt = 1; attempt <= kHubAttempts; ++attempt) {
    last = fetchHFModelInfoOnce(model_id);
    if (last) return last;
    if (last.error().is(kModelNotUsable)) return last;
    metadataDebug(fmt::format("HF Hub metadata lookup for {} failed (attempt {}/{}): {}", fmtx::quote(model_id), attempt,
                          kHubAttempts, last.error().message()));
  }
  return last;
}

ModelMetadataResult resolveModelMetadata(const std::string& model_id) {
  {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(model_id);
    if (it != c.entries.end()) {
      const auto& e = it->second;
      metadataDebug(fmt::format("Model metadata for {} resolved from cache: {} (err: {})", fmtx::quote(model_id),
                            fmtx::record({{"Size", e.result.Size},
                                          {"Version", e.result.Version},
                                          {"Architecture", e.result.Architecture}}),
                            e.err ? e.err->message() : std::string("<nil>")));
      return {e.result, e.err};
    }
  }
  if (model_id.empty()) return {{}, Error(fmt::format("no model specified: {}", kModelNotUsable), ErrModelNotUsable())};

  ModelMetadataResult out;
  auto info = fetchHFModelInfo(model_id);
  if (!info) {
    metadataDebug(fmt::format("HF Hub metadata lookup failed for {}: {}", fmtx::quote(model_id), info.error().message()));
    out.err = info.error();
  } else {
    if (info->ParameterTotal > 0) out.meta.Size = formatParamCount(info->ParameterTotal);
    out.meta.Version = info->Sha.substr(0, std::min<size_t>(8, info->Sha.size()));
    out.meta.Architecture = info->Architectures.empty() ? info->ModelType : info->Architectures.front();
    metadataDebug(fmt::format("Model metadata for {} resolved from HF Hub: size={} version={} architecture={}",
                          fmtx::quote(model_id), fmtx::quote(out.meta.Size), fmtx::quote(out.meta.Version),
                          fmtx::quote(out.meta.Architecture)));
  }
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.entries[model_id] = {out.meta, out.err};
  return out;
}

Status ValidateModelAccessible(const std::string& model_id) {
  auto r = resolveModelMetadata(model_id);
  if (r.err && r.err->is(kModelNotUsable)) {
    return fail(wrapf(*r.err, "model {} is not usable for LLM Benchmarks ({})", fmtx::quote(model_id),
                      r.err->message()));
  }
  return {};
}

std::string formatUnitValue(double x) {
  double r = std::round(x * 10.0) / 10.0;  // std::round: halves away from zero
  if (r != std::trunc(r)) return fmt::format("{:.1f}", r);
  return fmt::format("{:.0f}", r);
}

std::string formatParamCount(int64_t n) {
  if (n < 1000000) return std::to_string(n);
  if (n < 1000000000) {
    double v = std::round(static_cast<double>(n) / 1e6 * 10.0) / 10.0;
    if (v < 1000) return formatUnitValue(v) + "M";
  }
  return formatUnitValue(static_cast<double>(n) / 1e9) + "B";
}

HubSettings defaultHubSettings() {
  HubSettings s;
  s.base_url = std::string(config::build().hf_hub_url);
  s.extra_ca_bundle = std::string(config::build().extra_ca_bundle);
  return s;
}

void setHubSettings(HubSettings settings) {
  {
    Hub& h = hub();
    std::lock_guard lock(h.mu);
    h.settings = std::move(settings);
    h.client.reset();
  }
  resetModelMetadataCache();
}

void resetModelMetadataCache() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
}

}  // namespace agent::inference
