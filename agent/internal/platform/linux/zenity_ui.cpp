#include "agent/internal/platform/linux/zenity_ui.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "agent/internal/platform/dialogs/zenity.hpp"
#include "agent/internal/platform/linux/terminal_ui.hpp"
#include "internal/base/format.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::platform {
namespace {

// The write end of the running interface's signal pipe, for the handler.
std::atomic<int> g_zenity_signal_fd{-1};

extern "C" void OnZenitySignal(int sig) {
  int saved = errno;
  int fd = g_zenity_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

int giveUpSeconds(base::Duration limit) {
  auto s = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return static_cast<int>(std::clamp<int64_t>(s, 0, 1 << 30));
}

}  // namespace

std::string DesktopConsentText(const std::string& technician) {
  return technician +
         " möchte sich mit diesem Computer verbinden und ihn fernsteuern.\n\nNur zulassen, wenn Sie die Verbindung "
         "selbst angefordert haben.";
}

std::string DesktopRecordingText(const std::string& technician) {
  return RecordingNotice(technician) + "\n\nAufzeichnung zulassen?";
}

std::string DesktopCodeText(const std::string& code, base::WallTime expires) {
  std::string text = "Ihre Nummer:\n\n" + FormatCode(code) + "\n\nNennen Sie diese Nummer Ihrem Techniker.";
  if (expires != base::WallTime{}) {
    std::time_t t = std::chrono::system_clock::to_time_t(expires);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    text += base::Format("\nGültig bis %02d:%02d Uhr.", tm.tm_hour, tm.tm_min);
  }
  return text;
}

std::string DesktopBannerText(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return base::Format("Fernwartung aktiv\n\n%s steuert diesen Computer.", names[0]);
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : "\n") + n;
  return base::Format("Fernwartung aktiv\n\n%d Techniker steuern diesen Computer:\n%s", names.size(), joined);
}

bool ZenityAvailable() {
  const char* path = ::getenv("PATH");
  return base::LookPath("zenity", path ? path : "/usr/local/bin:/usr/bin:/bin").has_value();
}

ZenityUI::ZenityUI(std::string mode, base::LoggerPtr log, ZenityUIOptions opts)
    : mode_(std::move(mode)),
      log_(log ? std::move(log) : base::Logger::Discard()),
      opts_(std::move(opts)),
      quitFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      main_(opts_.tool),
      banner_(opts_.tool) {}

ZenityUI::~ZenityUI() {
  main_.hide();
  banner_.hide();
  disconnects_.Wait();
  if (quitFd_ >= 0) ::close(quitFd_);
}

void ZenityUI::OnExit(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onExit_ = std::move(fn);
}

void ZenityUI::Quit() {
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
  }
  main_.hide();
  banner_.hide();
  if (quitFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(quitFd_, &one, sizeof one);
  }
}

base::Status ZenityUI::Run() {
  {
    std::lock_guard lk(mu_);
    if (quit_) return base::Ok();
  }
  if (quitFd_ < 0) return base::Fail(base::Error("zenity UI: no event descriptor"));
  int p[2] = {-1, -1};
  struct sigaction oldInt {}, oldTerm {};
  bool handling = false;
  if (opts_.handleSignals && ::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    int expected = -1;
    if (g_zenity_signal_fd.compare_exchange_strong(expected, p[1])) {
      struct sigaction sa {};
      sa.sa_handler = OnZenitySignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGINT, &sa, &oldInt);
      ::sigaction(SIGTERM, &sa, &oldTerm);
      handling = true;
    }
  }
  bool exiting = false;
  for (;;) {
    pollfd pfds[2] = {{quitFd_, POLLIN, 0}, {handling ? p[0] : -1, POLLIN, 0}};
    int n = ::poll(pfds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || pfds[0].revents != 0) break;
    if (pfds[1].revents != 0) {
      unsigned char sig = 0;
      while (::read(p[0], &sig, 1) == 1) {
      }
      if (exiting) continue;
      exiting = true;
      log_->Printf("signal: %s", base::SignalName(sig));
      exitClicked();
    }
  }
  if (handling) {
    g_zenity_signal_fd.store(-1);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
  }
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
  return base::Ok();
}

