#include "agent/internal/platform/dialogs/dialog.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace quillowmar::platform {
namespace {

std::string trimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

base::Result<dialogResult> osascriptResult(const base::ProcessResult& r, const dialog&) {
  if (!r.status) return base::Fail(r.status.error());
  return parseDialogResult(r.out);
}

// run starts the tool with the arguments and waits for it; nothing bounds
// the wait but the user (the free functions are the management menu's).
base::ProcessResult run(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  return base::Exec(base::Background(), cmd);
}

std::vector<std::string> withProgram(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return args;
}

}  // namespace

const char* const kPromptSecretScript =
    "on run argv\n"
    "\ttell current application to activate\n"
    "\tset r to display dialog (item 1 of argv) with title (item 2 of argv) default answer \"\" with hidden answer "
    "buttons {\"Abbrechen\", \"OK\"} default button \"OK\" cancel button \"Abbrechen\"\n"
    "\treturn text returned of r\n"
    "end run";

const char* const kChooseScript =
    "on run argv\n"
    "\ttell current application to activate\n"
    "\tset r to choose from list (items 3 thru -1 of argv) with title (item 2 of argv) with prompt (item 1 of argv) "
    "OK button name \"Auswählen\" cancel button name \"Schließen\"\n"
    "\tif r is false then return \"\"\n"
    "\treturn item 1 of r\n"
    "end run";

std::string dialogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += '\n';
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += ' ';  // U+0080…U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string> dialog::args() const {
  std::string def = defaultButton;
  if (def.empty() && !buttonLabels.empty()) def = buttonLabels.back();
  std::string ic = (icon == "stop" || icon == "caution") ? icon : "note";
  std::string script =
      "on run argv\n\tset theButtons to items 5 thru -1 of argv\n\ttell current application to activate\n"
      "\tset r to display dialog (item 1 of argv) with title (item 2 of argv) buttons theButtons default button "
      "(item 3 of argv) with icon ";
  script += ic;
  if (giveUpAfter > 0) script += " giving up after (item 4 of argv) as integer";
  script += "\n\treturn (button returned of r) & \"|\" & ";
  script += giveUpAfter > 0 ? "(gave up of r as text)" : "\"false\"";
  script += "\nend run";
  std::vector<std::string> out = {"-e", std::move(script), "--", dialogText(message), dialogText(title), def,
                                  std::to_string(giveUpAfter)};
  out.insert(out.end(), buttonLabels.begin(), buttonLabels.end());
  return out;
}

dialogResult parseDialogResult(std::string_view output) {
  std::string s(base::TrimSpace(output));
  size_t bar = s.rfind('|');
  if (bar == std::string::npos) return {};
  return dialogResult{s.substr(0, bar), s.substr(bar + 1) == "true"};
}

base::Error ErrCancelled() { return base::ErrAborted(); }

dialogTool osascriptTool() {
  return dialogTool{"osascript", [](const dialog& d) { return d.args(); }, osascriptResult};
}

base::Result<dialogResult> runDialog(const base::Ctx& ctx, const dialogTool& tool, const dialog& d) {
  base::Command cmd;
  cmd.argv = withProgram(tool.program, tool.args(d));
  return tool.result(base::Exec(ctx, cmd), d);
}

void Message(const std::string& title, const std::string& text, const std::string& icon) {
  dialog d{title, text, {"OK"}, "OK", icon, 0};
  (void)run(withProgram("osascript", d.args()));
}

bool Confirm(const std::string& title, const std::string& text, const std::string& confirm,
             const std::string& cancel) {
  dialog d{title, text, {cancel, confirm}, confirm, "note", 0};
  auto r = run(withProgram("osascript", d.args()));
  if (!r.status) return false;
  auto res = parseDialogResult(r.out);
  return res.button == confirm && !res.gaveUp;
}

base::Result<std::string> PromptSecret(const std::string& title, const std::string& prompt) {
  auto r = run({"osascript", "-e", kPromptSecretScript, "--", dialogText(prompt), dialogText(title)});
  if (!r.status) return base::Fail(ErrCancelled());
  return trimLineEnds(std::move(r.out));
}

