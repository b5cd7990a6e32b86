#include "systeminfo/pci_ids.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/fs.h"
#include "util/strings.h"

namespace agent::systeminfo {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_id(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// Whether a line is "<id><blank><name>" with an id of `len` hex digits.
bool is_entry(std::string_view line, size_t len) {
  return line.size() >= len + 1 && is_hex_id(line.substr(0, len), len) && (line[len] == ' ' || line[len] == '\t');
}

// `to` becomes the lower-case form of the ASCII text `from`.
void lower_into(std::string& to, std::string_view from) {
  to.assign(from);
  for (char& c : to) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

// "<id><two spaces><name>" -> id and trimmed name, when the id has `len` hex digits.
bool split_entry(std::string_view line, size_t len, std::string& id, std::string& name) {
  if (line.size() < len + 1 || !is_hex_id(line.substr(0, len), len)) return false;
  if (line[len] != ' ' && line[len] != '\t') return false;
  id = strings::to_lower(line.substr(0, len));
  name = std::string(strings::trim(line.substr(len)));
  return true;
}

// The line of `text` starting at `pos`, without its line end; `pos` moves
// past it.
std::string_view next_line(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The product lines of the vendor section that continues at `pos`, so its
// list is sized once (the big vendors have thousands).
size_t count_products(std::string_view text, size_t pos) {
  size_t count = 0;
  while (pos < text.size()) {
    std::string_view line = next_line(text, pos);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') break;
    if (line.size() > 1 && line[1] != '\t') ++count;
  }
  return count;
}

// The start of the first line at or after the line start `pos` that does not
// begin with a tab (the text's end when there is none): sixteen bytes at a
// time, looking for a line end followed by anything but a tab.
size_t next_unindented(std::string_view text, size_t pos) {
  const char* d = text.data();
  const size_t n = text.size();
  if (pos >= n || d[pos] != '\t') return pos;
  size_t i = pos;
#ifdef __SSE2__
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  while (i + 17 <= n) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    int hits = _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(next, tab), _mm_cmpeq_epi8(here, nl)));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits))) + 1;
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    if (d[i] == '\n' && (i + 1 >= n || d[i + 1] != '\t')) return i + 1;
  }
  return n;
}

// A well-formed vendor line ("<4 hex digits><blank>...") whose id is not among
// `wanted`: the same test the full reading makes, without building its texts.
bool unwanted_vendor(std::string_view line, const std::set<std::string>& wanted) {
  if (line.size() < 5 || !is_hex_id(line.substr(0, 4), 4) || (line[4] != ' ' && line[4] != '\t')) return false;
  std::string id(4, '0');
  for (size_t i = 0; i < 4; ++i) id[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
  return !wanted.contains(id);
}

}  // namespace

