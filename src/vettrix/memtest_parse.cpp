/*
 * Turns the text a memory tester prints into one benchmark result, and follows the tests while
 * they run. CudaMemtestOutputParser cuts arriving pieces into lines and applies the text rules to
 * each one, even when the output begins like JSON, so finish can fall back to the text findings if
 * the JSON does not decode. Rows of test details are matched to memTestTable by index, so both
 * must keep the same order. TestProgress works apart from the parser, under its own mutex; the
 * durations it measures enter a text result through finish.
 */
#include "vettrix/memtest_parse.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "util/format.h"
#include "util/json_decode.h"
#include "util/strings.h"

namespace agent::vettrix {
namespace {

bool isDelimiter(std::string_view line, size_t at) {
  // The end of the line counts as a delimiter, so a number that closes the line, as in "failed
  // test 3", still matches.
  if (at >= line.size()) return true;
  char c = line[at];
  return c == ':' || c == ' ' || c == '[' || c == ']';
}

// Whether `form` occurs in `line` with a delimiter right after it.
bool hasDelimitedForm(std::string_view line, std::string_view form, bool at_start_only = false) {
  if (at_start_only) return line.starts_with(form) && isDelimiter(line, form.size());
  // The search goes on after a hit with no delimiter: for "test 1" in "test 10, test 1" the first
  // hit is followed by "0" and only the second one counts.
  for (size_t at = line.find(form); at != std::string_view::npos; at = line.find(form, at + 1)) {
    if (isDelimiter(line, at + form.size())) return true;
  }
  return false;
}

// Go's strconv.Atoi over the whole text.
std::optional<int64_t> atoi64(std::string_view s) {
  // Empty text, a lone sign, and any character that is not a digit, inner spaces included, give
  // nullopt; the callers trim first.
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // The magnitude is gathered unsigned, because the negative range reaches one further than the
  // positive one.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = unsigned(c - '0');
    // Tests for overflow before multiplying. With the positive limit 9223372036854775807 and v =
    // 922337203685477580, the digit 7 still fits, while 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The magnitude 2^63 has no positive int64_t, so it is mapped to the minimum directly instead of
  // being negated.
  if (negative) return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                             : -int64_t(v);
  return int64_t(v);
}

// The first place at or after `from` where the lower-case ASCII `needle`
// (two letters or more) occurs in any case; npos when none.
size_t findNoCase(std::string_view s, std::string_view needle, size_t from = 0) {
  const size_t n = s.size(), m = needle.size();
  if (m < 2 || n < m) return std::string_view::npos;
  // Compares the whole needle at one place; the caller must make sure that m bytes are readable
  // there.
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
  // Each round tests 16 starting places by their first two letters. The second load begins one
  // byte later, so 17 bytes must remain.
  while (i + 17 <= n) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)), low);
    __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 1)), low);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      // The two letters may match so close to the end that the rest of the needle would run past
      // it, hence the length test before rest reads.
      if (at + m <= n && rest(at)) return at;
      // Clears the lowest set bit, so candidates are tried from left to right and the first full
      // match is the earliest one.
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  // Takes the places the blocks left over, or all of them when the text is short or SSE2 is
  // absent.
  for (; i + m <= n; ++i) {
    if (rest(i)) return i;
  }
  return std::string_view::npos;
}

bool containsNoCase(std::string_view s, std::string_view needle) {
  return findNoCase(s, needle) != std::string_view::npos;
}

// What scanLine finds in a line: the words, in any case, of every line the
// text rules act on ("FAILED", "fail", "ERROR", "total errors"), and "cuda",
// where a version banner can start.
constexpr unsigned kFail = 1;
constexpr unsigned kRror = 2;
constexpr unsigned kCuda = 4;

// The kinds of word that start at `p` (four bytes readable).
unsigned wordAt(const char* p, bool cuda) {
  uint32_t w;
  // Copying the bytes avoids an unaligned read. The constants are loaded the same way, so the
  // comparison holds in either byte order.
  std::memcpy(&w, p, 4);
  w |= 0x20202020u;  // upper-case ASCII letters to lower case; no other byte becomes one of these letters
  auto word = [](const char (&s)[5]) {
    uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
  };
  if (w == word("fail")) return kFail;
  if (w == word("rror")) return kRror;
  if (cuda && w == word("cuda")) return kCuda;
  return 0;
}

