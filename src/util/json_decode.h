#pragma once
// The one typed decoder of JSON documents read from outside (controller
// answers, tool outputs, result files) into records.
//
// Rules, the same for every record:
// - a missing member or a null leaves the field as it is (its zero value);
// - unknown members are ignored;
// - a member of another type is an error naming the record, the member and
//   the type wanted, in the text a typed JSON decoder gives:
//     json: cannot unmarshal string into Go struct field GPUStats.power_usage of type float64
//   The texts are kept because the controller and callers match them.
// - integers are range-checked: 18446744073709551615 into an int64 field, or
//   40.5 into an int field, is an error ("cannot unmarshal number 40.5 ..."),
//   never a wrapped or truncated value.
//
// A record's decoder reads its members in a row with Members (below):
//   auto st = decode::Members(v, "Job").read("id", job.ID).read("node_count", job.NodeCount).status();

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace agent::json::decode {

// The JSON type word of a value as the decoder names it ("string", "number", "object", ...).
std::string valueKind(const Json& v);
// The error for a value of the wrong type. A number is shown with its literal
// when the wanted type is numeric (it did not fit), else only as "number".
Error typeError(const Json& v, std::string_view record, std::string_view key, std::string_view go_type);
// The error for a whole document (or nested record) that is not an object.
Error notObjectError(const Json& v, std::string_view record);

// Range-checked integers of any JSON number kind; nullopt for non-integers
// and values that do not fit.
std::optional<int64_t> toInt64(const Json& v);
std::optional<uint64_t> toUint64(const Json& v);
std::optional<int64_t> toInt64(const ResultMap& v);
std::optional<uint64_t> toUint64(const ResultMap& v);
// Any JSON number as a whole number, the fraction dropped; nullopt for
// anything else, NaN and values outside int64.
std::optional<int64_t> truncToInt64(const Json& v);
std::optional<int64_t> truncToInt64(const ResultMap& v);

Status field(const Json& v, std::string_view record, std::string_view key, double& out);
Status field(const Json& v, std::string_view record, std::string_view key, int64_t& out);
Status field(const Json& v, std::string_view record, std::string_view key, uint64_t& out);
Status field(const Json& v, std::string_view record, std::string_view key, int& out);
Status field(const Json& v, std::string_view record, std::string_view key, bool& out);
Status field(const Json& v, std::string_view record, std::string_view key, std::string& out);
Status field(const Json& v, std::string_view record, std::string_view key, Json& out);
// An object member kept as a dynamic map (keyword arguments, configurations).
Status field(const Json& v, std::string_view record, std::string_view key, ResultMap& out);

template <typename T>
Status field(const Json& v, std::string_view record, std::string_view key, std::optional<T>& out) {
  if (v.is_null()) return {};
  T value{};
  if (out) value = *out;
  if (auto s = field(v, record, key, value); !s) return s;
  out = std::move(value);
  return {};
}

template <typename T>
Status field(const Json& v, std::string_view record, std::string_view key, std::vector<T>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(typeError(v, record, key, "[]"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& el : v) {
    T item{};
    // A null element leaves the element at its zero value.
    if (auto s = field(el, record, key, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <typename T>
Status field(const Json& v, std::string_view record, std::string_view key, std::map<std::string, T>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(typeError(v, record, key, "map[string]"));
  std::map<std::string, T> items;
  for (const auto& [name, el] : v.items()) {
    T item{};
    if (auto s = field(el, record, key, item); !s) return s;
    items.emplace(name, std::move(item));
  }
  out = std::move(items);
  return {};
}

template <typename T>
Status field(const Json& v, std::string_view record, std::string_view key, std::optional<std::vector<T>>& out) {
  if (v.is_null()) return {};
  std::vector<T> items;
  if (auto s = field(v, record, key, items); !s) return s;
  out = std::move(items);
  return {};
}

namespace detail {
// Looks the member up in an object and decodes it when present.
template <typename T>
Status member(const Json& obj, std::string_view record, std::string_view key, T& out) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return field(*it, record, key, out);
}
}  // namespace detail

// Reads the members of one record in a row (one member is a row of one); after
// the first failure the rest are skipped and status() gives that failure:
//   auto st = decode::Members(v, "Job").read("id", job.ID).read("name", job.Name).status();
class Members {
 public:
  Members(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}
  template <typename T>
  Members& read(std::string_view key, T& out) {
    if (st_) st_ = detail::member(obj_, record_, key, out);
    return *this;
  }
  Status status() const { return st_; }

 private:
  const Json& obj_;
  std::string_view record_;
  Status st_;
};

// Ok for an object; the decoder's error for anything else.
inline Status notObject(const Json& v, std::string_view record) {
  if (v.is_object()) return {};
  return std::unexpected(notObjectError(v, record));
}

}  // namespace agent::json::decode