PCIDatabase PCIDatabase::parse(std::string_view text, const std::set<std::string>* vendors) {
  using models::hw::PCIProduct;
  PCIDatabase db;

  enum class Section { None, Vendor, Class, Other } section = Section::None;
  std::string vendor_id;
  std::vector<PCIProduct>* products = nullptr;  // of the current vendor
  models::hw::PCIClass* cls = nullptr;

  auto finish_vendor = [&]() {
    products = nullptr;
  };

  // Products are filled in place and shared once complete.
  std::map<std::string, std::shared_ptr<std::vector<PCIProduct>>> building;

  size_t pos = 0;
  while (pos < text.size()) {
    if (section == Section::Other) {
      // Nothing below a skipped entry is kept: step over its indented lines
      // without looking into them (most of the file, with a vendor filter).
      pos = next_unindented(text, pos);
      if (pos >= text.size()) break;
    }
    std::string_view line = next_line(text, pos);
    if (line.empty() || line.front() == '#') continue;
    // A vendor the filter leaves out is skipped before anything is copied from its line.
    if (vendors != nullptr && line.front() != '\t' && unwanted_vendor(line, *vendors)) {
      finish_vendor();
      cls = nullptr;
      section = Section::Other;
      continue;
    }

    int depth = 0;
    while (depth < static_cast<int>(line.size()) && line[depth] == '\t') ++depth;
    std::string_view body = line.substr(depth);
    std::string id, name;

    if (depth == 0) {
      finish_vendor();
      cls = nullptr;
      if (body.size() > 2 && body[0] == 'C' && body[1] == ' ') {
        if (split_entry(body.substr(2), 2, id, name)) {
          section = Section::Class;
          auto& c = db.classes_[id];
          c.ID = id;
          c.Name = name;
          cls = &c;
        } else {
          section = Section::Other;
        }
      } else if (split_entry(body, 4, id, name)) {
        if (vendors != nullptr && !vendors->contains(id)) {
          section = Section::Other;
          continue;
        }
        section = Section::Vendor;
        vendor_id = id;
        auto& list = building[id];
        if (!list) list = std::make_shared<std::vector<PCIProduct>>();
        products = list.get();
        products->reserve(products->size() + count_products(text, pos));
        auto& v = db.vendors_[id];
        v.name = name;
      } else {
        // Another list (known device types "D", subclass tables "X", ...) or a
        // line we do not know: skip until the next vendor or class.
        section = Section::Other;
      }
      continue;
    }

    if (section == Section::Vendor && products != nullptr) {
      // Filled in place: the big vendors have thousands of entries.
      if (depth == 1 && is_entry(body, 4)) {
        PCIProduct& p = products->emplace_back();
        p.VendorID = vendor_id;
        lower_into(p.ID, body.substr(0, 4));
        p.Name.assign(strings::trim(body.substr(4)));
      } else if (depth == 2 && !products->empty() && body.size() >= 10 && is_hex_id(body.substr(0, 4), 4) &&
                 body[4] == ' ' && is_entry(body.substr(5), 4)) {
        PCIProduct& sub = products->back().Subsystems.emplace_back();
        lower_into(sub.VendorID, body.substr(0, 4));
        lower_into(sub.ID, body.substr(5, 4));
        sub.Name.assign(strings::trim(body.substr(9)));
      }
    } else if (section == Section::Class && cls != nullptr) {
      if (depth == 1 && split_entry(body, 2, id, name)) {
        cls->Subclasses.push_back(models::hw::PCISubclass{id, name, {}});
      } else if (depth == 2 && !cls->Subclasses.empty() && split_entry(body, 2, id, name)) {
        cls->Subclasses.back().ProgrammingInterfaces.push_back(models::hw::PCIProgrammingInterface{id, name});
      }
    }
  }

  for (auto& [id, list] : building) db.vendors_[id].products = std::move(list);
  return db;
}

Result<PCIDatabase> PCIDatabase::load(const std::string& path, const std::set<std::string>* vendors) {
  auto file = fs::MappedFile::open(path);
  if (!file) return std::unexpected(file.error());
  return parse(file->text(), vendors);
}

std::optional<std::string> PCIDatabase::find(const std::string& root) {
  static constexpr std::string_view kPlaces[] = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids",
                                                  "/usr/share/pci.ids", "/usr/local/share/pci.ids"};
  for (std::string_view p : kPlaces) {
    std::string full = root == "/" ? std::string(p) : fs::clean_path(root + std::string(p));
    if (fs::exists(full) && !fs::is_dir(full)) return full;
  }
  return std::nullopt;
}

const PCIDatabase::VendorEntry* PCIDatabase::vendor(const std::string& id) const {
  auto it = vendors_.find(id);
  return it == vendors_.end() ? nullptr : &it->second;
}

const models::hw::PCIProduct* PCIDatabase::product(const std::string& vendor_id, const std::string& product_id) const {
  const VendorEntry* v = vendor(vendor_id);
  if (v == nullptr || !v->products) return nullptr;
  for (const auto& p : *v->products) {
    if (p.ID == product_id) return &p;
  }
  return nullptr;
}

const models::hw::PCIClass* PCIDatabase::device_class(const std::string& id) const {
  auto it = classes_.find(id);
  return it == classes_.end() ? nullptr : &it->second;
}

}  // namespace agent::systeminfo
