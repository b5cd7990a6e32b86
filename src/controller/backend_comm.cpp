#include "controller/backend_comm.h"

#include <fmt/format.h>

#include "controller/prod.h"
#include "controller/test_client.h"
#include "config/settings.h"
#include "log/log.h"
#include "ui/steps.h"

namespace agent::controller {

BackendCommType& Controller::connect() {
  const auto& s = config::settings();
  ui::ValidateStep().Add();
  log::TuiInfo("Verifying connection to Norvane servers", ui::ValidateStep());
  log::TuiDebug(fmt::format("Build date: {}", s.BuildDate), ui::ValidateStep());
  log::TuiDebug(fmt::format("Controller URL: {}", s.controllerURL), ui::ValidateStep());
  client_ = make_();
  return *client_;
}

std::unique_ptr<BackendCommType> NewControllerClient(const std::string& mode) {
  if (config::IsControllerMode(mode)) return NewBackendCommProd();
  return std::make_unique<BackendCommTest>(mode);
}

}  // namespace agent::controller
