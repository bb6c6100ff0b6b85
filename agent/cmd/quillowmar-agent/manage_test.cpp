// Installation, the management menu and its dialogs, uninstall and the update
// lines: run in-process against a loopback HTTPS server that plays the
// service's API, with scripted dialogs and stand-ins for systemctl, ditto,
// xattr and the open command first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/client/http/test_server.hpp"
#include "agent/cmd/quillowmar-agent/modes.hpp"
#include "agent/cmd/quillowmar-agent/run.hpp"
#include "agent/internal/platform/fake_platform.hpp"
#include "agent/internal/winsvc/config.hpp"
#include "agent/internal/winsvc/service.hpp"
#include "internal/base/task.hpp"
#include "internal/password/password.hpp"
#include "internal/provision/provision.hpp"
#include "internal/testsupport/scratch.hpp"

namespace quillowmar::cmd {
namespace {

namespace fs = std::filesystem;
using http::testing::Received;
using http::testing::Reply;
using http::testing::TestServer;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kCancel = "<abbrechen>";

bool exists(const std::string& p) { return fs::exists(p); }

// ScriptedDialogs answers from a script and records every dialog as
// "<kind>|<title>|<text>" (Choose adds its items after "|").
class ScriptedDialogs : public Dialogs {
 public:
  explicit ScriptedDialogs(std::deque<std::string> answers = {}) : answers_(std::move(answers)) {}

