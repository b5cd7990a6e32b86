// The client's own logic: stream decoding, path translation, the Podman
// command line, socket selection, and its answers to broken engines (a
// scripted socket stands in for the engine where a real one cannot misbehave).

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/testing/paths.h"
#include "agent/testing/run_labels.h"
#include "scripted_socket.h"
#include "containers/containers.h"
#include "containers/streams.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/strings.h"

#include <fmt/format.h>

namespace agent::containers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using agent::testing::ScriptedSocket;

std::string frame(int stream, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

struct Demuxed {
  std::string out, err;
  Status end;
};

// Feeds the stream in pieces of `piece` bytes.
Demuxed demux(const std::string& stream, size_t piece) {
  Demuxed d;
  LogDemuxer m(d.out, d.err);
  for (size_t i = 0; i < stream.size(); i += piece) m.feed(std::string_view(stream).substr(i, piece));
  d.end = m.finish();
  return d;
}

TEST(LogDemuxer, SplitsStreamsWhateverThePieceSize) {
  const std::string big(70000, 'x');  // longer than one 16-bit length
  struct Case {
    const char* name;
    std::string stream;
    std::string out, err;
    bool complete;
  } cases[] = {
      {"both streams", frame(1, "out1\n") + frame(2, "err1\n") + frame(1, "out2"), "out1\nout2", "err1\n", true},
      {"other stream ids ignored", frame(0, "stdin?") + frame(3, "sys") + frame(2, "e"), "", "e", true},
      {"empty payloads", frame(1, "") + frame(2, "") + frame(1, "a"), "a", "", true},
      {"large frame", frame(2, big) + frame(1, "z"), "z", big, true},
      {"ends inside a header", frame(1, "done") + std::string("\x01\0\0\0", 4), "done", "", true},
      {"ends inside a payload", frame(1, "ok") + frame(2, "truncated").substr(0, 12), "ok", "trun", false},
      {"empty stream", "", "", "", true},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{4096}, c.stream.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      Demuxed d = demux(c.stream, piece);
      EXPECT_EQ(d.out, c.out);
      EXPECT_EQ(d.err, c.err);
      EXPECT_EQ(d.end.has_value(), c.complete);
      if (!c.complete) {
        EXPECT_EQ(d.end.error().message(), "failed to read log content: unexpected EOF");
      }
    }
  }
}

TEST(LogFileDecoder, PodmanLogFilesWhateverThePieceSize) {
  const std::string ts = "2026-12-16T15:44:45.778400474+00:00 ";
  const std::string piece8k(8192, 'p');
  struct Case {
    const char* name;
    std::string file;
    std::string out, err;
    const char* error;  // empty: decoded
  } cases[] = {
      {"both streams, pieces of long lines joined",
       ts + "stdout F one\n" + ts + "stderr P " + piece8k + "\n" + ts + "stdout F two\n" + ts + "stderr F end\n",
       "one\ntwo\n", piece8k + "end\n", ""},
      {"empty lines, spaces and other flags kept", ts + "stdout F \n" + ts + "stdout F\n" + ts + "stderr F  a  b \n" +
           ts + "stdout P:x half\n" + ts + "stdout F:x  rest\n",
       "\n\nhalf rest\n", " a  b \n", ""},
      {"a last record still being written is left out", ts + "stdout F done\n" + ts + "stdout F not y", "done\n", "",
       ""},
      {"empty file", "", "", "", ""},
      {"Docker's JSON lines", R"({"log":"x\n","stream":"stdout","time":"2026-12-16T15:44:45Z"})" "\n", "", "",
       "log file record without a time stamp"},
      {"unknown stream", ts + "stdout F ok\n" + ts + "stdin F x\n", "ok\n", "", "log file record of an unknown stream"},
      {"no tag", ts + "stdout \n", "", "", "log file record without a tag"},
      {"bad time", "2026-13-16T15:44:45Z stdout F x\n", "", "", "log file record without a time stamp"},
      {"record too long", ts + "stdout F " + std::string(LogFileDecoder::kMaxRecord, 'z') + "\n", "", "",
       "log file record longer than"},
      {"unended record too long", ts + "stdout F " + std::string(LogFileDecoder::kMaxRecord, 'z'), "", "",
       "log file record longer than"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.file.size() + 1}) {
      if (piece == 1 && c.file.size() > 100000) continue;
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      std::string out, err;
      LogFileDecoder d(out, err);
      Status st;
      for (size_t i = 0; i < c.file.size() && st; i += piece) st = d.feed(std::string_view(c.file).substr(i, piece));
      if (*c.error == '\0') {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
      } else {
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().message(), StartsWith(c.error));
        EXPECT_EQ(out, c.out);
      }
    }
  }
}

TEST(LogTimes, RFC3339SecondsAndRefusals) {
  const int64_t base = 1797362776;  // 2026-12-15T19:26:16Z
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2026-12-15T19:26:16Z", base},
      {"2026-12-15T19:26:16.924428367Z", base},            // fractions are dropped, not rounded
      {"2026-12-15T19:26:16.924428367+00:00", base},
      {"2026-12-15T21:26:16+02:00", base},
      {"2026-12-15T18:56:16.5-00:30", base},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800},                // a leap day
      {"2026-12-15 19:26:16Z", std::nullopt},
      {"2026-12-15T19:26:16", std::nullopt},               // no zone
      {"2026-13-15T19:26:16Z", std::nullopt},
      {"2026-12-15T19:26:16.Z", std::nullopt},
      {"2026-12-15T19:26:16Zjunk", std::nullopt},
      {"2026-12-15T19:26:16+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339Seconds(c.text), c.want) << c.text;
}

