#include "cli/flags.h"

#include <iostream>

#include "util/format.h"

namespace agent::cli {
namespace {

// strconv.ParseBool's accepted spellings.
bool parse_bool(const std::string& v, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) { out = true; return true; }
  }
  for (const char* f : kFalse) {
    if (v == f) { out = false; return true; }
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string* target, const std::string& name, const std::string& def, const std::string& usage,
                     bool secret_default) {
  *target = def;
  flags_[name] = Flag{false, target, nullptr, def, usage, secret_default};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{true, nullptr, target, def ? "true" : "false", usage, false};
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    line += f.usage;
    bool zero = f.is_bool ? f.def == "false" : f.def.empty();
    // A default that holds a secret (an API key from the environment) is never shown.
    if (!zero && !f.secret_default) {
      line += f.is_bool ? " (default " + f.def + ")" : " (default " + fmtx::quote(f.def) + ")";
    }
    out << line << "\n";
  }
}

Status FlagSet::failf(const std::string& message) {
  std::ostream& out = out_ ? *out_ : std::cerr;
  out << message << "\n";
  out << "Usage of " << name_ << ":\n";
  PrintDefaults(out);
  return fail("{}", message);
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A positional argument: kept in order, and the flags after it still count,
    // so "benchmark run -api-key KEY" sets the key.
    if (s.size() < 2 || s[0] != '-') {
      rest_.push_back(s);
      ++i;
      continue;
    }
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        std::ostream& out = out_ ? *out_ : std::cerr;
        out << "Usage of " << name_ << ":\n";
        PrintDefaults(out);
        return fail("flag: help requested");
      }
      return failf("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (has_value) {
        bool b = false;
        if (!parse_bool(value, b)) {
          return failf("invalid boolean value " + fmtx::quote(value) + " for -" + name + ": parse error");
        }
        *f.boolean = b;
      } else {
        *f.boolean = true;
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return failf("flag needs an argument: -" + name);
    *f.str = value;
  }
  // After "--" everything is positional.
  rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void OverwriteFlagValues(int argc, char** argv, std::string_view name) {
  auto blank = [](char* p) {
    for (; *p != '\0'; ++p) *p = '*';
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with('-')) continue;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (!a.starts_with(name)) continue;
    a.remove_prefix(name.size());
    if (a.empty()) {
      if (i + 1 < argc) blank(argv[++i]);
    } else if (a.front() == '=') {
      blank(argv[i] + (a.data() - argv[i]) + 1);
    }
  }
}

}  // namespace agent::cli
