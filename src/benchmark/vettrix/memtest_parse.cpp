#include "benchmark/vettrix/memtest_parse.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "util/format.h"
#include "util/json_decode.h"
#include "util/strings.h"

namespace agent::vettrix {
namespace {

// The first place at or after `from` where the lower-case ASCII `needle`
// (two letters or more) occurs in any case; npos when none.
size_t findNoCase(std::string_view s, std::string_view needle, size_t from = 0) {
  const size_t n = s.size(), m = needle.size();
  if (m < 2 || n < m) return std::string_view::npos;
  auto rest = [&](size_t at) {
    for (size_t k = 0; k < m; ++k) {
      char c = s[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != needle[k]) return false;
    }
    return true;
  };
  size_t i = from;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(needle[0]), second = _mm_set1_epi8(needle[1]);
  while (i + 17 <= n) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)), low);
    __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 1)), low);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (at + m <= n && rest(at)) return at;
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  for (; i + m <= n; ++i) {
    if (rest(i)) return i;
  }
  return std::string_view::npos;
}

bool containsNoCase(std::string_view s, std::string_view needle) {
  return findNoCase(s, needle) != std::string_view::npos;
}

std::string eventKey(const std::string& label, std::string_view test_key) {
  return label.empty() ? std::string(test_key) : label + ":" + std::string(test_key);
}

std::string displayName(const MemTestInfo& t, const std::string& label) {
  std::string name = fmt::format("Test {} - {}", t.number, t.description);
  if (!label.empty()) name += " - " + label;
  return name;
}

}  // namespace

const std::vector<MemTestInfo>& memTestTable() {
  static const std::vector<MemTestInfo> kTable = {
      {"0", "Test0", "Walking 1 bit"},
      {"1", "Test1", "Own address test"},
      {"2", "Test2", "Moving inversions, ones&zeros"},
      {"3", "Test3", "Moving inversions, 8 bit pattern"},
      {"4", "Test4", "Moving inversions, random pattern"},
      {"5", "Test5", "Block move, 64 moves"},
      {"6", "Test6", "Moving inversions, 32 bit pattern"},
      {"7", "Test7", "Random number sequence"},
      {"8", "Test8", "Modulo 20, random pattern"},
      {"10", "Test10", "Memory stress test"},
  };
  return kTable;
}

const MemTestInfo* findMemTest(std::string_view number) {
  for (const auto& t : memTestTable()) {
    if (t.number == number) return &t;
  }
  return nullptr;
}

// ---- JSON report ----

std::optional<CudaMemtestOutput> tryParseCudaMemtestJSON(std::string_view output) {
  std::string_view body = strings::trim(output);
  if (body.empty() || body.front() != '{') return std::nullopt;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& j = *doc;
  namespace decode = json::decode;

  // A report is one only when its summary names an overall status; any member
  // of the wrong type makes the whole output text to be read line by line.
  CudaMemtestOutput out;
  auto summary = j.find("summary");
  if (summary == j.end() || !summary->is_object()) return std::nullopt;
  auto status = summary->find("overall_status");
  if (status == summary->end() || !status->is_string()) return std::nullopt;
  if (!decode::Members(*summary, "CudaMemtestSummary")
           .read("overall_status", out.OverallStatus)
           .read("total_errors", out.TotalErrors)
           .read("total_duration", out.TotalDuration)
           .status()) {
    return std::nullopt;
  }
  if (auto results = j.find("test_results"); results != j.end() && !results->is_null()) {
    if (!results->is_array()) return std::nullopt;
    for (const auto& r : *results) {
      if (!r.is_object()) return std::nullopt;
      CudaMemtestTestResult t;
      if (!decode::Members(r, "CudaMemtestTestResult")
               .read("test_name", t.TestName)
               .read("status", t.Status)
               .read("errors", t.Errors)
               .read("duration", t.Duration)
               .status()) {
        return std::nullopt;
      }
      out.TestResults.push_back(std::move(t));
    }
  }
  if (auto memory = j.find("memory"); memory != j.end() && !memory->is_null()) {
    if (!memory->is_object() || !decode::Members(*memory, "CudaMemtestMemory")
                                     .read("tested_mb", out.TestedMB)
                                     .read("total_mb", out.TotalMB)
                                     .status()) {
      return std::nullopt;
    }
  }
  if (!decode::Members(j, "CudaMemtestOutput").read("version", out.Version).status()) return std::nullopt;
  return out;
}