// An engine's log as a list of entries; answers as the engine does, from a
// "since" on (entries at exactly that instant left out, as Podman does, or
// kept, as Docker does), with the entry times at the engine's resolution.
struct SimLog {
  struct Entry {
    unsigned char stream;
    int64_t nanos;  // since the epoch
    std::string text;
  };
  std::vector<Entry> entries;
  bool nano_stamps = false;
  bool since_inclusive = false;

  std::string stamp(int64_t nanos) const {
    time_t secs = static_cast<time_t>(nanos / 1000000000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    if (!nano_stamps) return std::string(buf) + "Z";
    return fmt::format("{}.{:09d}Z", buf, nanos % 1000000000);
  }
  std::vector<std::pair<unsigned char, std::string>> frames(const std::string& since) const {
    std::vector<std::pair<unsigned char, std::string>> f;
    for (const auto& e : entries) {
      if (!since.empty()) {
        int64_t s = std::stoll(since) * 1000000000;
        if (e.nanos < s || (e.nanos == s && !since_inclusive)) continue;
      }
      f.emplace_back(e.stream, stamp(e.nanos) + " " + e.text);
    }
    return f;
  }
};

// Read after read of a growing log, only what is new comes out, whatever the
// resolution of the engine's time stamps and however many entries share one
// second, before and after a read.
TEST(NewLogEntries, EveryEntryOnceAcrossReads) {
  for (bool nano : {false, true}) {
    for (bool inclusive : {false, true}) {
      SCOPED_TRACE(fmt::format("nano {} inclusive {}", nano, inclusive));
      SimLog log{.nano_stamps = nano, .since_inclusive = inclusive};
      NewLogEntries cursor;
      std::string got_out, got_err, want_out, want_err;
      int64_t t = int64_t{1797362776} * 1000000000;
      int n = 0;
      // Bursts of entries, several per second, reads between them.
      for (int round = 0; round < 40; ++round) {
        const size_t before = log.entries.size();
        int burst = round % 5;
        for (int i = 0; i < burst; ++i) {
          unsigned char stream = (n % 3 == 0) ? 2 : 1;
          std::string text = fmt::format("entry {}\n", n++);
          log.entries.push_back({stream, t, text});
          (stream == 1 ? want_out : want_err) += text;
          t += (round % 4 == 0) ? 0 : 150000000;  // the same instant, or 0.15 s on
        }
        if (round % 7 == 3) t += 2000000000;  // a quiet spell
        cursor.begin();
        std::string since = cursor.since();
        for (const auto& [stream, payload] : log.frames(since)) ASSERT_TRUE(cursor.frame(stream, payload, got_out, got_err));
        cursor.commit();
        ASSERT_EQ(got_out, want_out) << "round " << round;
        ASSERT_EQ(got_err, want_err) << "round " << round;
        EXPECT_EQ(since.empty(), before == 0) << "round " << round;
      }
    }
  }
  // A payload without a time stamp cannot be placed.
  NewLogEntries c;
  std::string o, e;
  c.begin();
  EXPECT_FALSE(c.frame(1, "plain text\n", o, e));
}

struct Decoded {
  std::vector<PullRecord> records;
  Status end;
};

Decoded decode(const std::string& stream, size_t piece) {
  Decoded d;
  PullStreamDecoder dec;
  for (size_t i = 0; i < stream.size(); i += piece) {
    auto s = dec.feed(std::string_view(stream).substr(i, piece), [&](const PullRecord& r) -> Status {
      d.records.push_back(r);
      return {};
    });
    if (!s) {
      d.end = s;
      return d;
    }
  }
  d.end = dec.finish();
  return d;
}

TEST(PullStreamDecoder, DecodesRecordsAcrossPieces) {
  const std::string stream =
      "{\"status\":\"Pulling fs layer\",\"progressDetail\":{},\"id\":\"a1\"}\n"
      "{\"status\":\"Pull complete\",\"id\":\"a1\"}\r\n  "
      "{\"status\":\"quote \\\" and brace } in text\",\"id\":null}"
      "{\"error\":\"denied\",\"errorDetail\":{\"message\":\"denied\"}}\n";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    Decoded d = decode(stream, piece);
    ASSERT_TRUE(d.end) << d.end.error().message();
    ASSERT_EQ(d.records.size(), 4u);
    EXPECT_EQ(d.records[0].status, "Pulling fs layer");
    EXPECT_EQ(d.records[1].id, "a1");
    EXPECT_EQ(d.records[1].status, "Pull complete");
    EXPECT_EQ(d.records[2].status, "quote \" and brace } in text");
    EXPECT_EQ(d.records[2].id, "");
    EXPECT_EQ(d.records[3].error, "denied");
  }
}

TEST(PullStreamDecoder, BrokenStreamsAreErrors) {
  struct Case {
    const char* name;
    std::string stream;
    size_t good_records;
  } cases[] = {
      {"garbage", "<html>bad gateway</html>", 0},
      {"broken record after a good one", "{\"status\":\"a\"}\n{\"status\":\"b\",}", 1},
      {"status of the wrong type", "{\"status\":7}", 0},
      {"an array", "[1,2]", 0},
      {"a bare number", "{\"status\":\"a\"} 42", 1},
      {"ends inside a record", "{\"status\":\"a\"}{\"status\":\"Pull comp", 1},
      {"mismatched brackets", "{\"status\":\"a\"]", 0},
      {"record over the size limit", "{\"status\":\"" + std::string(PullStreamDecoder::kMaxRecord + 10, 'a') + "\"}", 0},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{5000}}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      Decoded d = decode(c.stream, piece);
      EXPECT_FALSE(d.end);
      EXPECT_EQ(d.records.size(), c.good_records);
    }
  }
}

