// Configuration parsing, model ids and the Hub lookup against a local HTTPS
// Hub (tests/fakes/tls/server.py with its own CA) answering on demand.

#include "benchmark/inference/model_metadata.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/testing/log_capture.h"
#include "agent/testing/paths.h"
#include "agent/testing/tls.h"

namespace agent::inference {
namespace {


ResultMap M(const char* text) { return ResultMap::parse(text); }

std::string errText(const Result<std::vector<EngineInferenceConfig>>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(GetIntFromAny, Kinds) {
  struct Case {
    const char* value;  // nullptr: missing
    std::string want;   // number or error text
  } cases[] = {
      {nullptr, "value is required"},
      {"null", "value is required"},
      {"42", "42"},
      {"-3", "-3"},
      {"128.9", "128"},
      {"-2.7", "-2"},
      {"\"128\"", "must be a number, got: string"},
      {"true", "must be a number, got: bool"},
      {"{}", "must be a number, got: map[string]interface {}"},
      {"[1]", "must be a number, got: []interface {}"},
      {"18446744073709551615", "value out of range: 18446744073709551615"},
      {"1e300", "value out of range: 1e+300"},
  };
  for (const auto& c : cases) {
    ResultMap v = c.value ? ResultMap::parse(c.value) : ResultMap();
    auto r = getIntFromAny(c.value ? &v : nullptr);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.want) << (c.value ? c.value : "<missing>");
  }
}

TEST(ParseConfigs, DefaultsAndInheritance) {
  auto none = parseInferenceBenchmarkConfigs(ResultMap::object());
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->front(), (EngineInferenceConfig{"vllm", "openai/gpt-oss-120b", "", 1, 1, 8192, 8192, 0.0, 0}));

  // Top-level values without "configs"; 0 and unusable values fall back to the defaults.
  auto top = parseInferenceBenchmarkConfigs(
      M(R"({"model": "Qwen/Qwen2.5-0.5B-Instruct", "tp": 2.0, "concurrency": 0, "isl": "x", "osl": 64,
            "random_range_ratio": 0.5, "num_prompts": 7, "inference_engine": "", "model_version": 3})"));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->front(), (EngineInferenceConfig{"vllm", "Qwen/Qwen2.5-0.5B-Instruct", "", 2, 1, 8192, 64, 0.5, 7}));