// Which of the words occur in a line (kCuda looked for only when
// `cuda` is set). Runs on every line of tens of MB of output, most of which
// hold neither: 16 places at a time, by their first and fourth letters.
unsigned scanLine(std::string_view s, bool cuda) {
  const char* p = s.data();
  const size_t n = s.size();
  unsigned found = 0;
  const unsigned wanted = cuda ? kFail | kRror | kCuda : kFail | kRror;
#if defined(__SSE2__)
  // A block tests 16 places and needs the three bytes after the last of them, 19 in all; shorter
  // lines take the plain loop below.
  if (n >= 19) {
    const __m128i low = _mm_set1_epi8(0x20);
    auto at = [&](size_t k) { return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)), low); };
    auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    auto block = [&](size_t i) {
      const __m128i a = at(i), d = at(i + 3);
      __m128i m = _mm_or_si128(_mm_and_si128(eq(a, 'f'), eq(d, 'l')), _mm_and_si128(eq(a, 'r'), eq(d, 'r')));
      if (cuda) m = _mm_or_si128(m, _mm_and_si128(eq(a, 'c'), eq(d, 'a')));
      for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m)); mask != 0; mask &= mask - 1) {
        // First and fourth letters only pick candidates ("fool" passes as well as "fail"); wordAt
        // compares all four bytes.
        found |= wordAt(p + i + static_cast<size_t>(__builtin_ctz(mask)), cuda);
      }
    };
    size_t i = 0;
    for (; i + 19 <= n && found != wanted; i += 16) block(i);
    // The last places once more in one block ending at the line's end.
    if (i + 3 < n && found != wanted) block(n - 19);
    return found;
  }
#endif
  for (size_t i = 0; i + 4 <= n && found != wanted; ++i) found |= wordAt(p + i, cuda);
  return found;
}

// Joins label and test key with ":", which keeps runs with different labels apart. stuckState cuts
// at the last ":" to get the test key back, so test keys must not contain one.
std::string eventKey(const std::string& label, std::string_view test_key) {
  return label.empty() ? std::string(test_key) : label + ":" + std::string(test_key);
}

std::string displayName(const MemTestInfo& t, const std::string& label) {
  std::string name = fmt::format("Test {} - {}", t.number, t.description);
  if (!label.empty()) name += " - " + label;
  return name;
}

}  // namespace

// The row order is a contract: newDefaultTextTestDetails builds its rows from it, and the
// functions that mark failures and fill in durations pair the two by index. Index and test number
// differ at the end, where test 10 sits at index 9. The table is static, so the pointers
// findMemTest returns stay valid.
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
  // Output that does not begin with "{" is turned away before the JSON parser is run.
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
  // An absent or null "test_results" leaves the list empty, while any other non-array, or one bad
  // element, rejects the whole report. "memory" is treated likewise.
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
  if (!decode::member(j, "CudaMemtestOutput", "version", out.Version)) return std::nullopt;
  return out;
}

VettrixBenchmarkResult convertCudaOutputToResult(const CudaMemtestOutput& out, const std::string& gpu_name,
                                                 int gpu_index) {
  VettrixBenchmarkResult r;
  // The status is taken as the report words it and is not derived from the error count, unlike in
  // the text form.
  r.Summary.TestStatus = out.OverallStatus;
  r.Summary.ErrorCount = out.TotalErrors;
  r.Summary.TestDurationSec = out.TotalDuration;
  r.Modules.Memory.TotalMemoryMB = out.TotalMB;
  for (const auto& t : out.TestResults) {
    r.Modules.Memory.TestDetails.push_back({t.TestName, t.Status, t.Errors, t.Duration});
  }
  r.Modules.Memory.CudaMemtestVersion = out.Version;
  r.Modules.Events = {std::vector<gpumonitor::Event>{}, std::vector<gpumonitor::Event>{}};
  r.GPUModel = gpu_name;
  r.GPUIndex = gpu_index;
  return r;
}

