#include "backend/backend_comm.h"

#include <fmt/format.h>

#include "backend/prod.h"
#include "backend/test_client.h"
#include "config/settings.h"
#include "log/log.h"
#include "ui/steps.h"

namespace agent::backend {

std::unique_ptr<BackendCommType>& ControllerClient() {
  static std::unique_ptr<BackendCommType> slot;
  return slot;
}

void CreateBackendComm() {
  const auto& s = config::settings();
  ui::ValidateStep().Add();
  log::TuiInfo("Verifying connection to Norvane servers", ui::ValidateStep());
  log::TuiDebug(fmt::format("Build date: {}", s.BuildDate), ui::ValidateStep());
  log::TuiDebug(fmt::format("Controller URL: {}", s.controllerURL), ui::ValidateStep());
  if (config::IsControllerMode(s.Mode)) {
    ControllerClient() = NewBackendCommProd();
  } else {
    ControllerClient() = std::make_unique<BackendCommTest>(s.Mode);
  }
}

}  // namespace agent::backend