  auto inherit = parseInferenceBenchmarkConfigs(
      M(R"({"model": "Qwen/Qwen2.5-0.5B-Instruct", "tp": 2, "random_range_ratio": "0.3",
            "configs": [{"concurrency": 4, "isl": 128, "osl": 128},
                        {"concurrency": 8.0, "isl": 128.9, "osl": 1, "tp": 1, "model": "a/b", "model_version": "v2",
                         "random_range_ratio": 1, "num_prompts": 5, "inference_engine": "sglang"}]})"));
  ASSERT_TRUE(inherit) << inherit.error().message();
  ASSERT_EQ(inherit->size(), 2u);
  EXPECT_EQ((*inherit)[0], (EngineInferenceConfig{"vllm", "Qwen/Qwen2.5-0.5B-Instruct", "", 2, 4, 128, 128, 0.0, 0}));
  EXPECT_EQ((*inherit)[1], (EngineInferenceConfig{"sglang", "a/b", "v2", 1, 8, 128, 1, 1.0, 5}));
}

TEST(ParseConfigs, Errors) {
  struct Case {
    const char* kwargs;
    std::string want;
  } cases[] = {
      {R"({"configs": {}})", "configs must be an array, got: map[string]interface {}"},
      {R"({"configs": "x"})", "configs must be an array, got: string"},
      {R"({"configs": null})", "configs must be an array, got: <nil>"},
      {R"({"configs": []})", "configs array cannot be empty"},
      {R"({"configs": [1]})", "config[0] must be an object, got: float64"},
      {R"({"configs": [{"concurrency": 1, "osl": 1}]})", "config[0].isl: value is required"},
      {R"({"configs": [{"concurrency": 1, "isl": "128", "osl": 1}]})", "config[0].isl: must be a number, got: string"},
      {R"({"configs": [{"concurrency": 1, "isl": 1, "osl": 1}, {"isl": 1, "osl": 1}]})",
       "config[1].concurrency: value is required"},
      {R"({"configs": [{"concurrency": 1, "isl": 1, "osl": null}]})", "config[0].osl: value is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(parseInferenceBenchmarkConfigs(M(c.kwargs))), c.want) << c.kwargs;

  // The cause stays reachable through the index and key.
  auto r = parseInferenceBenchmarkConfigs(M(R"({"configs": [{"concurrency": 1, "osl": 1}]})"));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "value is required");
}

TEST(ParseConfigs, AbsurdSizesAreRefusedQuickly) {
  ResultMap kwargs = ResultMap::object();
  ResultMap one = {{"concurrency", 1}, {"isl", 1}, {"osl", 1}};
  kwargs["configs"] = ResultMap::array();
  for (int i = 0; i < 100000; ++i) kwargs["configs"].push_back(one);
  EXPECT_EQ(errText(parseInferenceBenchmarkConfigs(kwargs)), "configs array has 100000 elements, at most 100 are accepted");
  EXPECT_TRUE(ExtractInferenceModels(kwargs).empty());

  kwargs["configs"] = ResultMap::array();
  for (size_t i = 0; i < kMaxConfigs; ++i) kwargs["configs"].push_back(one);
  auto ok = parseInferenceBenchmarkConfigs(kwargs);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kMaxConfigs);
}

TEST(ExtractModels, DistinctInOrder) {
  EXPECT_EQ(ExtractInferenceModels(M(R"({"configs": [{"concurrency": 1, "isl": 1, "osl": 1, "model": "b/m"},
                                                      {"concurrency": 1, "isl": 1, "osl": 1},
                                                      {"concurrency": 1, "isl": 1, "osl": 1, "model": "b/m"}],
                                          "model": "a/m"})")),
            (std::vector<std::string>{"b/m", "a/m"}));
  EXPECT_EQ(ExtractInferenceModels(ResultMap::object()), std::vector<std::string>{"openai/gpt-oss-120b"});
  EXPECT_TRUE(ExtractInferenceModels(M(R"({"configs": [{"isl": 1}]})")).empty());
}

TEST(ModelIDs, OnlyPlainHubIDs) {
  for (const char* ok : {"openai/gpt-oss-120b", "gpt2", "Qwen/Qwen2.5-0.5B-Instruct", "a_b/c.d-e", "a..b/c"})
    EXPECT_TRUE(isHubModelID(ok)) << ok;
  for (const char* bad : {"", "a/b/c", "/a", "a/", "a//b", "..", "../x", "a/..", "./a", "a?b=1", "a#b", "a%2fb",
                          "a b", "a/b c", "a\nb", "a/\xc3\xa9", "a\\b", "--trust-remote-code", "-x/model",
                          "org/-model"})
    EXPECT_FALSE(isHubModelID(bad)) << bad;
  EXPECT_FALSE(isHubModelID(std::string(257, 'a')));
  EXPECT_TRUE(isHubModelID(std::string(256, 'a')));
}

TEST(FormatParamCount, Examples) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},           {999999, "999999"},       {1000000, "1M"},           {1050000, "1.1M"},
      {494032768, "494M"}, {999940000, "999.9M"},    {999950000, "1B"},        {1346471936, "1.3B"},
      {8030261248, "8B"}, {120412337472, "120.4B"}, {110106428, "110.1M"},     {1250000000000, "1250B"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatParamCount(c.n), c.want) << c.n;
  EXPECT_EQ(formatUnitValue(0.05), "0.1");
  EXPECT_EQ(formatUnitValue(2.0), "2");
}

// ---- the Hub ----

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tls_ = new testing::TlsWorkspace("inference_hub_test"); }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }
  void TearDown() override { setHubSettings(defaultHubSettings()); }

  testing::LogCapture logs;

  // A Hub answering `routes`; the client trusts the workspace's CA.
  testing::PyServer Hub(const nlohmann::json& routes) {
    auto srv = tls_->serve(routes);
    HubSettings s;
    s.base_url = "https://localhost:" + std::to_string(srv.port());
    s.extra_ca_bundle = tls_->chain().path("root");
    setHubSettings(s);
    return srv;
  }
  static size_t Requests(const testing::PyServer& s) {
    nlohmann::json rec = s.record();
    return rec.is_object() ? rec["requests"].size() : 0;
  }

  static inline testing::TlsWorkspace* tls_ = nullptr;
};

