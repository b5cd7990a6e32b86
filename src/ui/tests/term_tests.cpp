// Display widths, styling and key decoding of the terminal toolkit.

#include <clocale>
#include <cwchar>
#include <locale.h>

#include <gtest/gtest.h>

#include "ui/term/program.h"
#include "ui/term/style.h"
#include "ui/term/width.h"
#include "util/strings.h"

namespace agent::ui::term {
namespace {

std::vector<std::string> lines(const std::string& block) {
  std::vector<std::string> out;
  for (auto l : strings::split(block, "\n")) out.emplace_back(l);
  return out;
}

// The C library's own table (C.UTF-8) is an independent judge of widths.
int libc_width(char32_t r) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return -2;
  locale_t old = uselocale(utf8);
  int w = wcwidth(static_cast<wchar_t>(r));
  uselocale(old);
  return w;
}

TEST(Width, GlyphsOfTheViewsAgreeWithTheCLibrary) {
  // Every glyph the step view and the results page draw, plus wide and
  // zero-width neighbours that must not be mistaken for them.
  const char32_t runes[] = {U'⣾', U'⣽', U'⣻', U'⢿', U'⡿', U'⣟', U'⣯', U'⣷', U'✔', U'✘', U'✕', U'→', U'—', U'°',
                            U'μ', U'…', U'²', U'·', U'─', U'A', U'é', U'中', U'한', U'！', U'😀', U'\u0301',
                            U'\u200B', U'\uFE0F', U'🚀', U'⌚', U'\u3000'};
  if (libc_width(U'A') != 1) GTEST_SKIP() << "no C.UTF-8 locale";
  for (char32_t r : runes) EXPECT_EQ(rune_width(r), libc_width(r)) << "U+" << std::hex << static_cast<uint32_t>(r);
}

TEST(Width, TextWidthsSkipEscapesAndCountColumns) {
  EXPECT_EQ(display_width("⣾  Running..."), 13);
  EXPECT_EQ(display_width("\x1b[38;2;1;2;3m✔ Done\x1b[0m"), 6);
  EXPECT_EQ(display_width("Fit R²"), 6);
  EXPECT_EQ(display_width("表格"), 4);
  EXPECT_EQ(display_width("\xff\xfe"), 2);  // each invalid byte shows as one replacement character
  EXPECT_EQ(strip_ansi("\x1b[1;3mA\x1b[0m\x1b]0;t\x07" "B"), "AB");
}

TEST(Width, TruncateKeepsStylesClosedAndNeverSplitsAWideRune) {
  EXPECT_EQ(truncate("\x1b[31mabcdef\x1b[0m", 3), "\x1b[31mabc\x1b[0m");
  EXPECT_EQ(truncate("ab中cd", 3), "ab");
  EXPECT_EQ(truncate("abc", 10), "abc");
  EXPECT_EQ(display_width(truncate("→ " + std::string(200, 'x'), 40)), 40);
}

TEST(Style, ColoursBoldAndItalicAreTwentyFourBitSgr) {
  Style s = Style().Foreground(Color::hex("#67DEF9")).Bold().Italic();
  EXPECT_EQ(s.Render("hi"), "\x1b[1;3;38;2;103;222;249mhi\x1b[0m");
  EXPECT_EQ(Style().Render("plain"), "plain");
  EXPECT_EQ(Color::hex("#00FF88"), (Color{0, 255, 136}));
  EXPECT_EQ(Color::hex("bogus"), (Color{0, 0, 0}));
}

TEST(Style, WidthWrapsWordsInsideTheIndentAndFillsLines) {
  Style s = Style().Width(20).PaddingLeft(3);
  std::string out = strip_ansi(s.Render("the quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(lines(out), (std::vector<std::string>{"   the quick brown  ", "   fox jumps over   ",
                                                   "   the lazy dog     "}));
  // A word longer than the line is cut.
  out = strip_ansi(Style().Width(6).Render("abcdefghij kl"));
  EXPECT_EQ(lines(out), (std::vector<std::string>{"abcdef", "ghij  ", "kl    "}));
  // Existing line breaks stay; every line is filled to the width.
  out = strip_ansi(Style().Width(8).Render("a\nbb"));
  EXPECT_EQ(lines(out), (std::vector<std::string>{"a       ", "bb      "}));
}

TEST(Style, WrappedStyledLinesEachCarryTheirOwnColour) {
  std::string out = Style().Foreground(Color{1, 2, 3}).Width(5).Render("aaa bbb");
  auto ls = lines(out);
  ASSERT_EQ(ls.size(), 2u);
  for (const auto& l : ls) {
    EXPECT_EQ(l.rfind("\x1b[38;2;1;2;3m", 0), 0u) << l;
    EXPECT_NE(l.find("\x1b[0m"), std::string::npos) << l;
  }
  // Wrapping text that is already styled closes the style at the break and opens it again.
  std::string w = wrap("\x1b[31maaa bbb\x1b[0m", 3);
  EXPECT_EQ(w, "\x1b[31maaa\x1b[0m\n\x1b[31mbbb\x1b[0m");
}

TEST(Style, BorderAndMarginBelowTheBlock) {
  Style section = Style().Bold().BorderBottom(Color{74, 85, 104}).MarginBottom(1);
  EXPECT_EQ(strip_ansi(section.Render("Thermal")), "Thermal\n───────\n");
  Style header = Style().Width(10).BorderBottom(Color{1, 1, 1});
  EXPECT_EQ(strip_ansi(header.Render("GPU ID")), "GPU ID    \n──────────");
}

TEST(Style, JoinHorizontalAlignsAtTheTopAndFillsShortBlocks) {
  std::string joined = JoinHorizontalTop({"ab\ncd\nef", "X", "\x1b[31m12\x1b[0m\n3"});
  EXPECT_EQ(lines(strip_ansi(joined)), (std::vector<std::string>{"abX12", "cd 3 ", "ef   "}));
  EXPECT_EQ(lines(JoinVertical({"abc", "d"})), (std::vector<std::string>{"abc", "d  "}));
}

TEST(Keys, RawInputDecodesToKeyNames) {
  std::string buf = "\x03" "a\r\x1b[A\x1b[B\x7f\tä\x1b" "x\x01";
  EXPECT_EQ(parse_keys(buf), (std::vector<std::string>{"ctrl+c", "a", "enter", "up", "down", "backspace", "tab",
                                                       "ä", "alt+x", "ctrl+a"}));
  EXPECT_TRUE(buf.empty());
  // An incomplete sequence waits for the rest.
  buf = "q\x1b[";
  EXPECT_EQ(parse_keys(buf), (std::vector<std::string>{"q"}));
  EXPECT_EQ(buf, "\x1b[");
  buf += "C";
  EXPECT_EQ(parse_keys(buf), (std::vector<std::string>{"right"}));
  buf = "\xc3";
  EXPECT_TRUE(parse_keys(buf).empty());
  EXPECT_EQ(buf, "\xc3");
}

}  // namespace
}  // namespace agent::ui::term
