/*
 * Builds one inventory record by running the collectors in turn and keeping whatever they deliver.
 * The hardware dump fills Host, the collector for the given GPU environment supplies the GPU list,
 * and the host collectors then write into the same record. A collector's error is logged and the
 * run carries on, so the caller gets a partial record instead of an error. Order matters: the RAM
 * collector takes the memory part of Host, and the configuration id is generated once the
 * collectors have run.
 */
#include "systeminfo/systeminfo.h"

#include <fmt/format.h>

#include "log/log.h"
#include "systeminfo/amd.h"
#include "systeminfo/host_collectors.h"
#include "systeminfo/identity.h"
#include "systeminfo/nvidia.h"
#include "ui/steps.h"
#include "util/format.h"
#include "util/strings.h"

namespace agent::systeminfo {

Result<std::vector<models::GPUInfo>> CollectNvidiaGPUInfo() { return getGPUInfos(); }

// Picks the collector by env alone; nothing is probed here. The step message is logged before the
// check, so it also appears for an environment that ends in the error.
Result<std::vector<models::GPUInfo>> CollectGPUInfo(config::GPUEnvType env) {
  log::TuiInfo("Collecting GPU Info", ui::InventoryStep());
  switch (env) {
    case config::GPUEnvType::Nvidia: return getGPUInfos();
    case config::GPUEnvType::AMD: return getAMDGPUInfos();
    default: return fail("unknown GPU environment: {}", config::to_string(env));
  }
}

std::vector<std::string> GPUModelNames(config::GPUEnvType env) {
  auto gpus = CollectGPUInfo(env);
  if (!gpus) {
    // A failure and a machine without GPUs both give an empty list; the log entry tells them
    // apart.
    log::Error(fmt::format("Failed to get GPU models for QX score: {}", gpus.error().message()));
    return {};
  }
  std::vector<std::string> names;
  for (const auto& g : *gpus) names.push_back(g.GPUName);
  return names;
}

models::SystemInfo CollectSystemInfo(config::GPUEnvType env, const std::string& machine_id) {
  return CollectSystemInfo(env, machine_id, InventoryOptions{});
}

models::SystemInfo CollectSystemInfo(config::GPUEnvType env, const std::string& machine_id,
                                     const InventoryOptions& options) {
  ui::StepHandle& step = ui::InventoryStep();
  models::SystemInfo info;
  info.MachineUUID = machine_id;

  // The hardware dump: one failed part discards all of it.
  if (auto host = collectHostInfo(DumpOptions{options.root, options.pci_ids_path})) {
    info.Host = std::move(*host);
  } else {
    // Host keeps its default value from here on, and the RAM collector below still receives its
    // Memory.
    log::Handle(host.error(), log::ErrorLvl, "Failed to collect host information", "CMDError");
  }

  // GPUs.
  if (env == config::GPUEnvType::Nvidia || env == config::GPUEnvType::AMD) {
    auto gpus = CollectGPUInfo(env);
    if (!gpus) {
      log::HandleWithSeparateMessages(gpus.error(), log::ErrorLvl,
                                      "Unable to gather complete GPU information. Proceeding with partial data collection.",
                                      "GPU collection failed: " + gpus.error().message(), "CMDError");
      // nullopt marks a failed collection, while the branch for other environments stores an empty
      // list.
      info.GPUs = std::nullopt;
    } else {
      // The count and the debug texts are taken before the list is moved into info.
      info.GPUCount = static_cast<int64_t>(gpus->size());
      std::vector<std::string> texts;
      for (const auto& g : *gpus) texts.push_back(models::describe(g));
      info.GPUs = std::move(*gpus);
      log::Debug(fmt::format("Data collected: GPU details = {}", fmtx::list(texts)));
    }
    // Set after a failed collection too, since the vendor follows from env and not from the tool's
    // answer.
    info.GPUVendor = config::to_string(env);
  } else {
    info.GPUCount = 0;
    info.GPUs = std::vector<models::GPUInfo>{};
    info.GPUVendor = "unknown";
    log::TuiInfo("No GPU found in inventory", step);
  }

  // Host collectors, each reported on failure and remembered.
  std::vector<std::string> failed;
  // Turns one collector's status into a log entry and a line for the final summary; success does
  // nothing. The tracker text is the prefix plus the error message, or the message alone when the
  // prefix is empty. entry is a format string read at run time, so it needs one {} for the
  // message: "RAM collection: {}" with the error "x" adds "RAM collection: x".
  auto report = [&](const Status& s, const std::string& console, const std::string& tracker_prefix,
                    const std::string& entry) {
    if (s) return;
    std::string tracker = tracker_prefix.empty() ? s.error().message() : tracker_prefix + s.error().message();
    log::HandleWithSeparateMessages(s.error(), log::ErrorLvl, console, tracker, "CMDError");
    failed.push_back(fmt::format(fmt::runtime(entry), s.error().message()));
  };
  report(collectCPUInfo(info.CPU, options),
         "Unable to gather complete CPU information. Proceeding with partial data collection.",
         "Function collectCPUInfo failed: ", "CPU collection: {}");
  report(collectRAMInfo(info.RAM, info.Host.Memory),
         "Unable to gather complete RAM information. Proceeding with partial data collection.",
         "Function collectRAMInfo failed: ", "RAM collection: {}");
  report(collectDiskInfo(info, options),
         "Unable to gather complete disk information. Proceeding with partial data collection.",
         "Function collectDiskInfo failed: ", "disk collection: {}");
  std::string geo = options.geolocation_url.empty() ? std::string(config::build().geolocation_url) : options.geolocation_url;
  report(collectLocationInfo(info, geo),
         "Unable to gather complete location information. Proceeding with partial data collection.",
         "Function collectLocationInfo failed: ", "location collection: {}");
  report(collectNetworkInfo(info.Network, options), "Unable to gather complete network information.", "",
         "network collection: {}");
  generateConfigID(info);

  log::TuiInfo("Inventory completed", step);
  if (!failed.empty()) {
    log::Debug(fmt::format("System information collection completed with partial data. Failed collections: {}",
                           strings::join(failed, ", ")));
  } else {
    log::Info("Collected complete system information");
  }
  return info;
}

}  // namespace agent::systeminfo