TEST(PathTranslation, LongestPrefixWinsAndOnlyWholeComponentsMatch) {
  const std::vector<mountPathMapping> m = {
      {"/data", "/srv/data"},
      {"/data/models", "/mnt/models"},
      {"/work", "/home/u/work"},
      {"/work", "/elsewhere"},  // same length as the first /work: the earlier one wins
  };
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/data", "/srv/data"},
      {"/data/x/y", "/srv/data/x/y"},
      {"/data/models/llama", "/mnt/models/llama"},
      {"/data/models", "/mnt/models"},
      {"/data/modelsx/a", "/srv/data/modelsx/a"},  // sub-directory name only begins the same
      {"/database/a", "/database/a"},              // same letters as /data, not under it
      {"/work/a", "/home/u/work/a"},
      {"/data//models/./b/../c", "/mnt/models/c"},  // cleaned before matching
      {"/other/x/", "/other/x"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translatePathFromContainerToHost(c.in, m), c.want) << c.in;
  }
  EXPECT_EQ(translatePathFromContainerToHost("/data/x", {}), "/data/x");
}

TEST(PathTranslation, BindSpecifications) {
  const std::vector<mountPathMapping> m = {{"/data", "/srv/data"}, {"/data/x", "/mnt/x"}};
  struct Case {
    std::string bind;
    std::vector<mountPathMapping> mappings;
    std::string want;
  } cases[] = {
      {"/data/x/cache:/root/.cache", m, "/mnt/x/cache:/root/.cache"},
      {"/data/a:/a:ro", m, "/srv/data/a:/a:ro"},
      {"/data/a:/a:ro:extra", m, "/srv/data/a:/a:ro:extra"},  // split into at most three parts
      {"/datax:/a", m, "/datax:/a"},
      {"hf-cache:/root/.cache", m, "hf-cache:/root/.cache"},  // named volume
      {"./rel:/a", m, "./rel:/a"},
      {"/data/a", m, "/data/a"},  // one part only
      {"/data/a:/a", {}, "/data/a:/a"},
      {"/other:/o", m, "/other:/o"},
  };
  for (const auto& c : cases) EXPECT_EQ(translateBindVolumeForHost(c.bind, c.mappings), c.want) << c.bind;
}

// Decodes URL-safe base64 with padding.
std::string base64urlDecode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return "<not base64url: " + std::string(in) + ">";
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