VettrixBenchmarkResult convertCudaOutputToResult(const CudaMemtestOutput& out, const std::string& gpu_name,
                                                 int gpu_index) {
  VettrixBenchmarkResult r;
  r.Summary.TestStatus = out.OverallStatus;
  r.Summary.ErrorCount = out.TotalErrors;
  r.Summary.TestDurationSec = out.TotalDuration;
  r.Modules.Memory.TotalMemoryMB = out.TotalMB;
  for (const auto& t : out.TestResults) {
    r.Modules.Memory.TestDetails.push_back({t.TestName, t.Status, t.Errors, t.Duration});
  }
  r.Modules.Memory.CudaMemtestVersion = out.Version;
  r.Modules.Events = {std::vector<gpu::Event>{}, std::vector<gpu::Event>{}};
  r.GPUModel = gpu_name;
  r.GPUIndex = gpu_index;
  return r;
}

// ---- text report ----

std::vector<MemTestDetail> newDefaultTextTestDetails() {
  std::vector<MemTestDetail> details;
  details.reserve(memTestTable().size());
  for (const auto& t : memTestTable()) {
    details.push_back({fmt::format("{} - {}", t.key, t.description), "NOT_RUN", 0, 0});
  }
  return details;
}

void applyRecordedDurations(std::vector<MemTestDetail>& details, const TestDurations& durations) {
  const auto& table = memTestTable();
  for (size_t i = 0; i < details.size() && i < table.size(); ++i) {
    auto it = durations.find(table[i].key);
    if (it != durations.end()) details[i].DurationSec = it->second;
  }
}

std::string_view memtestLineBody(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] != '[') return line;
  // "[date][host][device]:" or "[date][host][device][NN C]:": bracketed
  // fields one after the other, then ":". Host names hold no brackets. One
  // walk over the prefix (tens of bytes), on every line of the output.
  const char* p = line.data();
  const size_t n = line.size();
  size_t at = 0;
  int fields = 0;
  // The date field has a fixed width: "[07/25/2025 14:49:00]".
  if (n > 22 && p[20] == ']' && p[21] == '[' && std::memchr(p + 1, ']', 19) == nullptr) {
    at = 21;
    fields = 1;
  }
  while (at < n && p[at] == '[') {
    const void* close = std::memchr(p + at + 1, ']', n - at - 1);
    if (close == nullptr) return line;
    at = static_cast<size_t>(static_cast<const char*>(close) - p) + 1;
    ++fields;
  }
  if (fields < 3 || fields > 4 || at >= n || p[at] != ':') return line;
  return line.substr(at + 1);
}

namespace {

// Leading decimal digits of `s` (at most 18) as a number, and what follows them.
std::optional<int64_t> leadingNumber(std::string_view& s) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && n < 18 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n == 0 || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

// The table position of the test a body names after "Test" ("Test4 [..."),
// with `s` moved past the number; -1 for no test of the table ("Test9",
// "Test04").
int testAt(std::string_view& s) {
  if (s.size() < 5 || !s.starts_with("Test")) return -1;
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  if (!digit(4)) return -1;
  int index = -1;
  size_t end = 5;
  if (!digit(5)) {
    index = s[4] == '9' ? -1 : s[4] - '0';  // Test0 ... Test8: positions 0 ... 8
  } else if (s[4] == '1' && s[5] == '0' && !digit(6)) {
    index = 9;  // Test10
    end = 6;
  }
  if (index < 0) return -1;
  s.remove_prefix(end);
  return index;
}

}  // namespace

// ---- the version ----

