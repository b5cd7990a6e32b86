#pragma once
// What a terminal shows after a stream of output: enough of a VT100 for the
// program's inline drawing (text, carriage return, line feed, cursor up,
// erase in line / display, styles ignored), with the lines scrolled off the
// top kept as the terminal's history (and, as in tmux, a screen erased from
// its first cell). Every character takes one column.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace agent::ui::testing {

class Screen {
 public:
  Screen(int cols, int rows) : cols_(cols), rows_(rows), lines_(static_cast<size_t>(rows)) {}

  // Applies output; an escape sequence this model does not know is recorded.
  void feed(std::string_view out) {
    size_t i = 0;
    while (i < out.size()) {
      unsigned char c = static_cast<unsigned char>(out[i]);
      if (c == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
        size_t j = i + 2;
        while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7e)) ++j;
        if (j >= out.size()) break;
        csi(std::string(out.substr(i + 2, j - i - 2)), out[j]);
        i = j + 1;
      } else if (c == '\r') {
        col_ = 0;
        wrap_ = false;
        ++i;
      } else if (c == '\n') {
        line_feed();
        ++i;
      } else if (c < 0x20) {
        ++i;
      } else {
        size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        put(std::string(out.substr(i, len)));
        i += len;
      }
    }
  }

  // History and screen, top to bottom, trailing spaces and empty bottom rows dropped.
  std::vector<std::string> all() const {
    std::vector<std::string> out = history_;
    for (int r = 0; r < rows_; ++r) out.push_back(text(r));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  std::vector<std::string> visible() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) out.push_back(text(r));
    return out;
  }
  int cursor_row() const { return row_; }
  int cursor_col() const { return col_; }
  const std::vector<std::string>& unknown() const { return unknown_; }

 private:
  using Row = std::vector<std::string>;  // one character per cell

  std::string text(int r) const {
    std::string s;
    for (const auto& cell : lines_[static_cast<size_t>(r)]) s += cell.empty() ? " " : cell;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  void line_feed() {
    wrap_ = false;
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    std::string top = text(0);
    history_.push_back(top);
    lines_.erase(lines_.begin());
    lines_.emplace_back();
  }

  void put(std::string ch) {
    if (wrap_) {
      col_ = 0;
      line_feed();
    }
    Row& line = lines_[static_cast<size_t>(row_)];
    if (line.size() <= static_cast<size_t>(col_)) line.resize(static_cast<size_t>(col_) + 1);
    line[static_cast<size_t>(col_)] = std::move(ch);
    if (col_ + 1 >= cols_) {
      wrap_ = true;  // the next character goes to the next line
    } else {
      ++col_;
    }
  }

  void csi(const std::string& params, char final) {
    int n = params.empty() || params[0] == '?' ? 0 : std::atoi(params.c_str());
    Row& line = lines_[static_cast<size_t>(row_)];
    switch (final) {
      case 'A':
        row_ = std::max(0, row_ - std::max(n, 1));
        wrap_ = false;
        return;
      case 'K':
        if (n == 2) {
          line.clear();
        } else if (n == 0 && line.size() > static_cast<size_t>(col_)) {
          line.resize(static_cast<size_t>(col_));
        }
        return;
      case 'J':
        if (n == 0 && row_ == 0 && col_ == 0) {
          // As tmux does: a screen erased from its first cell goes to the history.
          for (int r = 0; r < rows_; ++r) history_.push_back(text(r));
          for (auto& l : lines_) l.clear();
          return;
        }
        if (n == 0) {
          if (line.size() > static_cast<size_t>(col_)) line.resize(static_cast<size_t>(col_));
          for (int r = row_ + 1; r < rows_; ++r) lines_[static_cast<size_t>(r)].clear();
          return;
        }
        break;
      case 'm':
        return;
      case 'h':
      case 'l':
        if (params == "?25") return;  // cursor shown / hidden
        break;
      default:
        break;
    }
    unknown_.push_back(params + final);
  }

  int cols_;
  int rows_;
  std::vector<Row> lines_;
  std::vector<std::string> history_;
  int row_ = 0;
  int col_ = 0;
  bool wrap_ = false;
  std::vector<std::string> unknown_;
};

}  // namespace agent::ui::testing
