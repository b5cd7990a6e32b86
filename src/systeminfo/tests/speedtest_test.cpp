// The speed-test client: its parsers on the captured documents, and a whole
// run against a loopback stand-in of the service.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "systeminfo/host_collectors.h"
#include "systeminfo/speedtest.h"
#include "systeminfo/tests/test_support.h"
#include "util/process.h"

namespace agent::systeminfo {
namespace {

TEST(SpeedTestParsers, CapturedConfigurationAndServers) {
  auto c = speedtest::parseConfig(testing::readFixture("formats/speedtest/speedtest-config_response_TW.xml.txt"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->ip, "211.72.129.103");
  EXPECT_EQ(c->country, "TW");
  EXPECT_EQ(c->isp, "Chunghwa Telecom");
  EXPECT_DOUBLE_EQ(c->lat, 25.0504);
  EXPECT_EQ(c->thread_count, 4);
  EXPECT_TRUE(c->ignore_ids.empty());
  EXPECT_EQ(c->download_test_length_s, 10);
  EXPECT_EQ(c->download_threads_per_url, 4);
  EXPECT_EQ(c->upload_ratio, 5);
  EXPECT_EQ(c->upload_threads, 2);
  EXPECT_EQ(c->upload_max_chunk_count, 50);

  auto servers = speedtest::parseServers(testing::readFixture("formats/speedtest/server_list_elements_real_examples.txt"));
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[1].name, "G\xc3\xb6teborg");
  EXPECT_EQ(servers[1].host, "speedtest.gbg.telenor.se:8080");
  EXPECT_EQ(servers[2].host, "");  // the Zhengzhou element has no host

  // Nearest first from Taipei; an ignored id is dropped.
  auto near = speedtest::availableServers(servers, *c);
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[0].id, "36646");
  c->ignore_ids = {"36646"};
  EXPECT_EQ(speedtest::availableServers(servers, *c).front().id, "4600");  // Vadso is nearer to Taipei than Gothenburg

  EXPECT_FALSE(speedtest::parseConfig("<settings></settings>").has_value());
  EXPECT_TRUE(speedtest::parseServers("<server url=\"unterminated").empty());
  EXPECT_EQ(speedtest::parseServers("<server url=\"http://a/b?x=1&amp;y=2\" id='7'/>").front().url, "http://a/b?x=1&y=2");
}

class FakeService {
 public:
  FakeService() {
    proc::Options o;
    o.argv = {"/usr/bin/python3", testing::sourcePath("src/systeminfo/tests/fake_speedtest.py"),
              testing::fixture("formats/speedtest/speedtest-config_response_TW.xml.txt"),
              testing::fixture("formats/speedtest/server_list_elements_real_examples.txt")};
    o.timeout = std::chrono::minutes(5);
    o.on_line = [this](proc::Stream s, std::string_view line) {
      if (s != proc::Stream::Out) return;
      std::lock_guard lock(mu_);
      if (port_.empty()) port_ = std::string(line);
      cv_.notify_all();
    };
    auto c = proc::Child::start(std::move(o));
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_ = std::move(*c);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !port_.empty(); });
  }
  std::string url() {
    std::lock_guard lock(mu_);
    return "http://127.0.0.1:" + port_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string port_;
  std::unique_ptr<proc::Child> child_;
};

TEST(SpeedTest, WholeRunAgainstALoopbackService) {
  FakeService service;
  http::Client client;
  speedtest::Options o;
  o.base_url = service.url();
  o.max_test_length = std::chrono::seconds(1);
  auto m = speedtest::run(client, o);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->server.name, "Loopback");
  EXPECT_GT(m->latency_ms, 0);
  EXPECT_GT(m->download_bytes_per_s, 0);
  EXPECT_GT(m->upload_bytes_per_s, 0);

  // Through the collector: whole megabits per second as decimal texts.
  testing::LogCapture logs;
  models::NetworkInfo net;
  InventoryOptions io;
  io.speedtest_url = service.url();
  (void)collectNetworkInfo(net, io);
  EXPECT_NE(net.DownloadSpeedMbps, "-1");
  EXPECT_NE(net.UploadSpeedMbps, "-1");
  EXPECT_TRUE(RE2::FullMatch(net.DownloadSpeedMbps, R"(\d+)")) << net.DownloadSpeedMbps;
}

TEST(SpeedTest, ServiceAnsweringRubbishFailsWithTheStepThatBroke) {
  FakeService service;
  http::Client client;
  speedtest::Options o;
  o.base_url = service.url() + "/nothing-here";  // every document 404s
  auto m = speedtest::run(client, o);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(strings::starts_with(m.error().message(), "failed to fetch user info: unexpected status 404"))
      << m.error().message();
}

}  // namespace
}  // namespace agent::systeminfo
