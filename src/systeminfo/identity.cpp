#include "systeminfo/identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "log/log.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/strings.h"
#include "vendortools/vendortools.h"

namespace agent::systeminfo {
namespace {

// RFC 4122 name space for ISO OIDs: 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
constexpr std::array<unsigned char, 16> kNamespaceOID = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

constexpr auto kToolTimeout = std::chrono::seconds(60);

// One digest over the concatenated parts; `md` is EVP_sha1() or EVP_sha256().
std::string digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (std::string_view p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};  // only on allocation failure inside OpenSSL
  out.resize(len);
  return out;
}

}  // namespace

std::string uuidV5OID(std::string_view name) {
  std::string ns(reinterpret_cast<const char*>(kNamespaceOID.data()), kNamespaceOID.size());
  std::string h = digest(EVP_sha1(), {ns, name});
  std::array<unsigned char, 16> u{};
  for (size_t i = 0; i < u.size() && i < h.size(); ++i) u[i] = static_cast<unsigned char>(h[i]);
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x50);  // version 5
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", u[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// GPU UUIDs.

Result<std::vector<std::string>> parseNvidiaSmiUUIDs(std::string_view output) {
  std::vector<std::string> uuids;
  for (std::string_view line : strings::split(strings::trim(output), "\n")) {
    line = strings::trim(line);
    if (!line.empty()) uuids.emplace_back(line);
  }
  if (uuids.empty()) return fail("no GPU UUIDs found in nvidia-smi output");
  return uuids;
}

std::vector<std::string> parseAMDSmiListUUIDs(std::string_view output) {
  std::vector<std::string> uuids;
  for (std::string_view line : strings::split(strings::trim(output), "\n")) {
    if (!strings::contains(line, "UUID")) continue;
    auto parts = strings::split(line, ":");
    if (parts.size() < 2) continue;
    std::string_view v = strings::trim(parts[1]);
    if (!v.empty() && v != "N/A") uuids.emplace_back(v);
  }
  return uuids;
}

Result<std::vector<std::string>> getGpuUUIDsFromNvidiaSmi() {
  auto out = vendortools::runNvidiaSMI({"--query-gpu=uuid", "--format=csv,noheader"}, kToolTimeout,
                                       proc::Capture::Combined);
  if (!out) {
    return fail("nvidia-smi execution failed: {} - output: {}", out.error().message(),
                vendortools::failedOutput(out.error()));
  }
  return parseNvidiaSmiUUIDs(*out);
}

Result<std::vector<std::string>> getGpuUUIDsFromAMDSmi() {
  auto out = vendortools::runAMDSMIOnce({"list"}, kToolTimeout);
  if (!out) {
    return fail("amd-smi list execution failed: {} - output: {}", out.error().message(),
                vendortools::failedOutput(out.error()));
  }
  return parseAMDSmiListUUIDs(*out);
}

Result<std::vector<std::string>> getGPUUUIDs(config::GPUEnvType env) {
  switch (env) {
    case config::GPUEnvType::Nvidia: return getGpuUUIDsFromNvidiaSmi();
    case config::GPUEnvType::AMD: return getGpuUUIDsFromAMDSmi();
    default: return fail("unknown GPU environment: {}", config::to_string(env));
  }
}

// ---------------------------------------------------------------------------
// Machine id.

Result<std::string> GenerateMachineID(config::GPUEnvType env) {
  return GenerateMachineID(env, std::string(kMachineIDFile));
}

Result<std::string> GenerateMachineID(config::GPUEnvType env, const std::string& machine_id_file) {
  std::string seed;
  if (auto content = fs::read_file(machine_id_file)) {
    seed = std::string(strings::trim(*content));
  } else {
    log::Handle(Error(fmt::format("reading {} failed: {}", machine_id_file, content.error().message())),
                log::ErrorLvl, "Failed to read system machine ID", "CMDError");
    log::Error("Using fallback seed for machine ID - this is not stable across runs!");
    seed = std::string(kFallbackSeed);
  }

  if (env == config::GPUEnvType::Nvidia || env == config::GPUEnvType::AMD) {
    auto uuids = getGPUUUIDs(env);
    if (!uuids) {
      log::Handle(Error(fmt::format("collecting GPU UUID failed: {}", uuids.error().message())), log::ErrorLvl,
                  "Failed to collect GPU UUIDs for machine ID", "CMDError");
    } else {
      std::sort(uuids->begin(), uuids->end());
      seed += "-" + strings::join(*uuids, "-");
    }
  }

  if (seed.size() < 8) seed += "-padding";
  std::string id = uuidV5OID(seed);
  log::Debug(fmt::format("[systeminfo.GenerateMachineID] Generated machine ID = {}", id));
  return id;
}

// ---------------------------------------------------------------------------
// Configuration id.

namespace {

struct ConfigComponents {
  std::vector<std::string> present;
  std::vector<std::string> missing;
};

ConfigComponents collectComponents(const models::SystemInfo& info, bool log_incomplete) {
  ConfigComponents c;
  const auto& brand = info.CPU.ProcessorBrand;
  if (!brand.empty() && brand != "Unknown") c.present.push_back("cpu:" + brand);
  else c.missing.emplace_back("CPU ProcessorBrand");
  const auto& count = info.CPU.CPUCount;
  if (!count.empty() && count != "Unknown") c.present.push_back("cores:" + count);
  else c.missing.emplace_back("CPU Count");
  if (!info.RAM.TotalMemory.empty()) c.present.push_back("ram:" + info.RAM.TotalMemory);
  else c.missing.emplace_back("RAM TotalMemory");

  if (info.GPUs && !info.GPUs->empty()) {
    std::vector<std::string> gpus;
    for (size_t i = 0; i < info.GPUs->size(); ++i) {
      const auto& g = (*info.GPUs)[i];
      if (!g.GPUName.empty() && !g.TotalMemory.empty()) {
        gpus.push_back(g.GPUName + ":" + g.TotalMemory);
      } else if (log_incomplete) {
        log::Error(fmt::format("GPU[{}] has incomplete information: Name={}, Memory={}", i, g.GPUName,
                               g.TotalMemory));
      }
    }
    if (!gpus.empty()) {
      std::sort(gpus.begin(), gpus.end());
      c.present.push_back("gpus:" + strings::join(gpus, ","));
    }
  }
  return c;
}

}  // namespace

std::string configIDComponents(const models::SystemInfo& info) {
  auto c = collectComponents(info, false);
  if (c.present.empty()) c.present.emplace_back(kFallbackSeed);
  return strings::join(c.present, "|");
}

void generateConfigID(models::SystemInfo& info) {
  auto c = collectComponents(info, true);
  if (!c.missing.empty()) {
    log::Sentry(log::ErrorLvl, fmt::format("Config ID missing components: {}", strings::join(c.missing, ", ")));
  }
  if (c.present.empty()) {
    log::Error("No valid components for config ID, using fallback");
    c.present.emplace_back(kFallbackSeed);
  }
  std::string joined = strings::join(c.present, "|");
  info.ConfigID = uuidV5OID(digest(EVP_sha256(), {joined}));
  log::Debug(fmt::format("Config ID components: {}", joined));
  log::Debug(fmt::format("Config ID generated: {}", info.ConfigID));
}

}  // namespace agent::systeminfo
