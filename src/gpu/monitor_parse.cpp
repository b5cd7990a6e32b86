// Decoding the monitor's document. An hour of samples on eight GPUs is a third
// of a million numbers: the series arrays go straight into their vectors while
// the parser reads them, and only the small rest becomes a JSON tree.

#include <cmath>
#include <limits>

#include "gpu/monitoring.h"
#include "util/json_decode.h"
#include "util/json_limits.h"

namespace agent::gpu {

namespace decode = json::decode;
namespace {

enum class Kind { Double, Int };

struct SeriesSpec {
  std::string_view key;
  Kind kind;
};
constexpr SeriesSpec kSeries[] = {{"power_usage", Kind::Double},      {"temperature", Kind::Int},
                                  {"core_utilization_p", Kind::Double}, {"memory_utilization_p", Kind::Double},
                                  {"core_clock_mhz", Kind::Int},       {"memory_clock_mhz", Kind::Int}};

struct Series {
  std::string gpu;
  size_t spec = 0;
  std::vector<double> doubles;
  std::vector<int> ints;
};

// Builds the tree of everything but the series, which it collects aside.
class MonitorSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return series_ ? addNumber(Json()) : put(Json()); }
  bool boolean(bool v) { return series_ ? badElement(Json(v)) : put(Json(v)); }
  bool number_integer(number_integer_t v) { return series_ ? addNumber(Json(v)) : put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return series_ ? addNumber(Json(v)) : put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return series_ ? addNumber(Json(v)) : put(Json(v)); }
  bool string(string_t& v) { return series_ ? badElement(Json(v)) : put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail(Error("json: binary values are not JSON")); }

  bool start_object(std::size_t) {
    if (series_) return badElement(Json::object());
    return open(Json::object());
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_array(std::size_t) {
    if (series_) return badElement(Json::array());
    if (auto spec = seriesHere()) {
      series_ = Series{keys_[2], *spec, {}, {}};
      return true;
    }
    return open(Json::array());
  }
  bool end_array() {
    if (series_) {
      // The tree keeps a null in its place; the values are taken from the side.
      put(Json());
      collected_.push_back(std::move(*series_));
      series_.reset();
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) { return fail(Error(e.what())); }

  Json& root() { return root_; }
  std::vector<Series>& collected() { return collected_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool fail(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  // The series whose array starts here: gpus -> <index> -> <series key>.
  std::optional<size_t> seriesHere() const {
    if (stack_.size() != 3 || keys_[1] != "gpus" || !stack_[1]->is_object() || !stack_[2]->is_object()) {
      return std::nullopt;
    }
    for (size_t i = 0; i < std::size(kSeries); ++i) {
      if (kSeries[i].key == key_) return i;
    }
    return std::nullopt;
  }

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
    } else {
      (*stack_.back())[key_] = std::move(v);
    }
    return true;
  }

  bool open(Json container) {
    Json* at = nullptr;
    std::string name;
    if (stack_.empty()) {
      root_ = std::move(container);
      at = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(container));
      at = &stack_.back()->back();
    } else {
      name = key_;
      at = &((*stack_.back())[key_] = std::move(container));
    }
    stack_.push_back(at);
    keys_.push_back(std::move(name));
    return true;
  }

  bool badElement(const Json& v) {
    const SeriesSpec& spec = kSeries[series_->spec];
    return fail(decode::typeError(v, "GPUStats", spec.key, spec.kind == Kind::Int ? "int" : "float64"));
  }

  // A null element stays at the zero value, as a typed decoder leaves it.
  bool addNumber(const Json& v) {
    const SeriesSpec& spec = kSeries[series_->spec];
    if (spec.kind == Kind::Double) {
      series_->doubles.push_back(v.is_null() ? 0.0 : v.get<double>());
      return true;
    }
    int value = 0;
    if (!v.is_null()) {
      if (auto st = decode::field(v, "GPUStats", spec.key, value); !st) return fail(st.error());
    }
    series_->ints.push_back(value);
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;  // the key of each open container in its parent
  std::string key_;
  std::optional<Series> series_;
  std::vector<Series> collected_;
  std::optional<Error> error_;
};

void assign(GPUStats& s, Series& series) {
  switch (series.spec) {
    case 0: s.Power = std::move(series.doubles); break;
    case 1: s.Temperature = std::move(series.ints); break;
    case 2: s.CoreUtilP = std::move(series.doubles); break;
    case 3: s.MemoryUtilP = std::move(series.doubles); break;
    case 4: s.CoreClockMhz = std::move(series.ints); break;
    default: s.MemoryClockMhz = std::move(series.ints); break;
  }
}

}  // namespace

Result<monitoringOutput> parseMonitoringOutput(std::string_view text) {
  // A day of samples on sixteen GPUs stays well below a gigabyte of text.
  if (auto st = json::checkLimits(text, json::Limits{.bytes = size_t{1} << 30}); !st) {
    return std::unexpected(st.error());
  }
  MonitorSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
  if (!ok || sax.error()) return std::unexpected(sax.error().value_or(Error("invalid monitoring output")));
  const Json& doc = sax.root();
  if (auto st = decode::notObject(doc, "gpumonitor.monitoringOutput"); !st) return std::unexpected(st.error());
  monitoringOutput out;
  if (auto gpus = doc.find("gpus"); gpus != doc.end() && !gpus->is_null()) {
    if (!gpus->is_object()) {
      return std::unexpected(decode::typeError(*gpus, "monitoringOutput", "gpus", "gpumonitor.MonitoringResult"));
    }
    for (const auto& [key, value] : gpus->items()) {
      if (value.is_null()) {
        out.GPUs[key] = GPUStats{};
        continue;
      }
      auto stats = decodeGPUStats(value);
      if (!stats) return std::unexpected(stats.error());
      out.GPUs[key] = std::move(*stats);
    }
  }
  for (auto& series : sax.collected()) {
    // A GPU listed twice keeps its last series, as with the tree.
    if (auto it = out.GPUs.find(series.gpu); it != out.GPUs.end()) assign(it->second, series);
  }
  if (auto events = doc.find("events"); events != doc.end()) {
    auto e = decodeEvents(*events);
    if (!e) return std::unexpected(e.error());
    out.events = std::move(*e);
  }
  return out;
}

}  // namespace agent::gpu
