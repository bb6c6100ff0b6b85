#include "agent/internal/platform/dialogs/zenity.hpp"

#include "internal/base/format.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::platform {

std::vector<std::string> zenityArgs(const dialog& d) {
  std::vector<std::string> out;
  const std::string& ic = d.icon;
  const auto& labels = d.buttonLabels;
  if (labels.size() <= 1) {
    out.push_back(ic == "stop" ? "--error" : ic == "caution" ? "--warning" : "--info");
    out.push_back("--ok-label=" + (labels.empty() ? std::string("OK") : labels.front()));
  } else {
    out.push_back("--question");
    out.push_back(std::string("--icon-name=") +
                  (ic == "stop" ? "dialog-error" : ic == "caution" ? "dialog-warning" : "dialog-information"));
    out.push_back("--cancel-label=" + labels.front());
    out.push_back("--ok-label=" + labels.back());
    for (size_t i = 1; i + 1 < labels.size(); ++i) out.push_back("--extra-button=" + labels[i]);
    if (!d.defaultButton.empty() && d.defaultButton == labels.front()) out.push_back("--default-cancel");
  }
  out.push_back("--no-markup");
  out.push_back("--title=" + dialogText(d.title));
  out.push_back("--text=" + dialogText(d.message));
  if (d.giveUpAfter > 0) out.push_back("--timeout=" + std::to_string(d.giveUpAfter));
  return out;
}

namespace {

// startFailure is the reason zenity gave on standard error when it ended
// before showing anything: it exits with the status of a cancel or a closed
// window then (GTK's "cannot open display").
std::string startFailure(const std::string& err) {
  for (std::string_view mark : {"cannot open display", "Cannot open display"}) {
    const size_t at = err.find(mark);
    if (at == std::string::npos) continue;
    size_t end = err.find('\n', at);
    std::string reason = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\r')) reason.pop_back();
    return reason;
  }
  return {};
}

}  // namespace

base::Result<dialogResult> zenityResult(const base::ProcessResult& r, const dialog& d) {
  if (r.pid == 0 || r.signal != 0) return base::Fail(r.status.error());
  if (r.exit_code != 0) {
    if (std::string why = startFailure(r.err); !why.empty()) {
      return base::Fail(base::Errorf("zenity did not start: %s", why));
    }
  }
  const auto& labels = d.buttonLabels;
  switch (r.exit_code) {
    case 0:
      return dialogResult{labels.empty() ? std::string("OK") : labels.back(), false};
    case 5:
      return dialogResult{"", true};
    case 1: {
      std::string out = r.out;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      for (size_t i = 1; i + 1 < labels.size(); ++i) {
        if (labels[i] == out) return dialogResult{out, false};
      }
      if (labels.size() >= 2) return dialogResult{labels.front(), false};
      return base::Fail(base::Error("dialog closed"));
    }
    default:
      return base::Fail(r.status ? base::Error(base::Format("exit status %d", r.exit_code)) : r.status.error());
  }
}

dialogTool zenityTool() { return dialogTool{"zenity", zenityArgs, zenityResult}; }

}  // namespace quillowmar::platform
