// Dialogs on a Linux desktop through zenity, in the same pattern as the
// scripted dialogs: fixed options, every user text an argument of its own
// in the "--option=value" form (a text that starts with dashes stays a
// value), Pango markup switched off so that a name cannot format the text.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/platform/dialogs/dialog.hpp"

namespace quillowmar::platform {

// zenityArgs are zenity's arguments for the dialog: one button is an
// information (note), warning (caution) or error (stop) dialog with that
// button; more buttons are a question whose first label is the cancel
// button, whose last label is the OK button and whose other labels are
// extra buttons.
std::vector<std::string> zenityArgs(const dialog& d);

// zenityResult reads the clicked button from zenity's exit status and output:
// 0 the OK button, 1 an extra button's label on standard output or else the
// cancel button (closing the window counts as cancel; a dialog with one
// button only fails with "dialog closed"), 5 gave up. A zenity that could not
// start (no start at all, or GTK's "cannot open display" on standard error,
// which comes with the exit status of a cancel) fails and is no answer.
base::Result<dialogResult> zenityResult(const base::ProcessResult& r, const dialog& d);

dialogTool zenityTool();

}  // namespace quillowmar::platform