TEST(RegistryLogins, PullsFromALoggedInRegistryCarryItsCredentials) {
  rememberRegistryLogin("registry.example:5000", "$oauthtoken", "key+/with?odd=chars");
  rememberRegistryLogin("docker.io", "hub-user", "hub-pass");
  struct Case {
    const char* image;
    const char* registry;  // nullptr: no credentials
    const char* user;
    const char* password;
  } cases[] = {
      {"registry.example:5000/nim/model:latest", "registry.example:5000", "$oauthtoken", "key+/with?odd=chars"},
      {"registry.example:5000/a/b@sha256:0123", "registry.example:5000", "$oauthtoken", "key+/with?odd=chars"},
      // Another port is another registry.
      {"registry.example/nim/model:latest", nullptr, nullptr, nullptr},
      {"other.example/x:1", nullptr, nullptr, nullptr},
      // No registry named: Docker Hub.
      {"vllm/vllm-openai:latest", "docker.io", "hub-user", "hub-pass"},
      {"ubuntu", "docker.io", "hub-user", "hub-pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    std::string header = registryAuthFor(c.image);
    if (c.registry == nullptr) {
      EXPECT_EQ(header, "");
      continue;
    }
    EXPECT_EQ(header.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos)
        << header;
    EXPECT_EQ(header.size() % 4, 0u);
    auto decoded = json::parse(base64urlDecode(header));
    ASSERT_TRUE(decoded) << header;
    EXPECT_EQ((*decoded)["username"], c.user);
    EXPECT_EQ((*decoded)["password"], c.password);
    EXPECT_EQ((*decoded)["serveraddress"], c.registry);
  }
}

// The labels every start carries: this process's pid and start time, and where that pid means something.
std::vector<std::string> labelsOfThisRun() {
  return {"--label", "ai.quellix.agent.run=" + agent::testing::runLabelOf(::getpid()), "--label",
          "ai.quellix.agent.host=" + agent::testing::hostLabelOfThisProcess()};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PodmanCommandLine, ArgumentOrderAndSecretsOffTheCommandLine) {
  ContainerOptions o;
  o.Image = "registry/img:1";
  o.Cmd = {"serve", "--port", "8000"};
  o.Name = "vllm-1";
  o.Privileged = true;
  o.Network = "nim-network";
  o.Ports = {"9001:8000", "bad", "1:2:3"};
  o.Volumes = {"/data:/data:ro", "cache:/c"};
  o.Env = {{"HF_TOKEN", "hf_secret"}, {"A", "x=y z"}};
  o.UseGPU = true;
  o.GPUVendor = config::GPUEnvType::Nvidia;
  o.GroupAdd = {"video"};
  o.Entrypoint = {"/bin/sh", "-c"};
  o.IpcMode = "host";
  PodmanRun run = buildPodmanRunArgs(o);
  const std::vector<std::string> want = concat({
      {"run", "--detach", "--name", "vllm-1"}, labelsOfThisRun(),
      {"--privileged", "--network", "nim-network", "--ipc", "host",
      "-p", "9001:8000", "-p", "bad", "-p", "1:2:3", "-v", "/data:/data:ro", "-v", "cache:/c",
      "-e", "A", "-e", "HF_TOKEN", "--device", "nvidia.com/gpu=all", "--group-add", "video",
      "--entrypoint", "/bin/sh", "registry/img:1", "-c", "serve", "--port", "8000"}});
  EXPECT_EQ(run.args, want);
  EXPECT_THAT(run.env, ::testing::UnorderedElementsAre(std::pair<std::string, std::string>("HF_TOKEN", "hf_secret"),
                                                     std::pair<std::string, std::string>("A", "x=y z")));

  // With an env file, the values travel in it and not in podman's environment.
  PodmanRun filed = buildPodmanRunArgs(o, "/run/x/env");
  EXPECT_EQ(std::count(filed.args.begin(), filed.args.end(), "-e"), 0);
  auto at = std::find(filed.args.begin(), filed.args.end(), "--env-file");
  ASSERT_NE(at, filed.args.end());
  ASSERT_NE(at + 1, filed.args.end());
  EXPECT_EQ(*(at + 1), "/run/x/env");
  EXPECT_TRUE(filed.env.empty());

  ContainerOptions amd;
  amd.Image = "img";
  amd.UseGPU = true;
  amd.GPUVendor = config::GPUEnvType::AMD;
  amd.GroupAdd = {"video", "render"};
  EXPECT_EQ(buildPodmanRunArgs(amd).args,
            concat({{"run", "--detach"}, labelsOfThisRun(),
                    {"--device", "/dev/kfd", "--device", "/dev/dri", "--group-add", "video", "--group-add", "render",
                     "img"}}));

  ContainerOptions nogpu;
  nogpu.Image = "img";
  nogpu.GroupAdd = {"44"};  // groups apply whatever UseGPU says
  EXPECT_EQ(buildPodmanRunArgs(nogpu).args, concat({{"run", "--detach"}, labelsOfThisRun(), {"--group-add", "44", "img"}}));
}

// Each start route asks for the GPUs in its own words, from one translation.
TEST(GPUDevices, OneTranslationForEveryRoute) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    bool use_gpu;
    config::GPUEnvType vendor;
    V podman, docker;
  } cases[] = {
      {"nvidia", true, config::GPUEnvType::Nvidia, {"--device", "nvidia.com/gpu=all"}, {"--gpus", "all"}},
      {"amd", true, config::GPUEnvType::AMD, {"--device", "/dev/kfd", "--device", "/dev/dri"},
       {"--device", "/dev/kfd", "--device", "/dev/dri"}},
      {"no vendor means nvidia", true, config::GPUEnvType::NoGPU, {"--device", "nvidia.com/gpu=all"},
       {"--gpus", "all"}},
      {"no gpu asked", false, config::GPUEnvType::Nvidia, {}, {}},
      {"no gpu asked, amd", false, config::GPUEnvType::AMD, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerOptions o;
    o.UseGPU = c.use_gpu;
    o.GPUVendor = c.vendor;
    GPUDevices d = gpuDevices(o);
    EXPECT_EQ(gpuDeviceArgs(d, "podman"), c.podman);
    EXPECT_EQ(gpuDeviceArgs(d, "docker"), c.docker);
    // The podman command line carries the same devices.
    o.Image = "img";
    EXPECT_EQ(buildPodmanRunArgs(o).args, concat({{"run", "--detach"}, labelsOfThisRun(), c.podman, {"img"}}));
  }
}

TEST(RootDockerCommandLine, SecretsTravelInTheEnvironmentOnly) {
  ContainerOptions o;
  o.Name = "llama3-ft-run";
  o.Image = "reg/nvidia/nemo:1";
  o.UseGPU = true;
  o.GPUVendor = config::GPUEnvType::Nvidia;
  o.AutoRemove = true;
  o.Volumes = {"/stage:/stage"};
  o.Env = {{"HF_TOKEN", "hf_secret"}, {"STAGE_PATH", "/stage"}, {"A", "1"}};
  o.ShmSize = int64_t(8) << 30;
  o.WorkingDir = "/stage/scripts";
  o.Cmd = {"python3", "recipe.py", "-m", "8b"};
  proc::Options run = RootDocker::RunCommand(o, {"HF_TOKEN", "ABSENT"}, std::chrono::minutes(5));
  const std::vector<std::string> want = concat({
      {"sudo", "-n", "--preserve-env=HF_TOKEN", "docker", "run", "--name", "llama3-ft-run"}, labelsOfThisRun(),
      {"--gpus", "all", "--rm",
      "-v", "/stage:/stage", "-e", "HF_TOKEN", "-e", "A=1", "-e", "STAGE_PATH=/stage", "--shm-size=8gb",
      "--workdir", "/stage/scripts", "reg/nvidia/nemo:1", "python3", "recipe.py", "-m", "8b"}});
  EXPECT_EQ(run.argv, want);
  EXPECT_EQ(run.env, (std::vector<std::pair<std::string, std::string>>{{"HF_TOKEN", "hf_secret"}}));
  EXPECT_EQ(run.timeout, std::chrono::minutes(5));
  for (const auto& a : run.argv) EXPECT_THAT(a, Not(HasSubstr("hf_secret")));

  // Without secrets sudo keeps nothing; a size that is no whole GB goes in bytes.
  ContainerOptions plain;
  plain.Name = "x";
  plain.Image = "img";
  plain.ShmSize = 1000;
  EXPECT_EQ(RootDocker::RunCommand(plain, {}, std::chrono::seconds(1)).argv,
            concat({{"sudo", "-n", "docker", "run", "--name", "x"}, labelsOfThisRun(), {"--shm-size=1000", "img"}}));
  EXPECT_TRUE(RootDocker::RunCommand(plain, {"HF_TOKEN"}, std::chrono::seconds(1)).env.empty());
}

