// The colours and text styles every screen of the workbench shares.
//
// They are constant values, built once before main runs and only read
// afterwards. A view that needs a variant (a fixed width, another border
// colour) derives a copy: `styles::BoxStyle.Width(40)`; the shared value
// stays as it is.
#pragma once

#include "tui/color.h"
#include "tui/list.h"
#include "tui/style.h"

namespace workbench::styles {

// Adaptive colours: the first value for light backgrounds, the second for dark.
extern const tui::AdaptiveColor ColorPrimary;  // titles, highlights, running and selected items
extern const tui::AdaptiveColor ColorMuted;    // secondary text, help lines, idle states
extern const tui::AdaptiveColor ColorSuccess;  // completed and positive states
extern const tui::AdaptiveColor ColorError;    // failures and error text
extern const tui::AdaptiveColor ColorBorder;   // frame borders

extern const tui::Style TitleStyle;      // bold, primary, one empty line below
extern const tui::Style SubtitleStyle;   // muted
extern const tui::Style HighlightStyle;  // bold, primary
extern const tui::Style MutedStyle;      // muted
extern const tui::Style ErrorStyle;      // error colour
extern const tui::Style SuccessStyle;    // success colour
// BoxStyle: rounded border in ColorBorder, one blank column inside on the
// left and right, none above or below. With Width(W) the box is W columns
// inside its border, that padding included.
extern const tui::Style BoxStyle;
extern const tui::Style HelpStyle;  // muted, one empty line above

// ListItemLook: the list widget's standard item look, with the selected
// item's title in ColorPrimary and its description in ColorMuted, both behind
// a left bar in ColorPrimary.
tui::ListItemStyles ListItemLook();

}  // namespace workbench::styles
