#pragma once
// The controller client interface, and the controller of one run that hands
// the client to the steps that talk to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/agent.h"
#include "models/controller.h"
#include "util/error.h"
#include "util/json.h"

namespace agent::controller {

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

// The controller as the steps of one run see it: set-up's job check and the
// action loop are handed the same one. Its client is made when a step first
// connects (the job check with an API key, the loop for an anonymous job
// without one) and every later step talks through that client. Main flow only.
class Controller {
 public:
  // Makes the client of this build for the current settings.
  using MakeClient = std::function<std::unique_ptr<BackendCommType>()>;
  explicit Controller(MakeClient make) : make_(std::move(make)) {}

  // Shows the connection under the validate step and makes a new client in
  // place of any before it.
  BackendCommType& connect();
  // The client made or put in last; nullptr before either.
  BackendCommType* client() const { return client_.get(); }
  // Puts a client made elsewhere in place (a scripted controller).
  void use(std::unique_ptr<BackendCommType> client) { client_ = std::move(client); }

 private:
  MakeClient make_;
  std::unique_ptr<BackendCommType> client_;
};

// The client of this build for a mode: the production client for the
// controller modes ("prod", "test_api"), the scripted test controller for any
// other mode.
std::unique_ptr<BackendCommType> NewControllerClient(const std::string& mode);

}  // namespace agent::controller
