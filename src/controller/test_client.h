#pragma once
// The scripted test controller: serves a fixed action script chosen by the run
// mode, invents a job and a task, and prints what a real controller would have
// received instead of sending it.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "controller/backend_comm.h"

namespace agent::controller {

// Mode name -> script entries, in order.
const std::map<std::string, std::vector<std::string>>& TestModes();
bool IsTestMode(const std::string& mode);

// Members removed from printed results at any depth.
const std::set<std::string>& MonitoringKeys();
Json stripMonitoringKeys(const Json& v);

// Cleaned value of an environment variable: cut at the first '#', trimmed.
std::string envVal(const char* name);

class BackendCommTest : public BackendCommType {
 public:
  explicit BackendCommTest(std::string mode);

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
  bool IsTestClient() const override { return true; }

  ResultMap getDefaultKeywordArgs(const std::string& benchmark_id, const std::string& action) const;
  ResultMap buildInferenceBenchmarkArgsFromEnv() const;

 private:
  void note(const char* text) const;

  int64_t task_id_ = 0;
  std::string result_s3_path_;
  std::vector<models::NextActionResponse> history_;
  std::vector<std::string> actions_;
  size_t current_index_ = 0;
  std::string test_mode_;
};

}  // namespace agent::controller