namespace {

// RE2's \s.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The banner. The only places where it may go on over a line end are its
// runs of spaces (\s takes "\n" too).
const RE2& bannerPattern() {
  static const RE2 kBanner(R"((?i)cuda\s*(?:memory\s*test|_memtest)\s*(?:v(?:ersion)?\s*)?([0-9][0-9A-Za-z.+_-]*))");
  return kBanner;
}
// What a text that starts a banner and ends inside one of its runs of spaces
// looks like (the end of the text taken as the start of such a run): exactly
// the texts from a "cuda" to a line's end that more lines can still make a
// banner of.
const RE2& bannerStartPattern() {
  static const RE2 kStart(R"((?i)cuda\s*(?:memory\s*(?:test\s*(?:v(?:ersion)?\s*)?)?|_memtest\s*(?:v(?:ersion)?\s*)?)?)");
  return kStart;
}
const RE2& numberPattern() {
  static const RE2 kNumber(R"(\b[0-9]+\.[0-9]+(?:\.[0-9]+)?(?:[-+][0-9A-Za-z.-]+)?\b)");
  return kNumber;
}

enum class Banner { None, Found, MayGoOn };

// The banner at the start of `text` (which starts with "cuda" in some case and
// ends at a line's end, without its "\n"): found (its version in `version`),
// possible only with more lines, or not there.
Banner bannerAt(std::string_view text, std::string& version) {
  // Most "cuda"s of an output start no banner ("Running cuda memtest, version
  // 1.2.3"): one look past the spaces settles those without the patterns.
  size_t i = 4;
  while (i < text.size() && isPatternSpace(text[i])) ++i;
  if (i < text.size() && text[i] != '_') {
    const std::string_view word = text.substr(i, 4);
    if ((word[0] | 0x20) != 'm') return Banner::None;
    if (word.size() == 4 && !containsNoCase(word, "memo")) return Banner::None;
  }
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  if (bannerPattern().Match(input, 0, input.size(), RE2::ANCHOR_START, groups, 2)) {
    version = std::string(strings::trim(std::string_view(groups[1].data(), groups[1].size())));
    return Banner::Found;
  }
  return RE2::FullMatch(input, bannerStartPattern()) ? Banner::MayGoOn : Banner::None;
}

// Whether a line can hold a version-like number: a digit, ".", a digit.
bool mayHoldNumber(std::string_view line) {
  for (size_t dot = line.find('.', 1); dot != std::string_view::npos && dot + 1 < line.size();
       dot = line.find('.', dot + 1)) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(line[dot - 1]) && digit(line[dot + 1])) return true;
  }
  return false;
}

}  // namespace

void CudaMemtestVersionScanner::scanBanners(std::string_view text, size_t at) {
  for (; at != std::string_view::npos; at = findNoCase(text, "cuda", at + 1)) {
    std::string version;
    switch (bannerAt(text.substr(at), version)) {
      case Banner::Found:
        banner_ = std::move(version);
        held_.clear();
        return;
      case Banner::MayGoOn: {
        // Nothing of such a text holds another "cuda": this one is the last.
        std::string rest(text.substr(at));
        held_ = std::move(rest);
        held_.push_back('\n');
        return;
      }
      case Banner::None:
        break;
    }
  }
  held_.clear();
}

void CudaMemtestVersionScanner::feedLine(std::string_view line) {
  if (banner_) return;
  if (!mem_ && containsNoCase(line, "mem")) mem_ = true;
  if (!number_ && mayHoldNumber(line)) {
    re2::StringPiece match;
    if (numberPattern().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &match, 1)) {
      number_ = std::string(strings::trim(std::string_view(match.data(), match.size())));
    }
  }
  if (!held_.empty()) {
    // A held banner goes on over lines of spaces alone unchanged: they only
    // lengthen one of its runs of spaces.
    if (std::all_of(line.begin(), line.end(), isPatternSpace)) return;
    held_.append(line);
    std::string text = std::move(held_);
    held_.clear();
    scanBanners(text, 0);
    return;
  }
  const size_t at = findNoCase(line, "cuda");
  if (at == std::string_view::npos) return;
  cuda_ = true;
  scanBanners(line, at);
}

