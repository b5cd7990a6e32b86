#include "ui/term/style.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "util/strings.h"
#include "ui/term/width.h"

namespace agent::ui::term {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::vector<std::string_view> lines_of(std::string_view s) { return strings::split(s, "\n"); }

bool is_sgr(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }
bool is_reset(std::string_view seq) { return seq == "\x1b[0m" || seq == "\x1b[m"; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One unit of wrapped text: a rune, a space or an escape sequence.
struct Piece {
  std::string_view text;
  int width = 0;
  bool space = false;
  bool escape = false;
};

std::vector<Piece> pieces_of(std::string_view line) {
  std::vector<Piece> out;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      size_t n = escape_length(line, i);
      out.push_back({line.substr(i, n), 0, false, true});
      i += n;
      continue;
    }
    size_t start = i;
    char32_t r = decode_utf8(line, i);
    out.push_back({line.substr(start, i - start), rune_width(r), r == ' ', false});
  }
  return out;
}

// Builds wrapped lines while tracking the style that is open, so a break
// inside a styled run closes and reopens it.
class LineBuilder {
 public:
  explicit LineBuilder(int limit) : limit_(limit) {}

  int used() const { return used_; }

  void add(const Piece& p) {
    if (p.escape) {
      cur_ += p.text;
      if (is_sgr(p.text)) {
        if (is_reset(p.text)) open_.clear();
        else open_ += p.text;
      }
      return;
    }
    cur_ += p.text;
    used_ += p.width;
  }

  void add_all(const std::vector<Piece>& ps) {
    for (const auto& p : ps) add(p);
  }

  // Adds a word, cutting it where it does not fit on a line of its own.
  void add_word(const std::vector<Piece>& word) {
    for (const auto& p : word) {
      if (!p.escape && used_ + p.width > limit_ && used_ > 0) break_line();
      add(p);
    }
  }

  void break_line() {
    if (!open_.empty()) cur_ += kReset;
    lines_.push_back(std::move(cur_));
    cur_ = open_;
    used_ = 0;
  }

  std::vector<std::string> finish() {
    lines_.push_back(std::move(cur_));
    return std::move(lines_);
  }

 private:
  int limit_;
  int used_ = 0;
  std::string cur_;
  std::string open_;
  std::vector<std::string> lines_;
};

void wrap_line(std::string_view line, int limit, std::vector<std::string>& out) {
  std::vector<Piece> ps = pieces_of(line);
  LineBuilder b(limit);
  std::vector<Piece> spaces;
  std::vector<Piece> word;
  int word_width = 0;
  auto flush_word = [&] {
    if (word.empty() && spaces.empty()) return;
    int space_width = 0;
    for (const auto& s : spaces) space_width += s.width;
    if (word_width == 0) {
      // Only escapes (or nothing) after the spaces: keep the spaces if they fit.
      if (b.used() + space_width <= limit) b.add_all(spaces);
      b.add_all(word);
    } else if (b.used() + space_width + word_width <= limit) {
      b.add_all(spaces);
      b.add_all(word);
    } else if (b.used() == 0 && space_width < limit) {
      // Leading indentation of the line: kept, then the word cut as needed.
      b.add_all(spaces);
      b.add_word(word);
    } else {
      if (b.used() > 0) b.break_line();
      // Escapes among the dropped spaces still matter.
      for (const auto& s : spaces)
        if (s.escape) b.add(s);
      b.add_word(word);
    }
    spaces.clear();
    word.clear();
    word_width = 0;
  };
  for (const auto& p : ps) {
    if (p.space) {
      if (!word.empty() && word_width > 0) flush_word();
      spaces.push_back(p);
    } else if (p.escape && word_width == 0 && !spaces.empty()) {
      spaces.push_back(p);
    } else {
      word.push_back(p);
      word_width += p.width;
    }
  }
  // Trailing spaces are kept only when they fit.
  flush_word();
  for (auto& l : b.finish()) out.push_back(std::move(l));
}

std::string pad_right(std::string_view line, int width) {
  int w = display_width(line);
  std::string out(line);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

}  // namespace