  void Message(const std::string& title, const std::string& text, const std::string& icon) override {
    record("Message:" + icon, title, text);
  }
  bool Confirm(const std::string& title, const std::string& text, const std::string& confirm,
               const std::string& cancel) override {
    record("Confirm", title, text + "|" + cancel + "|" + confirm);
    return next() == confirm;
  }
  base::Result<std::string> PromptSecret(const std::string& title, const std::string& prompt) override {
    record("PromptSecret", title, prompt);
    std::string a = next();
    if (a == kCancel) return base::Fail(base::ErrAborted());
    return a;
  }
  base::Result<std::string> Choose(const std::string& title, const std::string& prompt,
                                   const std::vector<std::string>& items) override {
    std::string text = prompt;
    for (const auto& i : items) text += "|" + i;
    record("Choose", title, text);
    std::string a = next();
    if (a == kCancel) return base::Fail(base::ErrAborted());
    return a;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t left() const {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  void record(const std::string& kind, const std::string& title, const std::string& text) {
    std::lock_guard lock(mu_);
    calls_.push_back(kind + "|" + title + "|" + text);
  }
  std::string next() {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return kCancel;
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }

  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<std::string> calls_;
};

// Portal plays the service's API: enrollment confirmed once the page was
// opened, host access in memory, registration and unregistration counted.
class Portal {
 public:
  Portal()
      : srv_([this](const Received& r) { return handle(r); }, /*tls=*/true) {}

  std::string url() const { return srv_.URL(); }
  std::string ca() const { return srv_.CAFile(); }
  std::vector<Received> requests() const { return srv_.Requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> t;
    for (const auto& r : srv_.Requests()) t.push_back(r.method + " " + r.target);
    return t;
  }

  std::atomic<bool> opened{false};
  std::atomic<bool> direct{false};
  std::atomic<int> unregisterStatus{204};
  std::mutex mu;
  std::vector<std::string> tenants{"Muster GmbH", "Beispiel AG"};

 private:
  Reply handle(const Received& r) {
    const std::string ch(43, 'c');
    if (r.target == "/api/agent/enrollment/start" || r.target == "/api/agent/link/start") {
      return Reply{200, "{\"secret\":\"" + std::string(43, 's') + "\",\"challenge\":\"" + ch + "\"}"};
    }
    if (r.target == "/api/agent/enrollment/finish") {
      if (!opened) return Reply{202};
      return Reply{200, "{\"device_id\":\"dev-1\",\"token\":\"tok-1\"}"};
    }
    if (r.target == "/api/agent/link/finish") return Reply{200, "{\"tenant\":\"Dritte KG\"}"};
    if (r.target == "/api/agent/register") return Reply{200, "{\"device_id\":\"dev-2\",\"token\":\"tok-2\"}"};
    if (r.target == "/api/agent/unregister") return Reply{unregisterStatus};
    if (r.target == "/api/agent/access/dev-1") {
      std::lock_guard lock(mu);
      if (r.method == "PATCH") {
        if (r.body.find("\"direct\":true") != std::string::npos) direct = true;
        if (r.body.find("\"direct\":false") != std::string::npos) direct = false;
        const std::string key = "\"remove_tenant\":\"";
        if (auto i = r.body.find(key); i != std::string::npos) {
          std::string t = r.body.substr(i + key.size());
          t.resize(t.find('"'));
          std::erase(tenants, t);
        }
        return Reply{204};
      }
      std::string list;
      for (const auto& t : tenants) list += (list.empty() ? "\"" : ",\"") + t + "\"";
      return Reply{200, "{\"tenants\":[" + list + "],\"direct\":" + (direct ? "true" : "false") + "}"};
    }
    return Reply{404};
  }

  TestServer srv_;
};

// Machine is one user's home with the stand-in tools on PATH.
class Machine {
 public:
  Machine()
      : h_("HOME", home_.path()), x_("XDG_CONFIG_HOME", std::nullopt), d_("DISPLAY", std::nullopt),
        p_("PATH", bin_.path() + ":/usr/bin:/bin") {
    for (const char* tool : {"systemctl", "launchctl", "xattr", kOpenCommand}) standIn(tool);
    testsupport::WriteExecutable(bin_.File("ditto"), "#!/bin/sh\necho \"$*\" >> '" + bin_.File("ditto.log") +
                                            "'\nexec cp -R \"$1\" \"$2\"\n");
    deps.dialogs = dialogs;
    deps.portal = portal.url();
    deps.transport = client::Transport{portal.ca()};
    deps.backend = winsvc::Backend::kSystemd;
    deps.openURL = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      portal.opened = true;
      return base::Ok();
    };
  }

  void standIn(const std::string& name) {
    testsupport::WriteExecutable(bin_.File(name), "#!/bin/sh\necho \"$*\" >> '" + bin_.File(name + ".log") +
                                         "'\nfor a in \"$@\"; do if grep -qx \"$a\" '" + bin_.File(name + ".fail") +
                                         "' 2>/dev/null; then echo \"$a failed\"; exit 5; fi; done\nexit 0\n");
  }
  void tool(const std::string& name, const std::string& body) {
    testsupport::WriteExecutable(bin_.File(name), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + bin_.File(name + ".log") +
                                         "'; done\n" + body);
  }
  void failing(const std::string& tool, const std::string& arg) { std::ofstream(bin_.File(tool + ".fail")) << arg << "\n"; }
  std::string log(const std::string& tool) const { return testsupport::FileText(bin_.File(tool + ".log")); }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  void script(std::deque<std::string> answers) {
    dialogs = std::make_shared<ScriptedDialogs>(std::move(answers));
    deps.dialogs = dialogs;
  }
  void registered(const std::string& server) {
    ASSERT_TRUE(winsvc::ProtectDir(winsvc::ConfigDir()));
    ASSERT_TRUE(winsvc::SaveConfig(winsvc::configPath(), server, "dev-1", "tok-1"));
  }
  void installedUnit() {
    auto path = winsvc::launchAgentPath(winsvc::Backend::kSystemd);
    fs::create_directories(fs::path(*path).parent_path());
    std::ofstream(*path) << "[Unit]\n";
  }
  std::string unitPath() const { return *winsvc::launchAgentPath(winsvc::Backend::kSystemd); }
  const TempDir& home() const { return home_; }

  base::Status runArgs(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Env env;
    env.out = &out;
    env.err = &err;
    env.deps = deps;
    return run(args, env);
  }

  Portal portal;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  ModeDeps deps;

 private:
  TempDir home_, bin_;
  ScopedEnv h_, x_, d_, p_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

const std::string kNewInstall =
    "Quillowmar Host installieren?\n\nDieser Mac ist danach für autorisierte Techniker per Fernwartung erreichbar, "
    "solange ein Benutzer angemeldet ist. Im Browser melden Sie sich mit Ihrem Quillowmar-Konto an und ordnen den Mac "
    "Ihrem Mandanten zu.";
const std::string kResume = "Die Installation von Quillowmar Host wurde nicht abgeschlossen. Jetzt fortsetzen?";
const std::string kRunning =
    "Der Host läuft jetzt.\n\nErlauben Sie Quillowmar, wenn macOS danach fragt, die „Bildschirmaufnahme“ und die "
    "„Bedienungshilfen“ (Systemeinstellungen → Datenschutz & Sicherheit). Ohne diese Berechtigungen kann ein "
    "Techniker den Bildschirm weder sehen noch bedienen. Ohne Host-Kennwort sind Fernverbindungen gesperrt; Sie "
    "können es jederzeit über dieses Programm festlegen.";
const std::string kNewPasswordPrompt =
    "Neues Host-Kennwort festlegen\n\nTechniker benötigen dieses Kennwort für den unbeaufsichtigten Zugriff auf "
    "diesen Mac. Mindestens 12 Zeichen. Verwenden Sie nicht Ihr Mac- oder Quillowmar-Anmeldekennwort.";
const std::string kRepeat = "Host-Kennwort zur Bestätigung erneut eingeben.";
const std::string kMenu =
    "Choose|Quillowmar Host|Quillowmar Host ist installiert. Was möchten Sie tun?|Host-Kennwort festlegen oder "
    "ändern|Freigaben verwalten …|Mit weiterem Mandanten teilen …|Quillowmar-Portal öffnen|Berechtigung "
    "„Bildschirmaufnahme“ öffnen|Berechtigung „Bedienungshilfen“ öffnen|Host neu starten|Host deinstallieren …";
const std::string kExe = "/opt/quillowmar/quillowmar-agent";

TEST(Manage, WithoutAgentJsonInstallsAndCancellingThePasswordStillInstalls) {
  Machine m;
  m.script({"Installieren", kCancel});
  ASSERT_TRUE(manageHost(kExe, m.deps));
  EXPECT_THAT(m.dialogs->calls(),
              ElementsAre("Confirm|Quillowmar Host|" + kNewInstall + "|Abbrechen|Installieren",
                          "PromptSecret|Quillowmar Host-Kennwort|" + kNewPasswordPrompt,
                          "Message:note|Quillowmar Host|" + kRunning));
  auto cfg = winsvc::LoadConfig(winsvc::configPath());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server, m.portal.url());
  EXPECT_EQ(cfg->DeviceID, "dev-1");
  EXPECT_THAT(m.opened(), ElementsAre(m.portal.url() + "/host-enrollment#enroll=" + std::string(43, 'c')));
  EXPECT_THAT(testsupport::FileText(m.unitPath()), HasSubstr("ExecStart=\"" + kExe + "\" --mode=host\n"));
  EXPECT_THAT(m.log("systemctl"), HasSubstr("--user restart de.quillowmar.host.service"));
  EXPECT_FALSE(exists(winsvc::hostPasswordPath()));
  EXPECT_EQ(m.log("ditto"), "");  // not inside an app bundle
}

TEST(Manage, DeclinedInstallationChangesNothing) {
  Machine m;
  m.script({"Abbrechen"});
  ASSERT_TRUE(manageHost(kExe, m.deps));
  EXPECT_EQ(m.portal.requests().size(), 0u);
  EXPECT_FALSE(exists(winsvc::configPath()));
  EXPECT_FALSE(exists(m.unitPath()));
}

TEST(Manage, TheScriptedDialogsAskThroughTheDialogTool) {
  Machine m;
  m.tool("osascript", "echo 'Abbrechen|false'\n");
  m.deps.dialogs = NewScriptedDialogs();
  ASSERT_TRUE(manageHost(kExe, m.deps));
  EXPECT_THAT(m.log("osascript"), HasSubstr("Quillowmar Host installieren?"));
  EXPECT_EQ(m.portal.requests().size(), 0u);
  EXPECT_FALSE(exists(winsvc::configPath()));

  m.registered(m.portal.url());
  m.installedUnit();
  m.tool("osascript", "exit 1\n");  // the menu closed
  EXPECT_TRUE(manageHost(kExe, m.deps));
  EXPECT_THAT(m.log("osascript"), HasSubstr("Quillowmar Host ist installiert. Was möchten Sie tun?"));
}

TEST(Manage, RegisteredButNotInstalledResumesWithoutEnrolling) {
  Machine m;
  m.registered(m.portal.url());
  ASSERT_TRUE(winsvc::savePrivateFile(winsvc::hostPasswordPath(), *password::Hash("ein langes Kennwort")));
  m.script({"Installieren"});
  ASSERT_TRUE(manageHost(kExe, m.deps));
  EXPECT_THAT(m.dialogs->calls(), ElementsAre("Confirm|Quillowmar Host|" + kResume + "|Abbrechen|Installieren",
                                              "Message:note|Quillowmar Host|" + kRunning));
  EXPECT_EQ(m.portal.requests().size(), 0u);
  EXPECT_TRUE(winsvc::Installed(winsvc::Backend::kSystemd));
}

TEST(Manage, FailuresAreShownAndReturned) {
  Machine m;
  m.registered(m.portal.url());
  m.failing("systemctl", "restart");
  m.script({"Installieren"});
  auto st = manageHost(kExe, m.deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Hintergrunddienst einrichten: systemctl --user restart: exit status 5: restart failed");
  EXPECT_EQ(m.dialogs->calls().back(), "Message:stop|Quillowmar Host|" + st.error().Message());
}

TEST(Manage, CancelledMenuEndsQuietly) {
  Machine m;
  m.registered(m.portal.url());
  m.installedUnit();
  m.script({kCancel});
  EXPECT_TRUE(m.runArgs({}));
  EXPECT_THAT(m.dialogs->calls(), ElementsAre(kMenu));
}

TEST(Manage, MenuActions) {
  Machine m;
  m.registered(m.portal.url());
  m.installedUnit();
  m.failing("systemctl", "restart");
  m.script({"Quillowmar-Portal öffnen", "Berechtigung „Bildschirmaufnahme“ öffnen",
            "Berechtigung „Bedienungshilfen“ öffnen", "Host neu starten", "etwas anderes", "Host deinstallieren …", "Abbrechen", kCancel});
  EXPECT_TRUE(manageHost(kExe, m.deps));
  auto calls = m.dialogs->calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[4], "Message:stop|Quillowmar Host|Der Host konnte nicht neu gestartet werden: exit status 5 restart failed");
  EXPECT_EQ(calls[7], "Confirm|Quillowmar Host|Quillowmar Host von diesem Mac entfernen und das Gerät im Portal "
                      "abmelden?|Abbrechen|Deinstallieren");
  EXPECT_EQ(m.opened().front(), m.portal.url() + "/");
  EXPECT_EQ(m.log(kOpenCommand),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\n"
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n");
  EXPECT_TRUE(exists(winsvc::configPath()));  // uninstall was not confirmed
}

TEST(Manage, LinkTenantFromTheMenu) {
  Machine m;
  m.registered(m.portal.url());
  m.installedUnit();
  auto clock = std::make_shared<base::ManualClock>();
  m.deps.clock = clock;
  m.script({"Mit weiterem Mandanten teilen …", kCancel});
  base::Status st;
  std::thread t([&] { st = manageHost(kExe, m.deps); });
  bool waiting = false;
  for (int i = 0; i < 2000 && !waiting; ++i) {
    for (auto d : clock->PendingDurations()) waiting = waiting || d <= base::seconds(3);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting);
  clock->Advance(base::seconds(3));
  t.join();
  EXPECT_TRUE(st);
  auto calls = m.dialogs->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "Message:note|Quillowmar Host|Der Mac ist jetzt für den Mandanten „Dritte KG“ freigegeben.");
  EXPECT_THAT(m.portal.targets(), ElementsAre("POST /api/agent/link/start", "POST /api/agent/link/finish"));
  EXPECT_EQ(m.portal.requests()[1].headers["authorization"], "Bearer tok-1");
}

TEST(Manage, UninstallFromTheMenu) {
  Machine m;
  m.registered(m.portal.url());
  m.installedUnit();
  m.failing("systemctl", "is-active");
  m.script({"Host deinstallieren …", "Deinstallieren"});
  EXPECT_TRUE(manageHost(kExe, m.deps));
  EXPECT_EQ(m.dialogs->calls().back(), "Message:note|Quillowmar Host|Der Host wurde entfernt. Sie können die App "
                                       "„Quillowmar Host“ jetzt in den Papierkorb legen.");
  EXPECT_FALSE(exists(winsvc::configPath()));
  EXPECT_FALSE(exists(m.unitPath()));
  EXPECT_THAT(m.portal.targets(), ElementsAre("POST /api/agent/unregister"));
}

TEST(Manage, SetHostPasswordSubcommand) {
  Machine m;
  auto st = m.runArgs({"set-host-password", "x"});
  ASSERT_FALSE(st);
  EXPECT_THAT(m.dialogs->calls(), ElementsAre("Message:stop|Quillowmar Host-Kennwort|das Host-Kennwort wird "
                                              "ausschließlich im Einrichtungsdialog eingegeben"));

  m.script({});
  st = m.runArgs({"set-host-password"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("zuerst muss der Quillowmar Host installiert und registriert sein: "));

  m.registered(m.portal.url());
  const std::string good = "zwölf Zeichen";  // 13 characters, 14 bytes
  m.script({"elf Zeichen", "elf Zeichen", "zwölf Zeichen!", "zwölf Zeichen?", good, good});
  ASSERT_TRUE(m.runArgs({"set-host-password"}));
  const std::string t = "Quillowmar Host-Kennwort|";
  EXPECT_THAT(m.dialogs->calls(),
              ElementsAre("PromptSecret|" + t + kNewPasswordPrompt, "PromptSecret|" + t + kRepeat,
                          "Message:stop|" + t + "Das Host-Kennwort muss mindestens 12 Zeichen lang sein.",
                          "PromptSecret|" + t + kNewPasswordPrompt, "PromptSecret|" + t + kRepeat,
                          "Message:stop|" + t + "Die beiden Kennwörter stimmen nicht überein.",
                          "PromptSecret|" + t + kNewPasswordPrompt, "PromptSecret|" + t + kRepeat,
                          "Message:note|" + t + "Host-Kennwort gespeichert. Es gilt ab der nächsten "
                                                "Fernwartungsverbindung."));
  auto ok = password::Verify(good, testsupport::FileText(winsvc::hostPasswordPath()));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);

  m.script({kCancel});
  EXPECT_TRUE(m.runArgs({"set-host-password"}));  // cancelled: quiet
  EXPECT_THAT(m.dialogs->calls()[0], HasSubstr("Host-Kennwort ändern\n\n"));
}

TEST(Manage, HostAccessIsReadAfreshForEveryChoice) {
  Machine m;
  m.registered(m.portal.url());
  m.script({"Direktzugriff per Host-ID: aus – einschalten", "Direktzugriff per Host-ID: ein – ausschalten",
            "Freigabe widerrufen: Beispiel AG", "Abbrechen", "Freigabe widerrufen: Beispiel AG", "Widerrufen",
            kCancel});
  EXPECT_TRUE(m.runArgs({"configure-host-access"}));
  const std::string prompt =
      "Choose|Quillowmar Host – Freigaben|Das Host-Kennwort bleibt erforderlich. Änderungen gelten für neue "
      "Verbindungen.|";
  const std::string confirm = "Confirm|Quillowmar Host – Freigaben|Freigabe für „Beispiel AG“ wirklich "
                              "widerrufen?|Abbrechen|Widerrufen";
  EXPECT_THAT(m.dialogs->calls(),
              ElementsAre(prompt + "Direktzugriff per Host-ID: aus – einschalten|Freigabe widerrufen: Muster "
                                   "GmbH|Freigabe widerrufen: Beispiel AG",
                          prompt + "Direktzugriff per Host-ID: ein – ausschalten|Freigabe widerrufen: Muster "
                                   "GmbH|Freigabe widerrufen: Beispiel AG",
                          prompt + "Direktzugriff per Host-ID: aus – einschalten|Freigabe widerrufen: Muster "
                                   "GmbH|Freigabe widerrufen: Beispiel AG",
                          confirm,
                          prompt + "Direktzugriff per Host-ID: aus – einschalten|Freigabe widerrufen: Muster "
                                   "GmbH|Freigabe widerrufen: Beispiel AG",
                          confirm, prompt + "Direktzugriff per Host-ID: aus – einschalten|Freigabe widerrufen: Muster GmbH"));
  std::vector<std::string> patches;
  for (const auto& r : m.portal.requests()) {
    if (r.method == "PATCH") patches.push_back(r.body);
  }
  EXPECT_THAT(patches, ElementsAre("{\"direct\":true}", "{\"direct\":false}", "{\"remove_tenant\":\"Beispiel AG\"}"));

  auto st = m.runArgs({"configure-host-access", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(m.dialogs->calls().back(), "Message:stop|Quillowmar Host – Freigaben|Host-Freigaben werden "
                                       "ausschließlich im lokalen Einstellungsdialog verwaltet");
}

TEST(Manage, UninstallWithoutAgentJsonSkipsUnregistration) {
  Machine m;
  m.installedUnit();
  ASSERT_TRUE(winsvc::ProtectDir(winsvc::ConfigDir()));
  std::ofstream(winsvc::hostPasswordPath()) << "x";
  std::ofstream(winsvc::UpdateStatusPath()) << "{}";
  m.failing("systemctl", "is-active");
  ASSERT_TRUE(m.runArgs({"uninstall", "ignored", "args"}));
  EXPECT_EQ(m.portal.requests().size(), 0u);
  EXPECT_FALSE(exists(m.unitPath()));
  EXPECT_FALSE(exists(winsvc::hostPasswordPath()));
  EXPECT_FALSE(exists(winsvc::UpdateStatusPath()));
  EXPECT_TRUE(exists(winsvc::ConfigDir()));
}

TEST(Manage, FailedUnregistrationRemovesNothing) {
  Machine m;
  m.registered(m.portal.url());
  m.installedUnit();
  m.portal.unregisterStatus = 500;
  auto st = m.runArgs({"uninstall"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Geräteabmeldung fehlgeschlagen (HTTP 500). Bitte Verbindung prüfen und Deinstallation erneut starten");
  EXPECT_TRUE(exists(winsvc::configPath()));
  EXPECT_TRUE(exists(m.unitPath()));
  EXPECT_EQ(m.log("systemctl"), "");
}

// Writes killed midway leave ".agent-" files (a copy of the token each):
// install, uninstall and the menu remove the stale ones, not fresh ones.
TEST(Manage, StaleTemporaryFilesAreRemoved) {
  struct Case {
    std::string what;
    bool registered;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"install", true, {"install", "-key", "k", "-server", "https://127.0.0.1:1"}},
      {"uninstall", false, {"uninstall"}},
      {"menu", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    if (c.registered) m.registered(m.portal.url());
    m.installedUnit();
    m.failing("systemctl", "is-active");
    m.script({kCancel});
    ASSERT_TRUE(winsvc::ProtectDir(winsvc::ConfigDir()));
    const std::string stale = winsvc::ConfigDir() + "/.agent-1234567";
    const std::string fresh = winsvc::ConfigDir() + "/.agent-7654321";
    std::ofstream(stale) << "{\"token\":\"tok-1\"}";
    std::ofstream(fresh) << "{\"token\":\"tok-1\"}";
    const timespec old[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    EXPECT_TRUE(m.runArgs(c.args));
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(fresh));
  }
}

TEST(Install, RegisteredDeviceMakesNoServerCall) {
  Machine m;
  m.registered(m.portal.url());
  ASSERT_TRUE(m.runArgs({"install", "-key", "k", "-server", m.portal.url()}));
  EXPECT_EQ(m.portal.requests().size(), 0u);
  EXPECT_TRUE(winsvc::Installed(winsvc::Backend::kSystemd));
  EXPECT_THAT(m.log("systemctl"), HasSubstr("--user enable de.quillowmar.host.service"));
}

TEST(Install, MissingKeyFailsBeforeAnyNetworkAccess) {
  Machine m;
  auto st = m.runArgs({"install", "-server", m.portal.url()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Registrierungsschlüssel fehlt (--key)");
  EXPECT_EQ(m.portal.requests().size(), 0u);
  EXPECT_FALSE(winsvc::Installed(winsvc::Backend::kSystemd));
}

TEST(Install, KeyWinsOverTheProvisionFileAndTheFileIsUsedWithoutOne) {
  Machine m;
  const std::string hash = *password::Hash("vom Installer gesetzt");
  const std::string installer = m.home().File("Installer.pkg");
  std::ofstream(installer, std::ios::binary)
      << "PKG" << provision::Trailer("{\"server\":\"" + m.portal.url() + "/\",\"key\":\"prov-key\",\"password_hash\":\"" +
                                     hash + "\"}");
  // With a key the file is not even read: a server that does not exist is
  // not reached either, only the flag's.
  ASSERT_TRUE(m.runArgs({"install", "-key", "  flag-key ", "-server", m.portal.url(), "-provision", "/nonexistent"}));
  ASSERT_EQ(m.portal.requests().size(), 1u);
  EXPECT_EQ(m.portal.requests()[0].body, "{\"hostname\":\"" + hostname() + "\",\"key\":\"flag-key\"}");
  EXPECT_FALSE(exists(winsvc::hostPasswordPath()));

  ASSERT_EQ(::unlink(winsvc::configPath().c_str()), 0);
  ASSERT_TRUE(m.runArgs({"install", "-provision", installer}));
  ASSERT_EQ(m.portal.requests().size(), 2u);
  EXPECT_THAT(m.portal.requests()[1].body, HasSubstr("\"key\":\"prov-key\""));
  EXPECT_EQ(testsupport::FileText(winsvc::hostPasswordPath()), hash);
  EXPECT_EQ(winsvc::LoadConfig(winsvc::configPath())->DeviceID, "dev-2");

  ASSERT_EQ(::unlink(winsvc::configPath().c_str()), 0);
  std::ofstream(installer, std::ios::binary) << "kein Trailer";
  auto st = m.runArgs({"install", "-provision", installer});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "keine Mandantenzuordnung im Installer");
}

TEST(Install, AppBundleIsCopiedOnceIntoApplications) {
  Machine m;
  const std::string bundle = m.home().File("Downloads/Quillowmar Host.app");
  fs::create_directories(bundle + "/Contents/MacOS");
  std::ofstream(bundle + "/Contents/MacOS/quillowmar-agent") << "binary";
  auto target = installApp(bundle + "/Contents/MacOS/quillowmar-agent", m.deps);
  ASSERT_TRUE(target) << target.error().Message();
  const std::string apps = m.home().path() + "/Applications/Quillowmar Host.app";
  EXPECT_EQ(*target, apps + "/Contents/MacOS/quillowmar-agent");
  EXPECT_EQ(testsupport::FileText(*target), "binary");
  EXPECT_EQ(m.log("ditto"), bundle + " " + apps + "\n");
  EXPECT_EQ(m.log("xattr"), "-dr com.apple.quarantine " + apps + "\n");

  auto again = installApp(*target, m.deps);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *target);
  EXPECT_EQ(m.log("ditto"), bundle + " " + apps + "\n");  // not copied again
}

TEST(Install, BundlePath) {
  EXPECT_EQ(bundlePath("/Applications/Q.app/Contents/MacOS/q"), "/Applications/Q.app");
  EXPECT_EQ(bundlePath("/a/B.app/Contents/Helpers/C.app/Contents/MacOS/c"), "/a/B.app/Contents/Helpers/C.app");
  EXPECT_EQ(bundlePath("/usr/bin/q"), "");
  EXPECT_EQ(bundlePath("q"), "");
  EXPECT_EQ(bundlePath("x.App/q"), "");
  EXPECT_EQ(bundlePath("rel/x.app/q"), "rel/x.app");
}

TEST(Dialogs, WithoutATerminalEveryQuestionIsCancelled) {
  const int saved = ::dup(STDIN_FILENO);
  const int null = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  ::dup2(null, STDIN_FILENO);
  ::close(null);
  auto d = NewTerminalDialogs();
  EXPECT_FALSE(d->Confirm("T", "Frage?", "Ja", "Nein"));
  auto secret = d->PromptSecret("T", "Kennwort");
  auto choice = d->Choose("T", "Was?", {"a", "b"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(base::Is(secret.error(), base::ErrorKind::kAborted));
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().Message(), "abgebrochen");
}

TEST(UpdateStatus, RefreshedEveryFiveSecondsUntilTheContextEnds) {
  TempDir dir;
  const std::string path = dir.File("update-status.json");
  auto clock = std::make_shared<base::ManualClock>();
  auto [ctx, cancel] = base::WithCancel(base::Background(clock));
  testsupport::FakeUpdateUI ui;
  base::TaskGroup tasks;
  tasks.Go("update-test", [&, ctx = ctx] { showUpdateStatus(ctx, ui, path); });
  auto waitUpdates = [&](size_t n) {
    for (int i = 0; i < 2000 && ui.Updates().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ui.Updates().size() >= n;
  };
  ASSERT_TRUE(waitUpdates(1));
  EXPECT_EQ(ui.Updates()[0], (std::pair<std::string, std::string>{"Version 1.0.36 – Update-Prüfung ausstehend", ""}));
  std::ofstream(path) << R"({"version":"1.0.36","state":"installing","latest":"1.0.37"})";
  ASSERT_TRUE(clock->WaitPending(1));
  clock->Advance(base::seconds(5));
  ASSERT_TRUE(waitUpdates(2));
  EXPECT_EQ(ui.Updates()[1],
            (std::pair<std::string, std::string>{"Update auf 1.0.37 wird installiert …", "Installiert: Version 1.0.36"}));
  cancel();
  tasks.Wait();
  EXPECT_EQ(ui.Updates().size(), 2u);
}

}  // namespace
}  // namespace quillowmar::cmd
