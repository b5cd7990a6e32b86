#pragma once
// A small client of the public speed-test protocol (the one speedtest.net's
// legacy clients speak): client configuration, server list, latency, then
// timed downloads of test images and uploads of generated form bodies.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/http.h"

namespace agent::systeminfo::speedtest {

struct ClientConfig {
  std::string ip;
  double lat = 0;
  double lon = 0;
  std::string isp;
  std::string country;
  int thread_count = 4;
  std::vector<std::string> ignore_ids;
  int download_test_length_s = 10;
  int download_threads_per_url = 4;
  int upload_test_length_s = 10;
  int upload_ratio = 5;
  int upload_threads = 2;
  int upload_max_chunk_count = 50;
};

struct Server {
  std::string url;  // .../speedtest/upload.php
  double lat = 0;
  double lon = 0;
  std::string name;
  std::string country;
  std::string sponsor;
  std::string id;
  std::string host;
  double distance_km = 0;
};

// Pure parsers of the two XML documents. Missing attributes keep defaults;
// a document without a <client> element is an error.
Result<ClientConfig> parseConfig(std::string_view xml);
std::vector<Server> parseServers(std::string_view xml);
// Servers not ignored by the configuration, nearest first.
std::vector<Server> availableServers(std::vector<Server> servers, const ClientConfig& config);

struct Options {
  std::string base_url;  // "https://www.speedtest.net"
  // Caps on the durations the configuration asks for.
  std::chrono::seconds max_test_length{10};
  int max_threads = 4;
  std::chrono::milliseconds request_timeout{30000};
};

struct Measurement {
  double latency_ms = 0;
  double download_bytes_per_s = 0;
  double upload_bytes_per_s = 0;
  Server server;
};

// The whole test against the first available server. Errors:
// "failed to fetch user info: ...", "failed to fetch server list: ...",
// "no available speedtest servers", "ping test failed: ...",
// "download test failed: ...", "upload test failed: ...".
Result<Measurement> run(http::Client& client, const Options& options);

}  // namespace agent::systeminfo::speedtest
