#pragma once
// Text styling for the terminal: 24-bit foreground colours, bold, italic, a
// fixed block width with word wrapping and a left indent inside the block, a
// bottom border line and a bottom margin; blocks joined side by side or stacked.
//
// A style renders text into a block: a string of lines separated by "\n",
// each line carrying its own escape sequences, so blocks can be joined freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::ui::term {

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  // "#RRGGBB"; anything else gives black.
  static Color hex(std::string_view text);
  bool operator==(const Color&) const = default;
};

class Style {
 public:
  Style Foreground(Color c) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  // The block's width in columns, the left indent included; longer text wraps
  // and shorter lines are filled with spaces.
  Style Width(int columns) const;
  Style PaddingLeft(int columns) const;
  // A line of "─" as wide as the block under it, in the given colour.
  Style BorderBottom(Color c) const;
  Style MarginBottom(int lines) const;

  std::string Render(std::string_view text) const;

  int width() const { return width_; }

 private:
  std::string sgr() const;

  std::optional<Color> fg_;
  bool bold_ = false;
  bool italic_ = false;
  int width_ = 0;
  int padding_left_ = 0;
  std::optional<Color> border_bottom_;
  int margin_bottom_ = 0;
};

// Whether styles draw colours. Off when the environment variable NO_COLOR is
// set and not empty (https://no-color.org), read once; bold and italic stay.
bool ColorsEnabled();
// Overrides what the environment said (tests).
void SetColorsEnabled(bool on);

// Word-wraps text at `width` columns: breaks at spaces, cuts words longer than
// the width, keeps existing line breaks; styles open at a break are closed at
// the end of the line and opened again on the next one.
std::string wrap(std::string_view text, int width);

// Blocks side by side, aligned at their tops; shorter blocks are filled with
// blank lines and every line of a block is filled to the block's width.
std::string JoinHorizontalTop(const std::vector<std::string>& blocks);

// Blocks one under the other, aligned left; lines filled to the widest.
std::string JoinVertical(const std::vector<std::string>& blocks);

}  // namespace agent::ui::term
