#pragma once
// Strict decoding of JSON members into typed fields, with the error texts a
// typed JSON decoder gives ("json: cannot unmarshal string into Go struct
// field GPUStats.power_usage of type float64"). A null member leaves the
// field unchanged; unknown members are ignored.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace agent::gpumonitor::decode {

// The JSON type word of a value as the decoder names it ("string", "number", "object", ...).
std::string valueKind(const Json& v);
// The error for a value of the wrong type.
Error typeError(const Json& v, std::string_view record, std::string_view key, std::string_view go_type);

Status field(const Json& v, std::string_view record, std::string_view key, double& out);
Status field(const Json& v, std::string_view record, std::string_view key, int64_t& out);
Status field(const Json& v, std::string_view record, std::string_view key, int& out);
Status field(const Json& v, std::string_view record, std::string_view key, std::string& out);
Status field(const Json& v, std::string_view record, std::string_view key, Json& out);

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
Status field(const Json& v, std::string_view record, std::string_view key, std::optional<std::vector<T>>& out) {
  if (v.is_null()) return {};
  std::vector<T> items;
  if (auto s = field(v, record, key, items); !s) return s;
  out = std::move(items);
  return {};
}

// Looks the member up in an object and decodes it when present.
template <typename T>
Status member(const Json& obj, std::string_view record, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return field(*it, record, key, out);
}

// Wraps a nested record's decoding error the way a decoder reports it.
inline Status notObject(const Json& v, std::string_view record) {
  if (v.is_object()) return {};
  return std::unexpected(Error("json: cannot unmarshal " + valueKind(v) + " into Go value of type " +
                               std::string(record)));
}

}  // namespace agent::gpumonitor::decode
