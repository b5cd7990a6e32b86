#pragma once
// The production controller client over HTTPS.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/backend_comm.h"
#include "controller/transport.h"

namespace agent::controller {

// The object store that receives uploaded reports.
inline constexpr std::string_view kObjectStoreHost = "s3.amazonaws.com";

// Builds the client from the process-wide settings (controller URL, API key, time limit).
std::unique_ptr<BackendCommType> NewBackendCommProd();

// Accepts a result-upload address only when it is https, carries no user
// credentials and names exactly `expected_host` (host, and ":port" unless the
// port is 443 or left out).
Status checkUploadURL(const std::string& url, std::string_view expected_host);

// The endpoint for a controller URL: a trailing "/api/quellix" is removed.
std::string endpointFromControllerURL(const std::string& controller_url);

class BackendCommProd : public BackendCommType {
 public:
  // `state` carries the HTTP client, API key, endpoint and time limit.
  explicit BackendCommProd(ClientState state) : state_(std::move(state)) {}

  Status CheckTaskCanBeCreated(const std::string& machine_id) override;
  Status CreateAnonymousJob(const std::string& benchmark_id) override;
  Result<TaskIds> CreateTask(const std::string& machine_id) override;
  std::vector<models::NextActionResponse> GetActionHistory() override;
  Result<models::Job> GetJob() override;
  Result<Json> GetJobResults(int64_t job_id) override;
  Result<models::NextActionResponse> GetNextAction() override;
  Result<Json> GetTaskDetails(int64_t task_id) override;
  Result<Json> GetTaskResults(int64_t task_id) override;
  void RegisterAgent(models::Agent& agent) override;
  Status SubmitActionResult(int64_t task_id, const models::ActionResult& result) override;
  void UpdateStatus(const std::string& state, const std::string& description) override;
  Status UploadResults(const Json& value) override;
  void ValidateAPIKey() override;

  const std::string& APIKey() const { return state_.APIKey; }
  const std::string& Endpoint() const { return state_.Endpoint; }
  int64_t TaskID() const { return task_id_; }
  const std::string& ResultS3Path() const { return result_s3_path_; }
  // For tests: the sender used by UploadResults (default: a plain client) and
  // the host it accepts (default: the object store's).
  void SetUploadSender(Sender s, std::string expected_host = std::string(kObjectStoreHost)) {
    upload_send_ = std::move(s);
    upload_host_ = std::move(expected_host);
  }

 private:
  Result<Json> getObject(const std::string& path, const char* request_text, const char* decode_text);

  ClientState state_;
  std::string result_s3_path_;
  int64_t task_id_ = 0;
  std::vector<models::NextActionResponse> history_;
  Sender upload_send_;
  std::string upload_host_ = std::string(kObjectStoreHost);
};

}  // namespace agent::controller
