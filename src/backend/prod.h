#pragma once
// The production controller client over HTTPS.

#include <memory>

#include "backend/backend_comm.h"

namespace agent::backend {

// Builds the client from the process-wide settings (controller URL, API key, time limit).
std::unique_ptr<BackendCommType> NewBackendCommProd();

}  // namespace agent::backend