TEST(RootDockerCommandLine, AForegroundRunNeedsAName) {
  ContainerOptions o;
  o.Image = "img";
  auto r = RootDocker::Run(o, {}, std::chrono::seconds(1), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a container run as root needs a name");
}

// The process's engine at an address that cannot be used: every operation
// says why, none crashes, hangs or sends anything anywhere.
TEST(ProcessEngine, AnUnusableAddressFailsEveryOperationClearly) {
  ::setenv("DOCKER_HOST", "ftp://engine.invalid", 1);
  ContainerAPI& api = engine();
  ::unsetenv("DOCKER_HOST");
  EXPECT_EQ(&engine(), &api) << "one handle per process";
  EXPECT_EQ(api.host(), "ftp://engine.invalid");
  const std::string why = "failed to connect to container daemon: unable to parse docker host";
  auto text = [](const auto& r) { return r ? std::string("<ok>") : r.error().message(); };
  EXPECT_THAT(text(api.Ping(std::chrono::seconds(1))), HasSubstr(why));
  EXPECT_THAT(text(api.PullImage("img")), HasSubstr(why));
  EXPECT_THAT(text(api.StartContainer({.Image = "img"})), HasSubstr("error creating container: " + why));
  EXPECT_THAT(text(api.RunOnce({.Image = "img"}, std::chrono::seconds(5))), HasSubstr(why));
  EXPECT_THAT(text(api.IsContainerRunning("c")), HasSubstr(why));
  EXPECT_THAT(text(api.GetContainerExitCode("c")), HasSubstr(why));
  EXPECT_THAT(text(api.GetContainerLogs("c")), HasSubstr("failed to get container logs: " + why));
  EXPECT_THAT(text(api.KillContainer("c")), HasSubstr(why));
  EXPECT_THAT(text(api.EnsureNetwork("n")), HasSubstr(why));
  api.RemoveContainers({"c"});
}

TEST(SocketSelection, DockerHostIsTakenAsGiven) {
  struct Case {
    const char* host;
    const char* kind;
  } cases[] = {
      {"unix:///run/podman/podman.sock", "podman"},
      {"unix:///var/run/docker.sock", "docker"},
      {"tcp://10.0.0.1:2375", "docker"},
      {"ssh://mypodmanhost", "podman"},  // any occurrence of the word counts
      {"unix:///nonexistent/x.sock", "docker"},  // never tested
  };
  for (const auto& c : cases) {
    SocketEnv env{.docker_host = c.host, .euid = 1000};
    SocketChoice got = selectContainerSocket(env);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.engine_kind, c.kind) << c.host;
  }
}

TEST(SocketSelection, PodmanSocketPath) {
  EXPECT_EQ(getPodmanSocket({.euid = 0}), "unix:///run/podman/podman.sock");
  EXPECT_EQ(getPodmanSocket({.xdg_runtime_dir = "/tmp/xdg", .euid = 0}), "unix:///run/podman/podman.sock");
  EXPECT_EQ(getPodmanSocket({.xdg_runtime_dir = "/tmp/xdg", .euid = 1000}), "unix:///tmp/xdg/podman/podman.sock");
  EXPECT_EQ(getPodmanSocket({.euid = 1234}), "unix:///run/user/1234/podman/podman.sock");
}

std::string ping_answer() { return ScriptedSocket::http(200, "OK", "API-Version: 1.41\r\n"); }