base::Result<std::string> Choose(const std::string& title, const std::string& prompt,
                                 const std::vector<std::string>& items) {
  std::vector<std::string> argv = {"osascript", "-e", kChooseScript, "--", dialogText(prompt), dialogText(title)};
  argv.insert(argv.end(), items.begin(), items.end());
  auto r = run(std::move(argv));
  if (!r.status) return base::Fail(ErrCancelled());
  std::string chosen = trimLineEnds(std::move(r.out));
  if (chosen.empty()) return base::Fail(ErrCancelled());
  return chosen;
}

shownDialog::shownDialog(dialogTool tool) : tool_(std::move(tool)) {}

shownDialog::~shownDialog() { close(); }

bool shownDialog::Visible() {
  std::lock_guard lk(mu);
  return static_cast<bool>(cmd);
}

void shownDialog::show(const base::LoggerPtr& log, completion done, const std::string& title,
                       const std::string& message, std::vector<std::string> labels, std::string defaultButton,
                       std::string icon, int giveUpAfter) {
  auto lg = log ? log : base::Logger::Discard();
  std::lock_guard lk(mu);
  std::string key = title + '\0' + message;
  if (cmd && key == text) return;  // the same dialog is already visible
  stopLocked();
  // The tool is looked up now, so that a missing one records no dialog;
  // the waiter starts it.
  const char* path = ::getenv("PATH");
  if (auto found = base::LookPath(tool_.program, path ? path : "/usr/local/bin:/usr/bin:/bin"); !found) {
    lg->Printf("dialog: %v", found.error());
    return;
  }
  ++gen;
  auto [ctx, kill] = base::WithCancel(base::Background());
  cmd = kill;
  text = std::move(key);
  dialog d{title, message, std::move(labels), std::move(defaultButton), std::move(icon), giveUpAfter};
  waiters.Go("dialog", [this, g = gen, ctx = ctx, d = std::move(d), lg, done = std::move(done)]() mutable {
    wait(g, std::move(ctx), std::move(d), std::move(lg), std::move(done));
  });
}

void shownDialog::wait(uint64_t g, base::Ctx ctx, dialog d, base::LoggerPtr log, completion done) {
  auto res = runDialog(ctx, tool_, d);
  {
    std::lock_guard lk(mu);
    if (gen != g) return;  // replaced or hidden meanwhile
    cmd = nullptr;
    text.clear();
  }
  if (!res) {
    log->Printf("dialog: %v", res.error());
    return;
  }
  if (done) done(res->button);
}

void shownDialog::stopLocked() {
  ++gen;
  if (cmd) std::exchange(cmd, nullptr)();  // kills the process group
  text.clear();
}

void shownDialog::hide() {
  std::lock_guard lk(mu);
  stopLocked();
}

void shownDialog::close() {
  hide();
  waiters.Wait();
}


int giveUpSeconds(base::Duration limit) {
  auto s = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return static_cast<int>(std::clamp<int64_t>(s, 0, 1 << 30));
}

dialog consentQuestion(std::string text) {
  return dialog{"Quillowmar Fernwartung", std::move(text), {"Ablehnen", "Zulassen"}, "Ablehnen", "caution", 0};
}

dialog recordingQuestion(std::string text) {
  return dialog{"Quillowmar – Datenschutzhinweis zur Aufzeichnung", std::move(text), {"Ablehnen", "Zulassen"},
                "Ablehnen", "caution", 0};
}

bool askQuestion(const std::shared_ptr<base::Clock>& clock, const dialogTool& tool, base::Duration killGrace,
                 base::Duration limit, dialog d, base::Logger& log, const base::Ctx& parent,
                 const base::Ctx& until) {
  if (limit <= base::Duration::zero()) return false;
  const base::MonoTime deadline = clock->Mono() + limit;
  d.giveUpAfter = giveUpSeconds(limit);
  auto [ctx, stop] = base::WithDeadline(parent ? parent : base::Background(clock), deadline + killGrace);
  base::Registration ended;
  if (until) ended = until->OnDone(stop);
  auto res = runDialog(ctx, tool, d);
  ended.Release();
  stop();
  if (until && until->Done()) return false;  // closed early: no answer, nothing to log
  if (!res) {
    log.Printf("consent dialog: %v", res.error());
    return false;
  }
  return res->button == "Zulassen" && !res->gaveUp && clock->Mono() <= deadline;
}

}  // namespace quillowmar::platform