Color Color::hex(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return {};
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = hex_digit(text[i + 1]);
    if (v[i] < 0) return {};
  }
  return {static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
          static_cast<uint8_t>(v[4] * 16 + v[5])};
}

Style Style::Foreground(Color c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}
Style Style::Width(int columns) const {
  Style s = *this;
  s.width_ = std::max(0, columns);
  return s;
}
Style Style::PaddingLeft(int columns) const {
  Style s = *this;
  s.padding_left_ = std::max(0, columns);
  return s;
}
Style Style::BorderBottom(Color c) const {
  Style s = *this;
  s.border_bottom_ = c;
  return s;
}
Style Style::MarginBottom(int lines) const {
  Style s = *this;
  s.margin_bottom_ = std::max(0, lines);
  return s;
}

namespace {

std::atomic<int>& colorsSetting() {
  // -1: not decided yet.
  static std::atomic<int> on{-1};
  return on;
}

}  // namespace

bool ColorsEnabled() {
  int v = colorsSetting().load(std::memory_order_relaxed);
  if (v < 0) {
    const char* no_color = std::getenv("NO_COLOR");
    v = (no_color != nullptr && *no_color != '\0') ? 0 : 1;
    colorsSetting().store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

void SetColorsEnabled(bool on) { colorsSetting().store(on ? 1 : 0, std::memory_order_relaxed); }

std::string Style::sgr() const {
  std::string params;
  auto add = [&](std::string_view p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold_) add("1");
  if (italic_) add("3");
  if (fg_ && ColorsEnabled()) add(fmt::format("38;2;{};{};{}", fg_->r, fg_->g, fg_->b));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

std::string wrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::vector<std::string> out;
  for (auto line : lines_of(text)) wrap_line(line, width, out);
  return strings::join(out, "\n");
}

std::string Style::Render(std::string_view input) const {
  // Tabs as four spaces, carriage returns of CRLF pairs dropped.
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\t') text += "    ";
    else if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    else text += input[i];
  }

  if (width_ > 0) text = wrap(text, std::max(1, width_ - padding_left_));

  std::vector<std::string> lines;
  std::string open = sgr();
  for (auto line : lines_of(text)) {
    std::string l(padding_left_, ' ');
    if (!open.empty() && !line.empty()) {
      l += open;
      l += line;
      l += kReset;
    } else {
      l += line;
    }
    lines.push_back(std::move(l));
  }

  // Fill every line to the block's width when there is more than one line or a width.
  int widest = 0;
  for (const auto& l : lines) widest = std::max(widest, display_width(l));
  int fill = std::max(widest, width_);
  if (lines.size() > 1 || width_ > 0)
    for (auto& l : lines) l = pad_right(l, fill);
  else
    fill = widest;

  std::string out = strings::join(lines, "\n");
  if (border_bottom_) {
    std::string rule;
    for (int i = 0; i < fill; ++i) rule += "\u2500";
    out += "\n";
    if (ColorsEnabled()) {
      out += fmt::format("\x1b[38;2;{};{};{}m", border_bottom_->r, border_bottom_->g, border_bottom_->b);
      out += rule;
      out += kReset;
    } else {
      out += rule;
    }
  }
  for (int i = 0; i < margin_bottom_; ++i) out += "\n";
  return out;
}

std::string JoinHorizontalTop(const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(lines_of(b));
    widths.push_back(block_width(b));
    height = std::max(height, split.back().size());
  }
  std::vector<std::string> rows(height);
  for (size_t r = 0; r < height; ++r) {
    for (size_t k = 0; k < blocks.size(); ++k) {
      std::string_view line = r < split[k].size() ? split[k][r] : std::string_view{};
      rows[r] += pad_right(line, widths[k]);
    }
  }
  return strings::join(rows, "\n");
}

std::string JoinVertical(const std::vector<std::string>& blocks) {
  std::vector<std::string> rows;
  int widest = 0;
  for (const auto& b : blocks) {
    for (auto line : lines_of(b)) rows.emplace_back(line);
    widest = std::max(widest, block_width(b));
  }
  for (auto& r : rows) r = pad_right(r, widest);
  return strings::join(rows, "\n");
}

}  // namespace agent::ui::term