void ZenityUI::exitClicked() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onExit_;
  }
  if (fn) fn();
  Quit();
}

void ZenityUI::ShowStatus(const std::string& text) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = text != status_;
    status_ = text;
  }
  if (changed) log_->Printf("status: %s", text);
  refreshMain();
}

void ZenityUI::ShowCode(const std::string& code, base::WallTime expires) {
  {
    std::lock_guard lk(mu_);
    code_ = code;
    expires_ = expires;
  }
  refreshMain();
}

void ZenityUI::refreshMain() {
  std::string code, status;
  base::WallTime expires;
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    code = code_;
    expires = expires_;
    status = status_;
  }
  std::string title, text;
  if (!code.empty()) {
    title = "Zugriffsnummer";
    text = DesktopCodeText(code, expires);
  } else if (mode_ == "quicksupport" && !status.empty()) {
    title = "Quillowmar QuickSupport";
    text = status;
  } else {
    main_.hide();
    return;
  }
  const std::string b = mode_ == "quicksupport" ? "Beenden" : "Schließen";
  std::weak_ptr<ZenityUI> weak = weak_from_this();
  main_.show(
      log_,
      [weak, this](const std::string&) {
        auto self = weak.lock();
        if (self && mode_ == "quicksupport") exitClicked();
      },
      title, text, {b}, b, "note", 0);
}

bool ZenityUI::AskConsent(const std::string& technician, base::Duration limit) {
  return ask(limit, dialog{"Quillowmar Fernwartung", DesktopConsentText(technician), {"Ablehnen", "Zulassen"},
                           "Ablehnen", "caution", 0});
}

bool ZenityUI::AskRecording(const std::string& technician, base::Duration limit) {
  return ask(limit, dialog{"Quillowmar – Datenschutzhinweis zur Aufzeichnung", DesktopRecordingText(technician),
                           {"Ablehnen", "Zulassen"}, "Ablehnen", "caution", 0});
}

bool ZenityUI::ask(base::Duration limit, dialog d) {
  if (limit <= base::Duration::zero()) return false;
  const auto& clock = opts_.clock;
  const base::MonoTime deadline = clock->Mono() + limit;
  d.giveUpAfter = giveUpSeconds(limit);
  auto [ctx, stop] = base::WithDeadline(base::Background(clock), deadline + opts_.killGrace);
  auto res = runDialog(ctx, opts_.tool, d);
  stop();
  if (!res) {
    log_->Printf("consent dialog: %v", res.error());
    return false;
  }
  return res->button == "Zulassen" && !res->gaveUp && clock->Mono() <= deadline;
}

void ZenityUI::SessionStarted(const std::string& sessionID, const std::string& technician,
                              std::function<void()> disconnect) {
  {
    std::lock_guard lk(mu_);
    if (!sessions_.contains(sessionID)) order_.push_back(sessionID);
    sessions_[sessionID] = session{technician, std::move(disconnect)};
  }
  refreshBanner();
}

void ZenityUI::SessionEnded(const std::string& sessionID) {
  {
    std::lock_guard lk(mu_);
    sessions_.erase(sessionID);
    if (auto it = std::find(order_.begin(), order_.end(), sessionID); it != order_.end()) order_.erase(it);
  }
  refreshBanner();
}

// refreshBanner shows the connected technicians; the dialog is replaced
// whenever the list changes.
void ZenityUI::refreshBanner() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    for (const auto& id : order_) {
      if (auto it = sessions_.find(id); it != sessions_.end()) names.push_back(it->second.technician);
    }
  }
  if (names.empty()) {
    banner_.hide();
    return;
  }
  const std::string b = names.size() == 1 ? "Trennen" : "Alle trennen";
  std::weak_ptr<ZenityUI> weak = weak_from_this();
  banner_.show(
      log_,
      [weak](const std::string&) {
        if (auto self = weak.lock()) self->disconnectAll();
      },
      "Quillowmar", DesktopBannerText(names), {b}, b, "caution", 0);
}

void ZenityUI::disconnectAll() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s.disconnect) fns.push_back(s.disconnect);
    }
  }
  for (auto& fn : fns) disconnects_.Go("disconnect", std::move(fn));
}

}  // namespace quillowmar::platform