std::string CudaMemtestVersionScanner::version() const {
  if (banner_) return *banner_;
  if (cuda_ && mem_ && number_) return *number_;
  return {};
}

namespace {

// Hands every line of `text` ("\n"-separated; the last one may lack its "\n")
// to `line`. Lines are short and many: their ends are found 16 bytes at a time.
template <typename Line>
void forEachLine(std::string_view text, Line&& line) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t start = 0, i = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), newline)));
    for (; mask != 0; mask &= mask - 1) {
      const size_t end = i + static_cast<size_t>(__builtin_ctz(mask));
      line(std::string_view(p + start, end - start));
      start = end + 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] != '\n') continue;
    line(std::string_view(p + start, i - start));
    start = i + 1;
  }
  if (start < n) line(std::string_view(p + start, n - start));
}

}  // namespace

std::string extractCudaMemtestVersion(std::string_view output) {
  CudaMemtestVersionScanner scanner;
  forEachLine(output, [&](std::string_view line) { scanner.feedLine(line); });
  return scanner.version();
}

// ---- the whole report, line by line ----

CudaMemtestOutputParser::CudaMemtestOutputParser() : tests_(memTestTable().size()) {}

void CudaMemtestOutputParser::addErrors(int64_t n) {
  if (running_ >= 0) {
    tests_[static_cast<size_t>(running_)].errors += n;
  } else {
    // Standard error and standard output are separate pipes: a bad block's
    // report may come before the start line of its test.
    unattributed_ += n;
  }
}

void CudaMemtestOutputParser::textLine(std::string_view body) {
  if (body.empty()) return;
  switch (body.front()) {
    case 'T': {
      std::string_view rest = body;
      const int test = testAt(rest);
      if (test < 0) return;
      Seen& seen = tests_[static_cast<size_t>(test)];
      if (rest.starts_with(" [")) {
        seen.started = true;
        running_ = test;
        last_started_ = test;
        seen.errors += unattributed_;
        unattributed_ = 0;
      } else if (rest.starts_with(" finished in ")) {
        rest.remove_prefix(13);
        seen.started = true;
        seen.finished = true;
        double secs = 0;
        if (auto whole = leadingNumber(rest)) {
          secs = static_cast<double>(*whole);
          if (rest.starts_with('.')) {
            rest.remove_prefix(1);
            const std::string_view digits = rest;
            if (auto frac = leadingNumber(rest)) {
              static constexpr double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
                                                  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
              secs += static_cast<double>(*frac) / kScale[digits.size() - rest.size()];
            }
          }
          seen.tester_s = secs;
        }
        if (running_ == test) running_ = -1;
      }
      return;
    }
    case 'E': {
      if (!body.starts_with("ERROR: ")) return;
      std::string_view rest = body.substr(7);
      if (rest.starts_with("(")) {
        // "(KERNEL) N errors found in block B"; the kernel's name may hold
        // parentheses of its own, the count follows the last ") " before
        // " errors found in block".
        const size_t found = rest.find(" errors found in block");
        if (found == std::string_view::npos) return;
        const size_t close = rest.rfind(") ", found);
        if (close == std::string_view::npos) return;
        std::string_view count = rest.substr(close + 2, found - close - 2);
        auto n = leadingNumber(count);
        if (n && count.empty()) addErrors(*n);
        return;
      }
      if (rest.starts_with("CUDA error: ")) {
        if (cuda_error_.empty()) {
          cuda_error_ = std::string(strings::trim(rest.substr(12)));
          if (cuda_error_.empty()) cuda_error_ = "(no text)";
          cuda_error_test_ = running_;
        }
        return;
      }
      if (rest.starts_with("Some GPU threads are not progressing")) not_progressing_ = true;
      return;
    }
    case 'A': {
      if (!body.starts_with("Allocated ")) return;
      std::string_view rest = body.substr(10);
      auto n = leadingNumber(rest);
      if (n && rest.starts_with(" MB")) allocated_mb_ = n;
      return;
    }
    default:
      return;
  }
}

