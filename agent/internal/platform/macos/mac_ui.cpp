#include "agent/internal/platform/macos/mac_ui.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "internal/base/format.hpp"

namespace quillowmar::platform::mac {

std::string macFormatCode(const std::string& code) {
  if (code.size() != 9) return code;
  return code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6, 3);
}

std::string codeText(const std::string& code, base::WallTime expires) {
  std::string text = "Ihre Nummer:\n\n" + macFormatCode(code) + "\n\nNennen Sie diese Nummer Ihrem Techniker.";
  if (expires != base::WallTime{}) {
    std::time_t t = std::chrono::system_clock::to_time_t(expires);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    text += base::Format("\nGültig bis %02d:%02d Uhr.", tm.tm_hour, tm.tm_min);
  }
  return text;
}

std::string recordingNotice(const std::string& technician) {
  return std::string("Datenschutzhinweis\n\nDer Techniker „") + technician +
         "“ möchte diese Fernwartungssitzung aufzeichnen.\n\n" +
         "Aufgezeichnet werden Ihr Bildschirm mit allen sichtbaren Inhalten (Fenster, Dokumente, Eingaben auf dem "
         "Bildschirm), " +
         "Dateiübertragungen, Chat-Nachrichten und Zeitpunkte der Sitzung. Die Aufzeichnung wird nur auf dem "
         "Rechner des " +
         "Technikers gespeichert und nicht an den Quillowmar-Server übertragen.\n\n" +
         "Die Zustimmung ist freiwillig. Ohne Ihre Zustimmung wird nicht aufgezeichnet. " +
         "Sie können die Zustimmung jederzeit widerrufen, indem Sie die Sitzung trennen.";
}

std::string consentText(const std::string& technician) {
  return technician +
         " möchte sich mit diesem Mac verbinden und ihn fernsteuern.\n\nNur zulassen, wenn Sie die Verbindung selbst "
         "angefordert haben.";
}

std::string recordingText(const std::string& technician) {
  return recordingNotice(technician) + "\n\nAufzeichnung zulassen?";
}

macUI::macUI(const Frameworks& f, std::string m, base::LoggerPtr l, macUIOptions o)
    : fw(f),
      mode(std::move(m)),
      log(l ? std::move(l) : base::Logger::Discard()),
      opts(std::move(o)),
      main(opts.tool),
      fallback(opts.tool) {}

// The dialogs' completions use this object, so their waiters end before
// anything of it goes; once done is set no dialog opens again meanwhile.
macUI::~macUI() {
  done.store(true);
  main.close();
  fallback.close();
  disconnects.Wait();
}

std::shared_ptr<macUI> newMacUI(const Frameworks& fw, const std::string& mode, base::LoggerPtr log,
                                macUIOptions opts) {
  // The banner and the questions' tasks use Cocoa from threads of our own.
  cocoaThreads(fw);
  auto ui = std::make_shared<macUI>(fw, mode, std::move(log), std::move(opts));
  setActiveUI(fw, ui);
  return ui;
}

base::Result<std::shared_ptr<UI>> NewMacUI(const std::string& mode, base::LoggerPtr log, HostActions) {
  auto fw = loadFrameworks();
  if (!fw) return base::Fail(fw.error());
  return std::shared_ptr<UI>(newMacUI(**fw, mode, std::move(log)));
}

base::Status macUI::Run() {
  if (done.load()) return base::Ok();
  if (auto ctl = uiController(fw); !ctl) {
    // Without the controller nothing can reach the event loop to end it:
    // the main thread waits for Quit instead.
    log->Printf("ui: %v", ctl.error());
    std::unique_lock lk(runMu);
    runCv.wait(lk, [&] { return done.load(); });
    return base::Ok();
  }
  withAutoreleasePool(fw, [&] {
    id app = fw.send(fw.cls.NSApplication, fw.sel.sharedApplication);
    fw.send(app, fw.sel.setActivationPolicy, NSInteger{1});  // accessory: no Dock icon, no menu bar
    fw.send(app, fw.sel.run);
  });
  return base::Ok();
}