// ---- text report ----

std::vector<MemTestDetail> newDefaultTextTestDetails() {
  std::vector<MemTestDetail> details;
  details.reserve(memTestTable().size());
  for (const auto& t : memTestTable()) {
    // Every test starts as "PASS" with no errors, so a test that no failure line names is reported
    // as passed.
    details.push_back({fmt::format("{} - {}", t.key, t.description), "PASS", 0, 0});
  }
  return details;
}

void applyRecordedDurations(std::vector<MemTestDetail>& details, const TestDurations& durations) {
  const auto& table = memTestTable();
  // Pairs rows with table entries by index and looks up the bare test key, without a label. A test
  // with no recorded duration keeps what it had.
  for (size_t i = 0; i < details.size() && i < table.size(); ++i) {
    auto it = durations.find(table[i].key);
    if (it != durations.end()) details[i].DurationSec = it->second;
  }
}

std::optional<int64_t> parseExplicitTotalErrors(std::string_view line) {
  std::string_view trimmed = strings::trim(line);
  if (!containsNoCase(trimmed, "total errors")) return std::nullopt;
  // The last colon is used, so a prefix such as "12:30 Total errors: 7" still gives 7. Everything
  // after it must be the number: "Total errors: 7 found" gives nullopt.
  size_t colon = trimmed.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return atoi64(strings::trim(trimmed.substr(colon + 1)));
}

bool hasDelimitedTestKey(std::string_view line, std::string_view key) {
  // The joined form must open the line or follow a space. The split forms further down are
  // searched for anywhere in the line.
  if (hasDelimitedForm(line, key, /*at_start_only=*/true)) return true;
  const std::string spaced = " " + std::string(key);
  if (hasDelimitedForm(line, spaced)) return true;
  std::string_view suffix = key;
  if (suffix.starts_with("test")) suffix.remove_prefix(4);
  // A bare "test" leaves no number, and the forms built from an empty one would match lines that
  // name no particular test.
  if (suffix.empty()) return false;
  const std::string s(suffix);
  return hasDelimitedForm(line, "test " + s) || strings::contains(line, "test[" + s + "]") ||
         hasDelimitedForm(line, "test:" + s);
}

void applyTestFailureFromLine(std::string_view line, std::vector<MemTestDetail>& details) {
  const std::string lower = strings::to_lower(strings::trim(line));
  const auto& table = memTestTable();
  // The loop does not stop at the first match, so one line can mark several tests.
  for (size_t i = 0; i < details.size() && i < table.size(); ++i) {
    std::string key(table[i].key);
    key[0] = 't';  // "Test3" -> "test3"
    if (!hasDelimitedTestKey(lower, key)) continue;
    details[i].Status = "FAIL";
    // A failed row counts at least one error, and repeated lines do not add to it. Two failure
    // lines for Test3 and one for Test5 make a sum of 2 in finish, when no usable total was
    // printed.
    if (details[i].ErrorCount == 0) details[i].ErrorCount = 1;
  }
}

// ---- the version ----

namespace {

// RE2's \s.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The banner. The only places where it may go on over a line end are its
// runs of spaces (\s takes "\n" too).
const RE2& bannerPattern() {
  // Group 1 is the version. Its character class holds no spaces, so a version ends at its line's
  // end at the latest and a banner that has reached it needs no further lines.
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
  // When only spaces follow "cuda", or "_" comes next, the patterns must decide. Otherwise the
  // sole way on is "memory", so "cuda memtest" is dismissed at "memt".
  if (i < text.size() && text[i] != '_') {
    const std::string_view word = text.substr(i, 4);
    if ((word[0] | 0x20) != 'm') return Banner::None;
    if (word.size() == 4 && !containsNoCase(word, "memo")) return Banner::None;
  }
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  // The anchor ties the match to this "cuda"; scanBanners moves on to later ones itself, which
  // keeps the first banner in the text the winner.
  if (bannerPattern().Match(input, 0, input.size(), RE2::ANCHOR_START, groups, 2)) {
    version = std::string(strings::trim(std::string_view(groups[1].data(), groups[1].size())));
    return Banner::Found;
  }
  return RE2::FullMatch(input, bannerStartPattern()) ? Banner::MayGoOn : Banner::None;
}

// Whether a line can hold a version-like number: a digit, ".", a digit.
bool mayHoldNumber(std::string_view line) {
  // The search starts at index 1 so that a character before the dot exists. Whatever numberPattern
  // matches contains digit, dot, digit, so this cheap test loses no match.
  for (size_t dot = line.find('.', 1); dot != std::string_view::npos && dot + 1 < line.size();
       dot = line.find('.', dot + 1)) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(line[dot - 1]) && digit(line[dot + 1])) return true;
  }
  return false;
}

}  // namespace