void CudaMemtestOutputParser::feedLine(std::string_view line) {
  if (start_ == Start::Blank) {
    const std::string_view trimmed = strings::trim(line);
    if (!trimmed.empty()) start_ = trimmed.front() == '{' ? Start::Json : Start::Text;
  }
  if (start_ == Start::Json) {
    json_.append(line);
    json_.push_back('\n');
  }
  const bool settled = version_.settled();
  if (!settled && (version_.wantsEveryLine() || findNoCase(line, "cuda") != std::string_view::npos)) {
    version_.feedLine(line);
  }
  textLine(memtestLineBody(line));
}

void CudaMemtestOutputParser::feed(std::string_view piece) {
  if (!partial_.empty()) {
    const size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    partial_.append(piece.substr(0, nl));
    feedLine(partial_);
    partial_.clear();
    piece.remove_prefix(nl + 1);
  }
  const size_t last = piece.rfind('\n');
  if (last != std::string_view::npos) {
    forEachLine(piece.substr(0, last + 1), [&](std::string_view line) { feedLine(line); });
    piece.remove_prefix(last + 1);
  }
  partial_.assign(piece);
}

namespace {

constexpr std::string_view kUnknownErrorHint =
    "Hint: this can be a cuda_memtest/runtime compatibility issue on newer stacks; set "
    "DEBUG_VETTRIX_DISABLE_MEMTEST=1 to run Vettrix without cuda_memtest";

std::string testLabel(int test) {
  if (test < 0) return "before the first test";
  return fmt::format("in {}", memTestTable()[static_cast<size_t>(test)].key);
}

}  // namespace

VettrixBenchmarkResult CudaMemtestOutputParser::finish(int64_t total_mib, const std::string& gpu_name, int gpu_index,
                                                       double duration_s, const TestDurations& durations,
                                                       const MemtestRunEnd& end) {
  if (!partial_.empty()) {
    feedLine(partial_);
    partial_.clear();
  }
  const bool ended_normally = end.abnormal.empty();
  if (start_ == Start::Json) {
    if (auto report = tryParseCudaMemtestJSON(json_)) {
      VettrixBenchmarkResult r = convertCudaOutputToResult(*report, gpu_name, gpu_index);
      r.Modules.Memory.Status = r.Summary.ErrorCount > 0 ? "FAIL" : r.Summary.TestStatus;
      r.Modules.Memory.TestedMB = report->TestedMB > 0 ? report->TestedMB : 0;
      if (r.Summary.ErrorCount > 0) {
        r.Summary.FailureReasons.push_back(fmt::format("{} memory errors", r.Summary.ErrorCount));
      } else if (!ended_normally || end.exit_code != 0) {
        r.Summary.TestStatus = r.Modules.Memory.Status = "ERROR";
        r.Summary.FailureReasons.push_back(
            fmt::format("memory could not be tested: cuda_memtest {}",
                        ended_normally ? fmt::format("exited with status {}", end.exit_code) : end.abnormal));
      }
      return r;
    }
  }
  VettrixBenchmarkResult r;
  r.Modules.Memory.CudaMemtestVersion = version_.version();
  r.Summary.TestDurationSec = duration_s;
  r.Modules.Memory.TotalMemoryMB = total_mib;
  r.Modules.Memory.TestedMB = allocated_mb_.value_or(0);
  r.Modules.Events = {std::vector<gpu::Event>{}, std::vector<gpu::Event>{}};
  r.GPUModel = gpu_name;
  r.GPUIndex = gpu_index;

  const auto& table = memTestTable();
  std::vector<MemTestDetail> details = newDefaultTextTestDetails();
  int64_t errors = unattributed_;
  std::vector<std::string> failing, unfinished;
  size_t finished = 0;
  for (size_t i = 0; i < details.size(); ++i) {
    const Seen& s = tests_[i];
    MemTestDetail& d = details[i];
    errors += s.errors;
    if (s.errors > 0) {
      d.Status = "FAIL";
      d.ErrorCount = s.errors;
      failing.push_back(fmt::format("{} ({})", table[i].key, table[i].description));
    } else if (s.finished) {
      d.Status = "PASS";
    } else if (s.started) {
      d.Status = "ERROR";
    }
    if (s.finished) ++finished;
    if (!s.finished && s.errors == 0) unfinished.emplace_back(table[i].key);
    if (s.tester_s >= 0) d.DurationSec = s.tester_s;
  }
  applyRecordedDurations(details, durations);
  r.Modules.Memory.TestDetails = std::move(details);
  r.Summary.ErrorCount = errors;

  if (errors > 0) {
    r.Summary.TestStatus = "FAIL";
    r.Summary.FailureReasons.push_back(
        failing.empty() ? fmt::format("{} memory errors", errors)
                        : fmt::format("{} memory errors in {}", errors, strings::join(failing, ", ")));
  } else {
    std::string why;
    if (!ended_normally) {
      why = "cuda_memtest " + end.abnormal;
    } else if (!cuda_error_.empty()) {
      why = fmt::format("cuda_memtest stopped with a CUDA error {} (exit status {}): {}", testLabel(cuda_error_test_),
                        end.exit_code, cuda_error_);
      if (strings::contains(cuda_error_, "line 299") &&
          strings::contains(strings::to_lower(cuda_error_), "unknown error")) {
        why += fmt::format("\n{}", kUnknownErrorHint);
      }
    } else if (not_progressing_) {
      why = fmt::format("cuda_memtest stopped {}: some GPU threads are not progressing (exit status {})",
                        testLabel(running_), end.exit_code);
    } else if (end.exit_code != 0) {
      why = fmt::format("cuda_memtest exited with status {} {} without reporting memory errors", end.exit_code,
                        testLabel(running_));
    } else if (finished == 0) {
      why = start_ == Start::Blank ? "cuda_memtest printed nothing and finished no test"
                                   : "cuda_memtest finished no test";
    } else if (!unfinished.empty()) {
      why = fmt::format("cuda_memtest ended without finishing {}", strings::join(unfinished, ", "));
    }
    if (why.empty()) {
      r.Summary.TestStatus = "PASS";
    } else {
      r.Summary.TestStatus = "ERROR";
      r.Summary.FailureReasons.push_back("memory could not be tested: " + why);
    }
  }
  r.Modules.Memory.Status = r.Summary.TestStatus;
  return r;
}

