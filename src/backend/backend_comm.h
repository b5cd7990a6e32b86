#pragma once
// The controller client interface and the process-wide slot holding the one in use.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/agent.h"
#include "models/controller.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::backend {

// A controller-side failure: the HTTP status, the envelope's meta and the raw
// body. The error's text is the controller's message. Found through any
// number of wraps with err.find<BackendError>().
struct BackendError : ErrorDetail {
  int StatusCode = 0;
  Json Meta;
  std::string RawBody;
};

struct TaskIds {
  int64_t TaskID = 0;
  int64_t JobID = 0;
};

class BackendCommType {
 public:
  virtual ~BackendCommType() = default;
  virtual Status CheckTaskCanBeCreated(const std::string& machine_id) = 0;
  virtual Status CreateAnonymousJob(const std::string& benchmark_id) = 0;
  virtual Result<TaskIds> CreateTask(const std::string& machine_id) = 0;
  virtual std::vector<models::NextActionResponse> GetActionHistory() = 0;
  virtual Result<models::Job> GetJob() = 0;
  virtual Result<Json> GetJobResults(int64_t job_id) = 0;
  virtual Result<models::NextActionResponse> GetNextAction() = 0;
  virtual Result<Json> GetTaskDetails(int64_t task_id) = 0;
  virtual Result<Json> GetTaskResults(int64_t task_id) = 0;
  virtual void RegisterAgent(models::Agent& agent) = 0;
  virtual Status SubmitActionResult(int64_t task_id, const models::ActionResult& result) = 0;
  virtual void UpdateStatus(const std::string& state, const std::string& description) = 0;
  virtual Status UploadResults(const Json& value) = 0;
  virtual void ValidateAPIKey() = 0;
  // True for the scripted test client.
  virtual bool IsTestClient() const { return false; }
};

// The process-wide slot (empty until CreateBackendComm runs). Main flow only.
std::unique_ptr<BackendCommType>& ControllerClient();

// Fills ControllerClient: the production client for "prod" and "test_api",
// the scripted test client for any other mode.
void CreateBackendComm();

}  // namespace agent::backend
