// The dialogs of the installation and the management menu: a notice, a
// yes/no question, a hidden text prompt and a choice from a list. A dialog
// the user cancels returns the error "abgebrochen" (kAborted).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.hpp"

namespace quillowmar::cmd {

inline constexpr const char* kIconNote = "note";
inline constexpr const char* kIconStop = "stop";

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Message shows text until the user closes it; failures are ignored.
  virtual void Message(const std::string& title, const std::string& text, const std::string& icon) = 0;
  // Confirm is true only when the user chose the confirm button.
  virtual bool Confirm(const std::string& title, const std::string& text, const std::string& confirm,
                       const std::string& cancel) = 0;
  // PromptSecret returns the hidden text typed, or ErrAborted.
  virtual base::Result<std::string> PromptSecret(const std::string& title, const std::string& prompt) = 0;
  // Choose returns the chosen item, or ErrAborted.
  virtual base::Result<std::string> Choose(const std::string& title, const std::string& prompt,
                                           const std::vector<std::string>& items) = 0;
};

// NewDialogs returns the dialogs of this platform: the scripted dialogs on
// macOS; elsewhere terminal dialogs (NewTerminalDialogs).
std::shared_ptr<Dialogs> NewDialogs();
// NewScriptedDialogs shows the system's scripted dialogs (osascript).
std::shared_ptr<Dialogs> NewScriptedDialogs();
// NewTerminalDialogs asks on standard error and reads the answers from
// standard input (hidden where secret); with no terminal every question
// counts as cancelled and notices go to standard error.
std::shared_ptr<Dialogs> NewTerminalDialogs();

}  // namespace quillowmar::cmd