nlohmann::json ModelRoute(const std::string& path, int status, const nlohmann::json& body) {
  return {{"method", "GET"}, {"path", path}, {"status", status}, {"json", body}};
}

TEST_F(HubTest, RealDescriptionResolvesOnceAndIsCached) {
  nlohmann::json bert = nlohmann::json::parse(testing::readFixture("formats/huggingface/api_models_google-bert_bert-base-uncased.json"));
  auto srv = Hub(nlohmann::json::array({ModelRoute("/api/models/google-bert/bert-base-uncased", 200, bert)}));
  ScopedEnv token("HF_TOKEN", "hf_test_token_123");

  auto r = resolveModelMetadata("google-bert/bert-base-uncased");
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.meta.Size, "110.1M");
  EXPECT_EQ(r.meta.Version, bert["sha"].get<std::string>().substr(0, 8));
  EXPECT_EQ(r.meta.Architecture, "BertForMaskedLM");
  auto again = resolveModelMetadata("google-bert/bert-base-uncased");
  EXPECT_EQ(again.meta.Size, "110.1M");
  EXPECT_TRUE(logs.hasMessage("DEBUG", "Model metadata for \"google-bert/bert-base-uncased\" resolved from cache: "
                                       "{Size:110.1M Version:" + r.meta.Version + " Architecture:BertForMaskedLM} (err: <nil>)"));
  EXPECT_TRUE(ValidateModelAccessible("google-bert/bert-base-uncased"));

  nlohmann::json rec = srv.record();
  ASSERT_EQ(rec["requests"].size(), 1u);
  bool bearer = false;
  for (const auto& h : rec["requests"][0]["headers"])
    if (h[0] == "Authorization" && h[1] == "Bearer hf_test_token_123") bearer = true;
  EXPECT_TRUE(bearer);
}

TEST_F(HubTest, ShortShaAndArchitectureFallback) {
  auto srv = Hub(nlohmann::json::array({
      ModelRoute("/api/models/a/short", 200, {{"sha", "0123456789abcdef"}, {"config", {{"model_type", "qwen2"}}}}),
      ModelRoute("/api/models/a/emptyarch", 200,
                 {{"sha", "abc"}, {"config", {{"architectures", nlohmann::json::array()}, {"model_type", "llama"}}},
                  {"safetensors", {{"total", 494032768}}}}),
  }));
  ScopedEnv token("HF_TOKEN", nullptr);
  auto a = resolveModelMetadata("a/short");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.meta.Size, "");
  EXPECT_EQ(a.meta.Version, "01234567");
  EXPECT_EQ(a.meta.Architecture, "qwen2");
  auto b = resolveModelMetadata("a/emptyarch");
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.meta.Size, "494M");
  EXPECT_EQ(b.meta.Version, "abc");
  EXPECT_EQ(b.meta.Architecture, "llama");
  // No token: no Authorization header at all.
  nlohmann::json rec = srv.record();  // kept: the loop must not run over a member of a temporary
  ASSERT_EQ(rec["requests"].size(), 2u);
  for (const auto& req : rec["requests"])
    for (const auto& h : req["headers"]) EXPECT_NE(h[0], "Authorization");
}

TEST_F(HubTest, RefusalsAreNotUsableWithoutRetry) {
  auto srv = Hub(nlohmann::json::array({ModelRoute("/api/models/org/missing", 404, {{"error", "Repository not found"}}),
                              ModelRoute("/api/models/org/gated", 401, {{"error", "unauthorized"}}),
                              ModelRoute("/api/models/org/forbidden", 403, {{"error", "forbidden"}})}));
  {
    ScopedEnv token("HF_TOKEN", nullptr);
    auto r = resolveModelMetadata("org/missing");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->is(kModelNotUsable));
    EXPECT_EQ(r.err->message(),
              "model \"org/missing\" not found on HuggingFace Hub, or set the HF_TOKEN environment variable if this "
              "is a private/gated model: model not usable for LLM Benchmarks");
    EXPECT_EQ(Requests(srv), 1u);
    auto st = ValidateModelAccessible("org/missing");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "model \"org/missing\" is not usable for LLM Benchmarks (" + r.err->message() + ")");
    EXPECT_TRUE(st.error().is(kModelNotUsable));
    EXPECT_EQ(Requests(srv), 1u);  // the failure was cached
  }
  ScopedEnv token("HF_TOKEN", "hf_x");
  for (const char* id : {"org/gated", "org/forbidden"}) {
    auto r = fetchHFModelInfo(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kModelNotUsable));
    EXPECT_NE(r.error().message().find("or the configured HF_TOKEN does not have access to it"), std::string::npos);
  }
  EXPECT_EQ(Requests(srv), 3u);
}