VettrixBenchmarkResult parseCudaMemtestOutput(std::string_view output, int64_t /*test_mb*/, int64_t total_mib,
                                              const std::string& gpu_name, int gpu_index, double duration_s,
                                              const TestDurations& durations, const MemtestRunEnd& end) {
  CudaMemtestOutputParser parser;
  parser.feed(output);
  return parser.finish(total_mib, gpu_name, gpu_index, duration_s, durations, end);
}

std::string formatWholeSeconds(std::chrono::nanoseconds d) {
  auto secs = std::chrono::round<std::chrono::seconds>(d);
  return fmtx::duration(secs);
}

std::string formatDurationLabel(std::chrono::nanoseconds d) {
  double seconds = std::chrono::duration<double>(d).count();
  double minutes = seconds / 60.0;
  if (minutes >= 1) {
    auto whole = static_cast<int64_t>(seconds);
    return fmt::format(" (took {}m {}s)", static_cast<int64_t>(minutes), whole % 60);
  }
  return fmt::format(" (took {:.1f}s)", seconds);
}

// ---- live progress ----

void TestProgress::setProgressContext(const std::string& label) {
  std::lock_guard lock(mu_);
  label_ = label;
  starts_.clear();
  durations_.clear();
  seen_.clear();
  last_finished_.clear();
  running_test_ = -1;
  failed_before_start_ = false;
}

void TestProgress::logTerminalTestEventLocked(const std::string& event_key, const std::string& test_key,
                                              const std::string& display_name, const std::string& state) {
  std::string label;
  if (auto it = starts_.find(event_key); it != starts_.end()) {
    auto elapsed = now_() - it->second;
    durations_[test_key] = std::chrono::duration<double>(elapsed).count();
    label = formatDurationLabel(elapsed);
    starts_.erase(it);
  }
  std::string& seen = seen_[event_key];
  if (seen == state) return;
  seen = state;
  if (sink_) sink_(fmt::format("{} - {}{}", display_name, state == "FAILED" ? "Failed" : "Completed", label));
}

