#pragma once
// The palette of the step view and the results page.

#include "ui/term/style.h"

namespace agent::ui {

using term::Color;
using term::Style;

inline const Color kCyan = Color::hex("#67DEF9");
inline const Color kText = Color::hex("#E2E8F0");
inline const Color kMuted = Color::hex("#A1A1AA");

inline const Style titleStyle = Style().Foreground(kCyan);
inline const Style ruleStyle = Style().Foreground(kCyan);
inline const Style textStyle = Style().Foreground(kText);
inline const Style runningStyle = Style().Foreground(Color::hex("#94A3B8"));
inline const Style doneStyle = Style().Foreground(Color::hex("#00FF88"));
inline const Style failedStyle = Style().Foreground(Color::hex("#FF5555"));
inline const Style spinnerStyle = Style().Foreground(kCyan);
inline const Style logStyle = Style().Foreground(kMuted).Width(75).PaddingLeft(3);
inline const Style debugLogStyle = Style().Foreground(kCyan).Width(75).PaddingLeft(3);
inline const Style errorLogStyle = Style().Foreground(Color::hex("#F87171")).Width(75).PaddingLeft(3);
// Mid grey: readable (contrast of 4.5:1 or more) on dark and light backgrounds
// alike, for the trace ID that support asks for.
inline const Color kTraceColor = Color::hex("#767676");
inline const Style traceStyle = Style().Foreground(kTraceColor).Italic();

inline const Style sectionStyle =
    Style().Bold().Foreground(kText).BorderBottom(Color::hex("#4A5568")).MarginBottom(1);
inline const Style kvLabelStyle = Style().Foreground(kMuted);
inline const Style kvValueStyle = Style().Foreground(kText);
inline const Style llmTitleStyle = Style().Bold().Foreground(kText);
inline const Style tableHeaderStyle = Style().Foreground(kMuted).BorderBottom(kMuted);
inline const Style rowStyle = Style().Foreground(kText);
inline const Style altRowStyle = Style().Foreground(Color::hex("#718096"));

}  // namespace agent::ui