TEST_F(HubTest, OutagesAreRetriedAndLeaveTheModelUsable) {
  auto srv = Hub(nlohmann::json::array({
      {{"method", "GET"}, {"path", "/api/models/org/down"}, {"status", 500}, {"body", "  upstream broke \n"}},
      {{"method", "GET"}, {"path", "/api/models/org/notjson"}, {"body", "<html>hi</html>"}},
      {{"method", "GET"}, {"path", "/api/models/org/badtype"}, {"json", {{"sha", 7}}}},
      {{"method", "GET"}, {"path", "/api/models/org/huge"}, {"behaviour", "endless"}},
  }));
  auto down = fetchHFModelInfo("org/down");
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().is(kModelNotUsable));
  EXPECT_EQ(down.error().message(),
            "HF Hub API returned status 500 Internal Server Error for model \"org/down\": upstream broke");
  EXPECT_EQ(Requests(srv), 3u);
  EXPECT_TRUE(logs.hasMessage("DEBUG", "HF Hub metadata lookup for \"org/down\" failed (attempt 3/3): HF Hub API "
                                       "returned status 500 Internal Server Error"));
  EXPECT_TRUE(ValidateModelAccessible("org/down"));
  EXPECT_EQ(Requests(srv), 6u);  // first resolution of the id: three more attempts
  EXPECT_TRUE(ValidateModelAccessible("org/down"));
  EXPECT_EQ(Requests(srv), 6u);  // then cached

  auto notjson = fetchHFModelInfoOnce("org/notjson");
  ASSERT_FALSE(notjson);
  EXPECT_TRUE(notjson.error().message().starts_with("failed to decode HF Hub API response for model \"org/notjson\": "))
      << notjson.error().message();
  auto badtype = fetchHFModelInfoOnce("org/badtype");
  ASSERT_FALSE(badtype);
  EXPECT_NE(badtype.error().message().find("hfModelInfo.sha of type string"), std::string::npos)
      << badtype.error().message();

  HubSettings s = defaultHubSettings();
  s.base_url = "https://localhost:" + std::to_string(srv.port());
  s.extra_ca_bundle = tls_->chain().path("root");
  s.max_body = 1 << 20;
  setHubSettings(s);
  auto huge = fetchHFModelInfoOnce("org/huge");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().starts_with("failed to reach HF Hub API: ")) << huge.error().message();
  EXPECT_FALSE(huge.error().is(kModelNotUsable));
}

TEST_F(HubTest, IdsThatAreNotPlainNeverReachTheHub) {
  auto srv = Hub(nlohmann::json::array({{{"method", "*"}, {"path", "*"}, {"json", {{"sha", "leak"}}}}}));
  for (const char* id : {"org/m?expand=secret", "org/m#x", "org/%2e%2e", "../whoami-v2", "org/m x", "a/b/c"}) {
    auto st = ValidateModelAccessible(id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().is(kModelNotUsable)) << id;
  }
  auto empty = resolveModelMetadata("");
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->message(), "no model specified: model not usable for LLM Benchmarks");
  EXPECT_EQ(Requests(srv), 0u);
}

TEST_F(HubTest, UnreachableHubIsNotAVerdict) {
  HubSettings s = defaultHubSettings();
  s.base_url = "https://127.0.0.1:9";  // discard port: nothing listens
  setHubSettings(s);
  auto r = fetchHFModelInfo("org/any");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to reach HF Hub API: ")) << r.error().message();
  EXPECT_TRUE(ValidateModelAccessible("org/any"));
}

}  // namespace
}  // namespace agent::inference
