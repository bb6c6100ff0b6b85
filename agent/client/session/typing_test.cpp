// Text typed as characters: the announcement, the typing and what comes
// back when a character cannot be typed; the viewer's round-trip probe.
#include <gtest/gtest.h>

#include "agent/client/session/session_testing.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::client {
namespace {

// typingDesktop types everything but snowmen and remembers what it typed.
class typingDesktop : public FakeDesktop, public platform::TextTyper {
 public:
  base::Result<std::u32string> TypeText(std::u32string_view text) override {
    std::lock_guard lk(mu_);
    if (fail_) return base::Fail(base::Error("Eingabesteuerung ist nicht erlaubt"));
    typed_.append(text);
    std::u32string missed;
    for (char32_t c : text) {
      if (c == U'☃') missed.push_back(c);
    }
    return missed;
  }
  std::u32string Typed() {
    std::lock_guard lk(mu_);
    return typed_;
  }
  void FailTyping() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  std::u32string typed_;
  bool fail_ = false;
};

struct typingRig {
  typingRig()
      : typer(std::make_shared<typingDesktop>()),
        rig("quicksupport", nullptr, std::make_shared<base::ManualClock>(), nullptr, nullptr, 0,
            [this](sessionEnv& env) {
              // The rig's own desktop becomes the typing one (its Sync fails
              // a "cad" there), while the rig is being made.
              env.desktop = typer;
              rig.desk = typer;
            }) {}
  std::shared_ptr<typingDesktop> typer;
  Rig rig;
};

TEST(Typing, AnnouncedAfterTheHelloOnlyWhereTheDesktopTypes) {
  typingRig t;
  EXPECT_NE(t.rig.hello.find(R"("caps":{"cad":false,)"), std::string::npos) << t.rig.hello;
  EXPECT_EQ(t.rig.Read(), R"({"t":"features","caps":{"type":true}})");
  // A desktop that cannot type announces nothing: the next message is the
  // answer to Sync's "cad".
  Rig plain;
  plain.Sync();
  plain.Send(R"({"t":"type","text":"abc","id":1})");
  plain.Sync();
}

TEST(Typing, TypesTheTextAndReturnsWhatItCouldNot) {
  typingRig t;
  Rig& r = t.rig;
  ASSERT_EQ(r.Read(), R"({"t":"features","caps":{"type":true}})");
  struct Case {
    std::string msg;
    std::u32string typed;  // added to what the desktop typed
    std::string reply;     // "" : none
  };
  const std::string tooLong(kMaxTypedText + 1, 'a');
  const Case cases[] = {
      {R"({"t":"type","text":"äöüß @€ {x}","id":3})", U"äöüß @€ {x}", ""},
      {R"({"t":"type","text":"☃a☃b","id":7})", U"☃a☃b", R"({"t":"type-miss","text":"☃","id":7})"},
      {R"({"t":"type","text":"☃"})", U"☃", R"({"t":"type-miss","text":"☃"})"},
      {R"({"t":"type","id":4})", U"", ""},
      {R"({"t":"type","text":")" + tooLong + R"(","id":5})", U"",
       base::Format(R"({"t":"info","text":"Der Text ist zu lang zum Tippen (höchstens %d Zeichen)."})",
                    static_cast<int>(kMaxTypedText))},
  };
  std::u32string typed;
  for (const Case& c : cases) {
    r.Send(c.msg);
    typed += c.typed;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.Read(), c.reply) << c.msg;
    }
    r.Sync();  // nothing else came
    EXPECT_EQ(t.typer->Typed(), typed) << c.msg;
  }
  // A desktop that refuses input says why.
  t.typer->FailTyping();
  r.Send(R"({"t":"type","text":"x","id":9})");
  EXPECT_EQ(r.Read(), R"({"t":"info","text":"Eingabesteuerung ist nicht erlaubt"})");
}

// The viewer's round-trip probe comes back at once with its number.
TEST(Session, PingIsAnsweredWithItsNumber) {
  Rig r;
  for (const char* ping : {R"({"t":"ping","seq":41})", R"({"t":"ping"})"}) {
    r.Send(ping);
    EXPECT_EQ(r.Read(), std::string(ping).find("41") != std::string::npos ? R"({"t":"pong","seq":41})" : R"({"t":"pong"})");
  }
}

// Ctrl+Alt+Del that cannot be sent says why: outside host mode the mode,
// in host mode the system or the failure.
TEST(Session, SecureAttentionSaysWhyItFailed) {
  struct Case {
    std::string mode;
    base::Error err;
    std::string text;
  };
  const Case cases[] = {
      {"quicksupport", base::ErrNotSupported(), "Strg+Alt+Entf ist nur im Host-Modus verfügbar."},
      {"host", base::ErrNotSupported(), "Strg+Alt+Entf lässt sich auf diesem Betriebssystem nicht aus der Ferne auslösen."},
      {"host", base::Error("Dienst antwortet nicht"), "Strg+Alt+Entf ist fehlgeschlagen: Dienst antwortet nicht"},
  };
  for (const Case& c : cases) {
    Rig r(c.mode);
    r.desk->Fail(DesktopOp::kSecureAttention, c.err, 1);
    r.Send(R"({"t":"cad"})");
    EXPECT_EQ(r.Read(), R"({"t":"info","text":")" + c.text + R"("})") << c.mode;
    r.Send(R"({"t":"cad"})");  // and once it works, nothing is said
    r.Send(R"({"t":"ping","seq":1})");
    EXPECT_EQ(r.Read(), R"({"t":"pong","seq":1})") << c.mode;
  }
}

}  // namespace
}  // namespace quillowmar::client