void macUI::Quit() {
  std::call_once(quit, [this] {
    main.hide();
    fallback.hide();
    {
      std::lock_guard lk(runMu);
      done.store(true);
    }
    runCv.notify_all();
    std::weak_ptr<macUI> weak = weak_from_this();
    auto st = onMain(fw, [weak] {
      if (auto self = weak.lock()) self->stopStep();
    });
    if (!st) log->Printf("quit: %v", st.error());
  });
}

// stopStep ends the event loop: stop: takes effect after the next event, so
// an application-defined event is posted at the front of the queue.
void macUI::stopStep() {
  withAutoreleasePool(fw, [&] {
    id app = fw.send(fw.cls.NSApplication, fw.sel.sharedApplication);
    fw.send(app, fw.sel.stop, id{nullptr});
    id ev = fw.send(fw.cls.NSEvent,
                    fw.sel.otherEventWithType_location_modifierFlags_timestamp_windowNumber_context_subtype_data1_data2,
                    NSUInteger{15}, cgPoint{0, 0}, NSUInteger{0}, 0.0, NSInteger{0}, id{nullptr}, int16_t{0},
                    NSInteger{0}, NSInteger{0});
    fw.send(app, fw.sel.postEvent_atStart, ev, objcBool{1});
  });
}

void macUI::OnExit(std::function<void()> fn) {
  std::lock_guard lk(mu);
  onExit = std::move(fn);
}

void macUI::ShowStatus(const std::string& text) {
  bool changed;
  {
    std::lock_guard lk(mu);
    changed = text != status;
    status = text;
  }
  if (changed) log->Printf("status: %s", text);
  refreshMain();
}

void macUI::ShowCode(const std::string& c, base::WallTime e) {
  {
    std::lock_guard lk(mu);
    code = c;
    expires = e;
  }
  refreshMain();
}

void macUI::refreshMain() {
  // After Quit no window opens again: the program is ending, and a dialog
  // started now could outlive it.
  if (done.load()) return;
  std::string c, st;
  base::WallTime e;
  {
    std::lock_guard lk(mu);
    c = code;
    e = expires;
    st = status;
  }
  if (!c.empty()) {
    showMain("Zugriffsnummer", codeText(c, e));
  } else if (mode == "quicksupport" && !st.empty()) {
    showMain("Quillowmar QuickSupport", st);
  } else {
    main.hide();
  }
}

void macUI::showMain(const std::string& title, const std::string& text) {
  std::string b = mode == "quicksupport" ? "Beenden" : "Schließen";
  main.show(
      log, [this](const std::string&) { mainDone(); },
      title, text, {b}, b, "note", 0);
}

// mainDone is the status window's button: in quick support it ends the
// program; in host mode the window stays closed until the next change.
void macUI::mainDone() {
  if (mode != "quicksupport") return;
  std::function<void()> fn;
  {
    std::lock_guard lk(mu);
    fn = onExit;
  }
  if (fn) fn();
  Quit();
}

bool macUI::AskConsent(const std::string& technician, base::Duration limit) {
  return askDialog(limit, consentQuestion(consentText(technician)));
}

bool macUI::AskRecording(const std::string& technician, base::Duration limit, const base::Ctx& until) {
  return askDialog(limit, recordingQuestion(recordingText(technician)), until);
}

// askDialog shows the question until it is answered, its limit or the end of
// `until` (when given; its end kills the dialog).
bool macUI::askDialog(base::Duration limit, dialog d, const base::Ctx& until) {
  return askQuestion(opts.clock, opts.tool, opts.killGrace, limit, std::move(d), *log, nullptr, until);
}

void macUI::SessionStarted(const std::string& sessionID, const std::string& technician,
                           std::function<void()> disconnect) {
  {
    std::lock_guard lk(mu);
    sessions.Started(sessionID, technician, std::move(disconnect));
  }
  refreshBanner();
}

void macUI::SessionEnded(const std::string& sessionID) {
  {
    std::lock_guard lk(mu);
    sessions.Ended(sessionID);
  }
  refreshBanner();
}

std::vector<std::string> macUI::Order() {
  std::lock_guard lk(mu);
  return sessions.Order();
}

}  // namespace quillowmar::platform::mac
