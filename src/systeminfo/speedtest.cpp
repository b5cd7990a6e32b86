#include "systeminfo/speedtest.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "util/strings.h"

namespace agent::systeminfo::speedtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string decodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, ch] : kEntities) {
      if (s.substr(i, name.size()) == name) {
        out += ch;
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Every element named `tag` with its attributes, in document order.
std::vector<Attributes> elements(std::string_view xml, std::string_view tag) {
  std::vector<Attributes> out;
  std::string open = "<" + std::string(tag);
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    size_t p = pos + open.size();
    pos = p;
    if (p >= xml.size() || !(xml[p] == ' ' || xml[p] == '\t' || xml[p] == '\n' || xml[p] == '\r' || xml[p] == '/' || xml[p] == '>')) continue;
    Attributes attrs;
    while (p < xml.size()) {
      while (p < xml.size() && std::isspace(static_cast<unsigned char>(xml[p]))) ++p;
      if (p >= xml.size() || xml[p] == '/' || xml[p] == '>') break;
      size_t name_start = p;
      while (p < xml.size() && xml[p] != '=' && !std::isspace(static_cast<unsigned char>(xml[p])) && xml[p] != '>' && xml[p] != '/') ++p;
      std::string name(xml.substr(name_start, p - name_start));
      while (p < xml.size() && std::isspace(static_cast<unsigned char>(xml[p]))) ++p;
      if (p >= xml.size() || xml[p] != '=') {
        if (name.empty()) ++p;  // stray character: step over it
        continue;
      }
      ++p;
      while (p < xml.size() && std::isspace(static_cast<unsigned char>(xml[p]))) ++p;
      if (p >= xml.size() || (xml[p] != '"' && xml[p] != '\'')) break;
      char q = xml[p++];
      size_t end = xml.find(q, p);
      if (end == std::string_view::npos) break;
      attrs.emplace_back(std::move(name), decodeEntities(xml.substr(p, end - p)));
      p = end + 1;
    }
    out.push_back(std::move(attrs));
  }
  return out;
}

std::string attr(const Attributes& a, std::string_view name) {
  for (const auto& [k, v] : a) {
    if (k == name) return v;
  }
  return {};
}

double toDouble(const std::string& s, double fallback) {
  if (s.empty()) return fallback;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() || !std::isfinite(v) ? fallback : v;
}

int toInt(const std::string& s, int fallback, int lo, int hi) {
  if (s.empty()) return fallback;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str()) return fallback;
  return static_cast<int>(std::clamp<long>(v, lo, hi));
}

double distanceKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRadius = 6371.0;
  constexpr double kRad = M_PI / 180.0;
  double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
  double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
             std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return kRadius * 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

std::string baseOf(const std::string& url) {
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(0, slash);
}

Result<std::string> get(http::Client& client, const std::string& url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  auto resp = client.perform(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return fail("unexpected status {} from {}", resp->status, url);
  return std::move(resp->body);
}

int64_t epochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs `work(i)` for i in [0, n) on up to `threads` workers until done or the deadline.
template <typename F>
void parallel(size_t n, int threads, F&& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  int count = std::max(1, std::min<int>(threads, static_cast<int>(n)));
  for (int t = 0; t < count; ++t) {
    pool.emplace_back([&]() {
      for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
    });
  }
  for (auto& th : pool) th.join();
}

}  // namespace