TEST(SocketSelection, AnsweringPodmanSocketPreferredSilentOrMissingOneSkipped) {
  auto dir = fs::TempDir::create("ctr-sel-");
  ASSERT_TRUE(dir);
  const std::string xdg = dir->path();
  ASSERT_EQ(::mkdir((xdg + "/podman").c_str(), 0700), 0);
  const SocketEnv env{.xdg_runtime_dir = xdg, .euid = 4321, .ping_limit = std::chrono::milliseconds(300)};

  // Missing socket: Docker's, untested result.
  EXPECT_EQ(selectContainerSocket(env).host, "unix:///var/run/docker.sock");
  EXPECT_EQ(selectContainerSocket(env).engine_kind, "docker");
  {
    ScriptedSocket live(xdg + "/podman/podman.sock", [](const std::string&) { return ScriptedSocket::Reply{ping_answer()}; });
    SocketChoice got = selectContainerSocket(env);
    EXPECT_EQ(got.host, "unix://" + xdg + "/podman/podman.sock");
    EXPECT_EQ(got.engine_kind, "podman");
    ASSERT_FALSE(live.requests().empty());
    EXPECT_THAT(live.requests().front(), StartsWith("GET /_ping HTTP/1.1"));
  }
  {
    ScriptedSocket silent(xdg + "/podman/podman.sock", [](const std::string&) { return ScriptedSocket::Reply{.silent = true}; });
    auto t0 = std::chrono::steady_clock::now();
    SocketChoice got = selectContainerSocket(env);
    EXPECT_EQ(got.host, "unix:///var/run/docker.sock");
    // The ping limit, not a hang (generous bound: the machine is shared).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  }
  {
    ScriptedSocket failing(xdg + "/podman/podman.sock", [](const std::string&) { return ScriptedSocket::Reply{ScriptedSocket::http(500, "{\"message\":\"down\"}")}; });
    EXPECT_EQ(selectContainerSocket(env).host, "unix:///var/run/docker.sock");
  }
}

TEST(ClientCreation, HostForms) {
  EXPECT_TRUE(ContainerAPI::Create("unix:///run/x.sock", "docker"));
  EXPECT_TRUE(ContainerAPI::Create("tcp://127.0.0.1:2375", "docker"));
  for (const char* bad : {"", "/run/x.sock", "unix://relative.sock", "ftp://h", "tcp://", "tcp://a/b"}) {
    auto api = ContainerAPI::Create(bad, "docker");
    ASSERT_FALSE(api) << bad;
    EXPECT_THAT(api.error().message(), HasSubstr("unable to parse docker host")) << bad;
  }
}

// ---- Broken engines ------------------------------------------------------------

struct BrokenEngine : ::testing::Test {
  void SetUp() override {
    auto d = fs::TempDir::create("ctr-broken-");
    ASSERT_TRUE(d);
    dir = std::move(*d);
  }
  std::unique_ptr<ContainerAPI> api(const std::string& url, EngineOptions o = {}) {
    if (!o.progress) o.progress = [this](std::string_view t) { progress += t; };
    auto a = ContainerAPI::Create(url, "docker", std::move(o));
    EXPECT_TRUE(a);
    return a ? std::move(*a) : nullptr;
  }
  std::string sock() const { return dir.path() + "/engine.sock"; }
  fs::TempDir dir;
  std::string progress;
};

// The look for containers of ended runs that every client makes after its ping.
constexpr std::string_view kLeftoverQuery =
    "GET /v1.41/containers/json?all=1&filters=%7B%22label%22%3A%5B%22ai.quellix.agent.run%22%5D%7D HTTP";

// Answers the ping with an API version, the look for leftovers with none, and
// everything else with `reply`.
ScriptedSocket::Script engine(std::function<ScriptedSocket::Reply(const std::string&)> reply) {
  return [reply](const std::string& req) {
    if (req.starts_with("GET /_ping")) return ScriptedSocket::Reply{ping_answer()};
    if (req.starts_with(kLeftoverQuery)) return ScriptedSocket::Reply{ScriptedSocket::http(200, "[]")};
    return reply(req);
  };
}

TEST_F(BrokenEngine, EveryOperationFailsClearlyWithoutHanging) {
  struct Case {
    const char* name;
    std::function<ScriptedSocket::Reply(const std::string&)> script;  // null: no socket at all
    const char* want;
  } cases[] = {
      {"missing socket", nullptr, "connect"},
      {"closes at once", [](const std::string&) { return ScriptedSocket::Reply{""}; }, "GET"},
      {"answers garbage", [](const std::string&) { return ScriptedSocket::Reply{"\x01\x02garbage\r\n\r\n"}; }, ""},
      {"garbage JSON", engine([](const std::string&) { return ScriptedSocket::Reply{ScriptedSocket::http(200, "{not json")}; }), ""},
      {"error status", engine([](const std::string&) { return ScriptedSocket::Reply{ScriptedSocket::http(500, "{\"message\":\"boom\"}")}; }), "Error response from daemon: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedSocket> s;
    if (c.script) s = std::make_unique<ScriptedSocket>(sock(), c.script);
    auto a = api("unix://" + sock());
    ASSERT_TRUE(a);
    auto running = a->IsContainerRunning("c1");
    ASSERT_FALSE(running);
    EXPECT_THAT(running.error().message(), HasSubstr(c.want));
    auto code = a->GetContainerExitCode("c1");
    EXPECT_FALSE(code);
    auto logs = a->GetContainerLogs("c1");
    ASSERT_FALSE(logs);
    EXPECT_THAT(logs.error().message(), StartsWith("failed to"));
    auto started = a->StartContainer({.Image = "img"});
    EXPECT_FALSE(started);
    EXPECT_FALSE(a->PullImage("img"));
    EXPECT_FALSE(a->pullImageWithStallDetection("img", std::chrono::seconds(30)));
    a->RemoveContainers({"c1", "c2"});  // silent whatever happens
  }
}

TEST_F(BrokenEngine, VersionNegotiation) {
  struct Case {
    const char* ping_header;
    const char* version_body;
    const char* want_prefix;
  } cases[] = {
      {"API-Version: 1.41\r\n", nullptr, "GET /v1.41/containers/c/json"},
      {"API-Version: 1.99\r\n", nullptr, "GET /v1.52/containers/c/json"},  // our maximum
      {"API-Version: 1.99\r\n", "{\"ApiVersion\":\"1.99\",\"MinAPIVersion\":\"1.44\"}", "GET /v1.52/containers/c/json"},
      {"API-Version: 1.47\r\n", nullptr, "GET /v1.47/containers/c/json"},  // Docker 27
      {"API-Version: 1.9\r\n", nullptr, "GET /v1.9/containers/c/json"},     // numeric, not textual, order
      {"", "{\"ApiVersion\":\"1.40\"}", "GET /v1.40/containers/c/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ping_header);
    std::string header = c.ping_header;
    std::string version = c.version_body ? c.version_body : "";
    ScriptedSocket s(sock(), [&](const std::string& req) {
      if (req.starts_with("GET /_ping")) return ScriptedSocket::Reply{ScriptedSocket::http(200, "OK", header)};
      if (req.starts_with("GET /version")) return ScriptedSocket::Reply{ScriptedSocket::http(200, version)};
      return ScriptedSocket::Reply{ScriptedSocket::http(200, "{\"State\":{\"Running\":true,\"ExitCode\":0}}")};
    });
    auto a = api(s.url());
    auto r = a->IsContainerRunning("c");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_THAT(s.requests().back(), StartsWith(c.want_prefix));
  }
  // An engine that names no version at all.
  ScriptedSocket s(sock(), [&](const std::string& req) {
    if (req.starts_with("GET /_ping")) return ScriptedSocket::Reply{ScriptedSocket::http(200, "OK")};
    return ScriptedSocket::Reply{ScriptedSocket::http(404, "not found")};
  });
  auto r = api(s.url())->IsContainerRunning("c");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("did not say which API version"));
}

TEST_F(BrokenEngine, InspectionOfExitingProcessesIsAskedAgain) {
  // Podman's answer while a container's processes end, then the state once they have.
  std::atomic<int> answered{0};
  {
    ScriptedSocket s(sock(), engine([&](const std::string&) {
      if (answered++ < 2) {
        return ScriptedSocket::Reply{ScriptedSocket::http(500, "{\"cause\":\"no such process\",\"message\":"
                                                               "\"read /proc/9258/cgroup: no such process\"}")};
      }
      return ScriptedSocket::Reply{ScriptedSocket::http(200, "{\"State\":{\"Running\":false,\"ExitCode\":3}}")};
    }));
    auto code = api(s.url())->GetContainerExitCode("c");
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_TRUE(code->Exited);
    EXPECT_EQ(code->Code, 3);
    EXPECT_EQ(answered.load(), 3);
  }

  // Other errors are not retried.
  answered = 0;
  ScriptedSocket other(sock(), engine([&](const std::string&) {
    ++answered;
    return ScriptedSocket::Reply{ScriptedSocket::http(404, "{\"message\":\"no such container\"}")};
  }));
  EXPECT_FALSE(api(other.url())->IsContainerRunning("c"));
  EXPECT_EQ(answered.load(), 1);
}

TEST_F(BrokenEngine, NamesAreEscapedInPaths) {
  ScriptedSocket s(sock(), engine([](const std::string&) { return ScriptedSocket::Reply{ScriptedSocket::http(404, "{\"message\":\"no such container\"}")}; }));
  auto a = api(s.url());
  EXPECT_FALSE(a->IsContainerRunning("../../images/x?force=1"));
  EXPECT_THAT(s.requests().back(), StartsWith("GET /v1.41/containers/..%2F..%2Fimages%2Fx%3Fforce%3D1/json HTTP/1.1"));
}

TEST_F(BrokenEngine, LogStreamEndings) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    const char* error;
  } cases[] = {
      {"ends inside a header", frame(1, "out") + frame(2, "err") + std::string("\x02\0\0", 3), true, ""},
      {"ends inside a payload", frame(1, "out") + frame(2, "error text").substr(0, 11), false,
       "failed to read log content: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    ScriptedSocket s(sock(), engine([&](const std::string&) { return ScriptedSocket::Reply{ScriptedSocket::http_until_close(200, body)}; }));
    auto logs = api(s.url())->GetContainerLogs("c");
    ASSERT_EQ(logs.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(logs->Stdout, "out");
      EXPECT_EQ(logs->Stderr, "err");
    } else {
      EXPECT_EQ(logs.error().message(), c.error);
    }
  }
}

// A failure report's read keeps the last bytes of each stream, exactly as the
// whole log ends, whatever the limit against the log's length and pieces.
TEST_F(BrokenEngine, LogTailIsTheEndOfTheWholeLog) {
  std::string body, out, err;
  for (int i = 0; i < 60000; ++i) {
    std::string line = fmt::format("line {} of standard output\n", i);
    body += frame(1, line);
    out += line;
    if (i % 3 == 0) {
      std::string e = fmt::format("error {}\n", i);
      body += frame(2, e);
      err += e;
    }
  }
  body += frame(1, std::string(300000, 'x'));  // one entry longer than most limits
  out += std::string(300000, 'x');
  ScriptedSocket s(sock(), engine([&](const std::string&) { return ScriptedSocket::Reply{ScriptedSocket::http(200, body)}; }));
  auto a = api(s.url());
  auto tail = [](const std::string& t, size_t n) { return t.size() <= n ? t : t.substr(t.size() - n); };
  for (size_t limit : {size_t{1}, size_t{100}, size_t{65536}, size_t{400000}, size_t{64} << 20}) {
    SCOPED_TRACE(limit);
    auto logs = a->GetContainerLogTail("c", limit);
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_TRUE(logs->Stdout == tail(out, limit)) << logs->Stdout.size() << " bytes";
    EXPECT_TRUE(logs->Stderr == tail(err, limit)) << logs->Stderr.size() << " bytes";
  }
  EXPECT_THAT(s.requests().back(), StartsWith("GET /v1.41/containers/c/logs?stdout=1&stderr=1&tail=all HTTP"));
}

// An engine that leaves the time stamps out: reads fall back to whole logs,
// and what was given out before is skipped.
TEST_F(BrokenEngine, LogCursorWithoutTimeStamps) {
  std::mutex mu;
  std::string body = frame(1, "one\n") + frame(2, "err one\n");
  ScriptedSocket s(sock(), engine([&](const std::string&) {
    std::lock_guard lock(mu);
    return ScriptedSocket::Reply{ScriptedSocket::http(200, body)};
  }));
  auto a = api(s.url());
  LogCursor cursor("c");
  auto first = a->GetNewContainerLogs(cursor);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Stdout, "one\n");
  EXPECT_EQ(first->Stderr, "err one\n");
  {
    std::lock_guard lock(mu);
    body += frame(1, "two\n");
  }
  auto second = a->GetNewContainerLogs(cursor);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Stdout, "two\n");
  EXPECT_EQ(second->Stderr, "");
  auto reqs = s.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_THAT(reqs[1], StartsWith(std::string(kLeftoverQuery)));
  EXPECT_THAT(reqs[2], StartsWith("GET /v1.41/containers/c/logs?stdout=1&stderr=1&timestamps=1&tail=all HTTP"));
  EXPECT_THAT(reqs.back(), StartsWith("GET /v1.41/containers/c/logs?stdout=1&stderr=1&tail=all HTTP"));

  // An answer cut inside an entry is an error.
  ScriptedSocket broken(dir.path() + "/b.sock", engine([&](const std::string&) {
    return ScriptedSocket::Reply{ScriptedSocket::http_until_close(200, frame(1, "2026-12-15T19:26:16Z x\n") + frame(1, "2026").substr(0, 10))};
  }));
  auto b = api(broken.url());
  LogCursor c2("c");
  auto failed = b->GetNewContainerLogs(c2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to read log content: unexpected EOF");
}