void TestProgress::parseTestProgress(std::string_view text) {
  std::lock_guard lock(mu_);
  for (std::string_view part : strings::split(text, "\n")) {
    // Only the tester's own words count: the text after the
    // "[date][host][device]:" prefix, from its start (a host named "tokyo"
    // or "failover" says nothing about a test).
    const std::string_view body = memtestLineBody(part);
    std::string_view rest = body;
    const int test = testAt(rest);
    const bool starts = test >= 0 && rest.starts_with(" [");
    const bool finishes = test >= 0 && rest.starts_with(" finished in ");
    const bool bad_block = test < 0 && body.starts_with("ERROR: (") &&
                           strings::contains(body, " errors found in block ");
    if (bad_block) {
      if (running_test_ < 0) {
        failed_before_start_ = true;
        continue;
      }
      const MemTestInfo& t = memTestTable()[static_cast<size_t>(running_test_)];
      logTerminalTestEventLocked(eventKey(label_, t.key), std::string(t.key), displayName(t, label_), "FAILED");
      last_finished_ = std::string(t.number);
      running_test_ = -1;
      continue;
    }
    if (!starts && !finishes) continue;
    const MemTestInfo& t = memTestTable()[static_cast<size_t>(test)];
    const std::string test_key(t.key);
    const std::string event_key = eventKey(label_, t.key);
    const std::string display = displayName(t, label_);
    if (finishes) {
      logTerminalTestEventLocked(event_key, test_key, display, "COMPLETED");
      last_finished_ = std::string(t.number);
      if (running_test_ == test) running_test_ = -1;
      continue;
    }
    starts_[event_key] = now_();
    running_test_ = test;
    auto it = seen_.find(event_key);
    if (it == seen_.end() || it->second != "RUNNING") {
      seen_[event_key] = "RUNNING";
      if (sink_) {
        sink_("Running " + display);
        if (t.number == "6") {
          sink_("Note: Test 6 (Moving inversions, 32 bit pattern) typically takes longer than other tests.");
        }
      }
    }
    if (failed_before_start_) {
      // The bad block's report came before this start line.
      failed_before_start_ = false;
      logTerminalTestEventLocked(event_key, test_key, display, "FAILED");
      last_finished_ = std::string(t.number);
      running_test_ = -1;
    }
  }
}

std::string TestProgress::runningTestHeartbeatMessage() {
  std::lock_guard lock(mu_);
  if (starts_.empty()) return {};
  auto earliest = starts_.begin();
  for (auto it = starts_.begin(); it != starts_.end(); ++it) {
    if (it->second < earliest->second) earliest = it;
  }
  return fmt::format("Still running {} (elapsed {})", earliest->first, formatWholeSeconds(now_() - earliest->second));
}

std::string TestProgress::stuckState() {
  std::lock_guard lock(mu_);
  if (!starts_.empty()) {
    auto earliest = starts_.begin();
    for (auto it = starts_.begin(); it != starts_.end(); ++it) {
      if (it->second < earliest->second) earliest = it;
    }
    std::string_view key = earliest->first;
    if (auto colon = key.rfind(':'); colon != std::string_view::npos) key.remove_prefix(colon + 1);
    std::string number(key.substr(std::min<size_t>(4, key.size())));
    auto elapsed = now_() - earliest->second;
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
    std::string when = minutes >= 1 ? fmt::format("{} min", minutes) : formatWholeSeconds(elapsed);
    return fmt::format("stuck in Test {} after {}", number, when);
  }
  if (!last_finished_.empty()) return fmt::format("stuck after Test {} completed", last_finished_);
  return "stuck before the first test";
}

TestDurations TestProgress::recordedTestDurations() {
  std::lock_guard lock(mu_);
  return durations_;
}

}  // namespace agent::vettrix