Result<ClientConfig> parseConfig(std::string_view xml) {
  auto clients = elements(xml, "client");
  if (clients.empty()) return fail("no client element in the configuration");
  ClientConfig c;
  const auto& cl = clients.front();
  c.ip = attr(cl, "ip");
  c.lat = toDouble(attr(cl, "lat"), 0);
  c.lon = toDouble(attr(cl, "lon"), 0);
  c.isp = attr(cl, "isp");
  c.country = attr(cl, "country");
  if (auto sc = elements(xml, "server-config"); !sc.empty()) {
    c.thread_count = toInt(attr(sc.front(), "threadcount"), c.thread_count, 1, 64);
    const std::string ids = attr(sc.front(), "ignoreids");
    for (auto id : strings::split(ids, ",")) {
      id = strings::trim(id);
      if (!id.empty()) c.ignore_ids.emplace_back(id);
    }
  }
  if (auto dl = elements(xml, "download"); !dl.empty()) {
    c.download_test_length_s = toInt(attr(dl.front(), "testlength"), c.download_test_length_s, 1, 600);
    c.download_threads_per_url = toInt(attr(dl.front(), "threadsperurl"), c.download_threads_per_url, 1, 64);
  }
  if (auto ul = elements(xml, "upload"); !ul.empty()) {
    c.upload_test_length_s = toInt(attr(ul.front(), "testlength"), c.upload_test_length_s, 1, 600);
    c.upload_ratio = toInt(attr(ul.front(), "ratio"), c.upload_ratio, 1, 7);
    c.upload_threads = toInt(attr(ul.front(), "threads"), c.upload_threads, 1, 64);
    c.upload_max_chunk_count = toInt(attr(ul.front(), "maxchunkcount"), c.upload_max_chunk_count, 1, 1000);
  }
  return c;
}