// `at` must be the place of a "cuda" or npos. On return either banner_ is set, held_ carries an
// open banner, or both are empty. `text` must not view held_, which is rewritten here.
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
        // The line end is kept because it parts words: without it a held "cuda_memtest v" and a
        // next line "ersion 2" would join into a banner.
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
  // Only the first number is kept, and it is looked for before any banner is known, since it is
  // needed if none turns up.
  if (!number_ && mayHoldNumber(line)) {
    re2::StringPiece match;
    if (numberPattern().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &match, 1)) {
      number_ = std::string(strings::trim(std::string_view(match.data(), match.size())));
    }
  }
  // After "CUDA memory" the held text is "CUDA memory\n"; the next line "test version 2.1"
  // completes it and the version is 2.1. If the line does not fit, scanBanners still searches the
  // joined text for a later "cuda". cuda_ needs no update here, as holding began with one.
  if (!held_.empty()) {
    // A held banner goes on over lines of spaces alone unchanged: they only
    // lengthen one of its runs of spaces.
    if (std::all_of(line.begin(), line.end(), isPatternSpace)) return;
    held_.append(line);
    // Moved into a local first, because scanBanners reads this text while it assigns held_.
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
  // A banner still held at the end counts for nothing by itself; the first number stands in only
  // when both words were seen, not necessarily on one line.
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
    // `start` outlives the block, so a line may span several blocks. Empty lines are handed over
    // as empty views.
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
  // A text that ends in "\n" yields no extra empty line.
  if (start < n) line(std::string_view(p + start, n - start));
}

}  // namespace

std::string extractCudaMemtestVersion(std::string_view output) {
  CudaMemtestVersionScanner scanner;
  forEachLine(output, [&](std::string_view line) { scanner.feedLine(line); });
  return scanner.version();
}

// ---- the whole report, line by line ----

CudaMemtestOutputParser::CudaMemtestOutputParser() : details_(newDefaultTextTestDetails()) {}

void CudaMemtestOutputParser::feedLine(std::string_view line) {
  if (start_ == Start::Blank) {
    const std::string_view trimmed = strings::trim(line);
    // Decided once, by the first line that is not blank, and not changed afterwards.
    if (!trimmed.empty()) start_ = trimmed.front() == '{' ? Start::Json : Start::Text;
  }
  // There is no return here: the line also goes through the text rules, whose findings finish
  // needs if the JSON is rejected.
  if (start_ == Start::Json) {
    json_.append(line);
    json_.push_back('\n');
  }
  const bool settled = version_.settled();
  const unsigned found = scanLine(line, !settled);
  // Once "mem" and a number are known and no banner is held, only lines with "cuda" can change the
  // version, so the others skip the scanner.
  if (!settled && ((found & kCuda) != 0 || version_.wantsEveryLine())) version_.feedLine(line);
  if ((found & (kFail | kRror)) == 0) return;

  const std::string_view text = strings::trim(line);
  if ((found & kRror) != 0 && containsNoCase(text, "total errors") && strings::contains(text, ":")) {
    // A line whose number does not parse leaves an earlier total in place; otherwise the last
    // total wins.
    if (auto n = parseExplicitTotalErrors(text)) total_ = n;
  }
  // "FAILED" and "fail" in any case: the line holds "fail" in some case.
  if ((found & kFail) != 0 || ((found & kRror) != 0 && strings::contains(text, "ERROR"))) {
    applyTestFailureFromLine(text, details_);
  }
}

