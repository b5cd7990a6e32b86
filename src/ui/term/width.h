#pragma once
// Display widths of terminal text: how many columns a rune or a line takes,
// with ANSI escape sequences taking none.

#include <string>
#include <string_view>

namespace agent::ui::term {

// Columns a rune takes: 0 for combining marks and zero-width format
// characters, 2 for East Asian wide and full-width runes and emoji shown as
// pictures, 1 otherwise (including the ambiguous-width punctuation used here:
// "→", "—", "°", "μ", "…", "²", "·", "─", the Braille spinner, "✔ ✘ ✕").
int rune_width(char32_t r);

// Decodes the UTF-8 sequence at s[i] and advances i; an invalid byte decodes
// as U+FFFD and advances by one.
char32_t decode_utf8(std::string_view s, size_t& i);

// Length of the escape sequence starting at s[i] (s[i] == ESC), 0 when none.
size_t escape_length(std::string_view s, size_t i);

// Columns of a text without line breaks; escape sequences take none.
int display_width(std::string_view s);

// The widest line of a block.
int block_width(std::string_view s);

// The text without escape sequences.
std::string strip_ansi(std::string_view s);

// The line cut to at most `width` columns; escape sequences are kept and an
// open style is closed.
std::string truncate(std::string_view line, int width);

}  // namespace agent::ui::term