TEST_F(BrokenEngine, PullStreams) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // empty: success
  } cases[] = {
      {"layers", "{\"status\":\"Pull complete\",\"id\":\"l1\"}\n{\"status\":\"Already exists\",\"id\":\"l2\"}\n", ""},
      {"error record", "{\"status\":\"Pulling\"}\n{\"error\":\"manifest unknown\"}\n{\"status\":\"Pull complete\"}", "pull error: manifest unknown"},
      {"broken JSON", "{\"status\":\"Pulling\"}\n{\"status\":", "pull stream error: unexpected EOF"},
      {"garbage", "<html>", "pull stream error: invalid character '<' looking for the start of a pull record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progress.clear();
    std::string body = c.body;
    ScriptedSocket s(sock(), engine([&](const std::string&) { return ScriptedSocket::Reply{ScriptedSocket::http_until_close(200, body)}; }));
    auto a = api(s.url());
    auto st = a->PullImageWithRetry("img:1", std::chrono::seconds(60), 3);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(progress,
                "Pulling image img:1 (attempt 1/3)...\n  Layer l1: Pull complete (1 done)\n"
                "  Layer l2: Already exists (2 done)\nImage pull completed (2 layers)\n");
      EXPECT_THAT(s.requests().back(), StartsWith("POST /v1.41/images/create?fromImage=img&tag=1 HTTP/1.1"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), std::string("image pull failed: ") + c.error);
      EXPECT_FALSE(st.error().is(kImagePullStalled));
      EXPECT_EQ(s.requests().size(), 3u) << "one ping, one look for leftovers, one pull: never retried";
    }
  }
}

