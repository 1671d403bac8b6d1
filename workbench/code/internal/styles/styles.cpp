/*
 * Defines the shared colours, then the styles built from them, as namespace-scope constants. Each
 * style starts from an empty Style and chains its settings. ListItemLook returns a fresh copy of
 * the list widget's defaults with the selected item restyled. It builds the left bar once and
 * derives the title and description styles from it, so the two differ only in colour.
 */
#include "internal/styles/styles.h"

namespace workbench::styles {

// Colours first: the styles below are built from them, in this order.
const tui::AdaptiveColor ColorPrimary{"#5A4FCF", "#9B8FFF"};
const tui::AdaptiveColor ColorMuted{"#6B7280", "#9CA3AF"};
const tui::AdaptiveColor ColorSuccess{"#16A34A", "#4ADE80"};
const tui::AdaptiveColor ColorError{"#DC2626", "#F87171"};
const tui::AdaptiveColor ColorBorder{"#D1D5DB", "#374151"};

// MarginBottom(1) adds one blank line under the text, padded to the text's width.
const tui::Style TitleStyle = tui::Style().Bold().Foreground(ColorPrimary).MarginBottom(1);
const tui::Style SubtitleStyle = tui::Style().Foreground(ColorMuted);
const tui::Style HighlightStyle = tui::Style().Bold().Foreground(ColorPrimary);
const tui::Style MutedStyle = tui::Style().Foreground(ColorMuted);
const tui::Style ErrorStyle = tui::Style().Foreground(ColorError);
const tui::Style SuccessStyle = tui::Style().Foreground(ColorSuccess);
const tui::Style BoxStyle =
    tui::Style().BorderStyle(tui::RoundedBorder()).BorderForeground(ColorBorder).Padding(0, 1);
const tui::Style HelpStyle = tui::Style().Foreground(ColorMuted).MarginTop(1);

tui::ListItemStyles ListItemLook() {
  tui::ListItemStyles look = tui::DefaultListItemStyles();
  // Only one of the four side flags is set, so the border draws just the bar, with one column of
  // padding after it.
  tui::Style bar = tui::Style()
                       .BorderStyle(tui::LeftBar(), false, false, false, true)
                       .BorderForeground(ColorPrimary)
                       .PaddingLeft(1);
  // Each Foreground call derives a new style from `bar`, so the title and description share the
  // bar and padding and differ only in colour.
  look.SelectedTitle = bar.Foreground(ColorPrimary);
  look.SelectedDesc = bar.Foreground(ColorMuted);
  return look;
}

}  // namespace workbench::styles