std::vector<Server> parseServers(std::string_view xml) {
  std::vector<Server> out;
  for (const auto& a : elements(xml, "server")) {
    Server s;
    s.url = attr(a, "url");
    if (s.url.empty()) continue;
    s.lat = toDouble(attr(a, "lat"), 0);
    s.lon = toDouble(attr(a, "lon"), 0);
    s.name = attr(a, "name");
    s.country = attr(a, "country");
    s.sponsor = attr(a, "sponsor");
    s.id = attr(a, "id");
    s.host = attr(a, "host");
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Server> availableServers(std::vector<Server> servers, const ClientConfig& config) {
  std::vector<Server> out;
  for (auto& s : servers) {
    if (std::find(config.ignore_ids.begin(), config.ignore_ids.end(), s.id) != config.ignore_ids.end()) continue;
    if (!strings::starts_with(s.url, "http://") && !strings::starts_with(s.url, "https://")) continue;
    s.distance_km = distanceKm(config.lat, config.lon, s.lat, s.lon);
    out.push_back(std::move(s));
  }
  // Nearest first; equal distances keep the list's order.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&out](size_t a, size_t b) {
    return std::tie(out[a].distance_km, a) < std::tie(out[b].distance_km, b);
  });
  std::vector<Server> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<Measurement> run(http::Client& client, const Options& options) {
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto config_xml = get(client, base + "/speedtest-config.php", options.request_timeout);
  if (!config_xml) return fail("failed to fetch user info: {}", config_xml.error().message());
  auto config = parseConfig(*config_xml);
  if (!config) return fail("failed to fetch user info: {}", config.error().message());

  auto servers_xml = get(client, base + "/speedtest-servers-static.php", options.request_timeout);
  if (!servers_xml) return fail("failed to fetch server list: {}", servers_xml.error().message());
  auto servers = availableServers(parseServers(*servers_xml), *config);
  if (servers.empty()) return fail("no available speedtest servers");

  Measurement m;
  m.server = servers.front();
  const std::string server_base = baseOf(m.server.url);

  // Latency: three probes; half the mean round trip, as the reference client reports it.
  {
    double total_s = 0;
    int good = 0;
    std::string last_error = "no answer";
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      auto body = get(client, fmt::format("{}/latency.txt?x={}.{}", server_base, epochMillis(), i), options.request_timeout);
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      if (body && strings::starts_with(*body, "test=test")) {
        total_s += s;
        ++good;
      } else {
        last_error = body ? "unexpected latency answer" : body.error().message();
      }
    }
    if (good == 0) return fail("ping test failed: {}", last_error);
    m.latency_ms = total_s / good / 2 * 1000;
  }

  const int threads = std::max(1, std::min(options.max_threads, config->thread_count * 2));

  // Download: the test images, each fetched threadsperurl times, until the time is up.
  {
    auto length = std::min<std::chrono::seconds>(std::chrono::seconds(config->download_test_length_s), options.max_test_length);
    static constexpr int kSizes[] = {350, 500, 750, 1000, 1500, 2000, 2500, 3000, 3500, 4000};
    std::vector<std::string> urls;
    for (int size : kSizes) {
      for (int r = 0; r < config->download_threads_per_url; ++r) {
        urls.push_back(fmt::format("{}/random{}x{}.jpg?x={}.{}", server_base, size, size, epochMillis(), r));
      }
    }
    std::atomic<uint64_t> bytes{0};
    std::mutex mu;
    std::string first_error;
    auto start = Clock::now();
    auto deadline = start + length;
    parallel(urls.size(), threads, [&](size_t i) {
      if (Clock::now() >= deadline) return;
      http::Request req;
      req.url = urls[i];
      req.timeout = options.request_timeout;
      req.on_data = [&](std::string_view chunk) {
        bytes.fetch_add(chunk.size());
        return Clock::now() < deadline;
      };
      auto r = client.perform(req);
      if ((!r || r->status != 200) && Clock::now() < deadline) {
        std::lock_guard lock(mu);
        if (first_error.empty()) first_error = r ? fmt::format("status {}", r->status) : r.error().message();
      }
    });
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes.load() == 0 || elapsed <= 0) {
      return fail("download test failed: {}", first_error.empty() ? "no data received" : first_error);
    }
    m.download_bytes_per_s = static_cast<double>(bytes.load()) / elapsed;
  }

  // Upload: form bodies of growing sizes, posted to the server's upload address.
  {
    auto length = std::min<std::chrono::seconds>(std::chrono::seconds(config->upload_test_length_s), options.max_test_length);
    static constexpr size_t kSizes[] = {32768, 65536, 131072, 262144, 524288, 1048576, 7340032};
    std::vector<size_t> bodies;
    size_t first = static_cast<size_t>(std::max(0, config->upload_ratio - 1));
    size_t kinds = std::size(kSizes) - std::min(first, std::size(kSizes) - 1);
    size_t repeat = (static_cast<size_t>(config->upload_max_chunk_count) + kinds - 1) / kinds;
    for (size_t k = std::min(first, std::size(kSizes) - 1); k < std::size(kSizes); ++k) {
      for (size_t r = 0; r < repeat; ++r) bodies.push_back(kSizes[k]);
    }
    static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::atomic<uint64_t> bytes{0};
    std::mutex mu;
    std::string first_error;
    auto start = Clock::now();
    auto deadline = start + length;
    parallel(bodies.size(), std::min(threads, config->upload_threads), [&](size_t i) {
      auto now = Clock::now();
      if (now >= deadline) return;
      std::string body = "content1=";
      body.reserve(bodies[i]);
      while (body.size() < bodies[i]) body.append(kChars.substr(0, std::min(kChars.size(), bodies[i] - body.size())));
      http::Request req;
      req.method = "POST";
      req.url = m.server.url;
      req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      req.body = std::move(body);
      req.timeout = std::max(std::chrono::milliseconds(1000),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      auto r = client.perform(req);
      if (r && r->status == 200) {
        bytes.fetch_add(bodies[i]);
      } else if (Clock::now() < deadline) {
        std::lock_guard lock(mu);
        if (first_error.empty()) first_error = r ? fmt::format("status {}", r->status) : r.error().message();
      }
    });
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes.load() == 0 || elapsed <= 0) {
      return fail("upload test failed: {}", first_error.empty() ? "no data sent" : first_error);
    }
    m.upload_bytes_per_s = static_cast<double>(bytes.load()) / elapsed;
  }
  return m;
}

}  // namespace agent::systeminfo::speedtest