void CudaMemtestOutputParser::feed(std::string_view piece) {
  // Completes the line left by the previous piece: "Test 3 FA" and then "ILED\nTest" feed "Test 3
  // FAILED" and leave "Test" waiting. A piece without "\n" only lengthens it.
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

VettrixBenchmarkResult CudaMemtestOutputParser::finish(int64_t total_mib, const std::string& gpu_name, int gpu_index,
                                                       double duration_s, const TestDurations& durations) {
  // The last line may lack its "\n" and must be read before anything is decided.
  if (!partial_.empty()) {
    feedLine(partial_);
    partial_.clear();
  }
  if (start_ == Start::Json) {
    // An accepted JSON report supplies sizes, durations and status itself; total_mib, duration_s
    // and the recorded durations go unused then.
    if (auto report = tryParseCudaMemtestJSON(json_)) return convertCudaOutputToResult(*report, gpu_name, gpu_index);
  }
  VettrixBenchmarkResult r;
  r.Modules.Memory.CudaMemtestVersion = version_.version();
  r.Summary.TestDurationSec = duration_s;
  r.Modules.Memory.TotalMemoryMB = total_mib;
  r.Modules.Events = {std::vector<gpumonitor::Event>{}, std::vector<gpumonitor::Event>{}};
  r.GPUModel = gpu_name;
  r.GPUIndex = gpu_index;
  // Moves the rows out, which is why a second finish would find none.
  std::vector<MemTestDetail> details = std::move(details_);
  applyRecordedDurations(details, durations);
  // A missing or negative total falls back to the sum of the rows.
  if (total_ && *total_ >= 0) {
    r.Summary.ErrorCount = *total_;
  } else {
    int64_t sum = 0;
    for (const auto& d : details) sum += d.ErrorCount;
    r.Summary.ErrorCount = sum;
  }
  // The status follows the count alone: "Total errors: 5" with no test named gives "FAIL" although
  // every row says "PASS".
  r.Summary.TestStatus = r.Summary.ErrorCount != 0 ? "FAIL" : "PASS";
  r.Modules.Memory.TestDetails = std::move(details);
  return r;
}

VettrixBenchmarkResult parseCudaMemtestOutput(std::string_view output, int64_t /*test_mb*/, int64_t total_mib,
                                              const std::string& gpu_name, int gpu_index, double duration_s,
                                              const TestDurations& durations) {
  CudaMemtestOutputParser parser;
  parser.feed(output);
  return parser.finish(total_mib, gpu_name, gpu_index, duration_s, durations);
}

std::string formatWholeSeconds(std::chrono::nanoseconds d) {
  // Rounds to the nearest second, with halves going to the even one: 1.5 s becomes 2 s, and so
  // does 2.5 s.
  auto secs = std::chrono::round<std::chrono::seconds>(d);
  return fmtx::duration(secs);
}

std::string formatDurationLabel(std::chrono::nanoseconds d) {
  double seconds = std::chrono::duration<double>(d).count();
  double minutes = seconds / 60.0;
  if (minutes >= 1) {
    // Seconds are cut, not rounded, and there is no hour part: 125.7 s gives "2m 5s" and 3725 s
    // gives "62m 5s".
    auto whole = static_cast<int64_t>(seconds);
    return fmt::format(" (took {}m {}s)", static_cast<int64_t>(minutes), whole % 60);
  }
  return fmt::format(" (took {:.1f}s)", seconds);
}

// ---- live progress ----

void TestProgress::setProgressContext(const std::string& label) {
  // The durations are cleared too, so recordedTestDurations must be read before the next run's
  // context is set.
  std::lock_guard lock(mu_);
  label_ = label;
  starts_.clear();
  durations_.clear();
  seen_.clear();
  last_finished_.clear();
}

// Needs mu_ held by the caller. The sink also runs under that mutex, which is not recursive, so a
// sink must not call back into this object.
void TestProgress::logTerminalTestEventLocked(const std::string& event_key, const std::string& test_key,
                                              const std::string& display_name, const std::string& state) {
  std::string label;
  // Without a recorded start there is no duration and no "took" label. Erasing the start ends the
  // test for the heartbeat and keeps a repeated end line from measuring again.
  if (auto it = starts_.find(event_key); it != starts_.end()) {
    auto elapsed = now_() - it->second;
    durations_[test_key] = std::chrono::duration<double>(elapsed).count();
    label = formatDurationLabel(elapsed);
    starts_.erase(it);
  }
  std::string& seen = seen_[event_key];
  // The same end state is announced once; a change from COMPLETED to FAILED is announced again.
  if (seen == state) return;
  seen = state;
  if (sink_) sink_(fmt::format("{} - {}{}", display_name, state == "FAILED" ? "Failed" : "Completed", label));
}

void TestProgress::parseTestProgress(std::string_view text) {
  // The word boundaries keep "memtest 3" and "test 123" from matching, while "test[3]" and "test3"
  // do. Only the first match in a line is used.
  static const RE2 kTest(R"((?i)\btest\s*\[?(\d{1,2})\]?\b)");
  std::lock_guard lock(mu_);
  for (std::string_view part : strings::split(text, "\n")) {
    if (strings::trim(part).empty()) continue;
    const std::string lower = strings::to_lower(part);
    std::string number;
    if (!RE2::PartialMatch(lower, kTest, &number)) continue;
    const MemTestInfo* test = findMemTest(number);
    // Numbers outside the table, such as 9 or 42, are ignored.
    if (test == nullptr) continue;
    const std::string test_key(test->key);
    const std::string event_key = eventKey(label_, test->key);
    const std::string display = displayName(*test, label_);
    auto has = [&](std::string_view w) { return strings::contains(lower, w); };
    // These are substring tests, and the words for success come first: "test 3 passed, 0 errors"
    // counts as completed although it contains "error".
    if (has("passed") || has("ok") || has("finished") || has("done") || has("completed")) {
      logTerminalTestEventLocked(event_key, test_key, display, "COMPLETED");
      last_finished_ = std::string(test->number);
      continue;
    }
    if (has("failed") || has("error") || has("fail")) {
      logTerminalTestEventLocked(event_key, test_key, display, "FAILED");
      last_finished_ = std::string(test->number);
      continue;
    }
    auto it = seen_.find(event_key);
    bool running = it != seen_.end() && it->second == "RUNNING";
    // A test that has already ended counts as not running, so a further line that names it starts
    // it anew. For a running test, "start" or "running" only resets its clock, without a second
    // announcement; other lines leave the clock alone.
    if (!running || has("start") || has("running")) {
      starts_[event_key] = now_();
      if (!running) {
        seen_[event_key] = "RUNNING";
        if (sink_) {
          sink_("Running " + display);
          if (test->number == "6") {
            sink_("Note: Test 6 (Moving inversions, 32 bit pattern) typically takes longer than other tests.");
          }
        }
      }
    }
  }
}

std::string TestProgress::runningTestHeartbeatMessage() {
  std::lock_guard lock(mu_);
  if (starts_.empty()) return {};
  auto earliest = starts_.begin();
  // Starts leave the map only through an end line or a new context, so several may be open; the
  // oldest is reported, and on a tie the first in key order.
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
    // Strips the label: "Memory Test Pass 1:Test7" becomes "Test7", and dropping the four letters
    // of "Test" leaves "7".
    if (auto colon = key.rfind(':'); colon != std::string_view::npos) key.remove_prefix(colon + 1);
    // The bound matters because substr throws when its start lies past the end.
    std::string number(key.substr(std::min<size_t>(4, key.size())));
    auto elapsed = now_() - earliest->second;
    // Whole minutes are cut, so 41 min 59 s reads "41 min"; below one minute the time is given in
    // seconds.
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
    std::string when = minutes >= 1 ? fmt::format("{} min", minutes) : formatWholeSeconds(elapsed);
    return fmt::format("stuck in Test {} after {}", number, when);
  }
  if (!last_finished_.empty()) return fmt::format("stuck after Test {} completed", last_finished_);
  return "stuck before the first test";
}

TestDurations TestProgress::recordedTestDurations() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while output is still being
  // parsed. Failed tests are in it as well as completed ones.
  return durations_;
}

}  // namespace agent::vettrix