TEST_F(BrokenEngine, SilentPullIsAStallRetriedThenReported) {
  // The head arrives, then nothing.
  ScriptedSocket s(sock(), engine([](const std::string&) { return ScriptedSocket::Reply{.silent = true}; }));
  auto a = api(s.url(), {.retry_pause = std::chrono::milliseconds(50)});
  auto st = a->PullImageWithRetry("img", std::chrono::milliseconds(500), 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kImagePullStalled));
  EXPECT_EQ(st.error().message(), "image pull failed after 3 attempts: image pull stalled: no progress from stream");
  EXPECT_EQ(progress,
            "Pulling image img (attempt 1/3)...\n"
            "Image pull stalled, retrying (attempt 2/3)...\nPulling image img (attempt 2/3)...\n"
            "Image pull stalled, retrying (attempt 3/3)...\nPulling image img (attempt 3/3)...\n");
}


// Real Docker answers (tests/fixtures/formats/docker, see PROVENANCE.md).
std::string fixture(const std::string& name) {
  auto text = fs::read_file(agent::testing::fixture("formats/docker/" + name));
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

TEST_F(BrokenEngine, CapturedDockerAnswers) {
  const std::string stream = fixture("pull_progress_stream.ndjson.txt");
  const std::string inspect = fixture("inspect_running_container_attrs.json");
  // What the capture says, counted by line.
  int layers = 0;
  for (auto line : strings::split(stream, "\n")) {
    if (strings::contains(line, "\"status\":\"Pull complete\"") || strings::contains(line, "\"status\":\"Already exists\"")) ++layers;
  }
  ASSERT_GT(layers, 0);
  ScriptedSocket s(sock(), engine([&](const std::string& req) {
    if (req.starts_with("POST")) return ScriptedSocket::Reply{ScriptedSocket::http_until_close(200, stream)};
    return ScriptedSocket::Reply{ScriptedSocket::http(200, inspect)};
  }));
  auto dockerenv = dir.path() + "/dockerenv";
  ASSERT_TRUE(fs::write_file(dockerenv, ""));
  auto a = api(s.url(), {.dockerenv_path = dockerenv, .hostname = "d6d5ba9e1a2b"});
  auto st = a->PullImageWithRetry("ghcr.io/home-assistant/odroid-n2-homeassistant:2025.7.1", std::chrono::seconds(60), 3);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(progress, HasSubstr(fmt::format("Image pull completed ({} layers)\n", layers)));
  EXPECT_TRUE(a->PullImage("ghcr.io/home-assistant/odroid-n2-homeassistant:2025.7.1"));

  auto running = a->IsContainerRunning("c");
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);
  auto code = a->GetContainerExitCode("c");
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->Exited);
  EXPECT_EQ(code->Code, 0);

  ASSERT_EQ(a->getSelfMountPathMappings().size(), 4u);
  EXPECT_EQ(a->translateBindVolumeForHost("/data/models:/models:ro"),
            "/mnt/data/supervisor/addons/data/core_mosquitto/models:/models:ro");
  EXPECT_EQ(a->translateBindVolumeForHost("/database:/x"), "/database:/x");
  EXPECT_THAT(s.requests().back(), StartsWith("GET /v1.41/containers/d6d5ba9e1a2b/json"));
}

}  // namespace
}  // namespace agent::containers
