// The session banner: a small floating panel that says who controls the Mac
// and offers one button that disconnects every session. It floats above
// other windows on every Space, beside full-screen applications, and never
// takes the keyboard focus. Without a panel a scripted dialog stands in.
#include <utility>

#include "agent/internal/platform/macos/mac_ui.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::platform::mac {

std::string sessionBannerText(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return base::Format("Fernwartung aktiv\n\n%s steuert diesen Mac.", names[0]);
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += '\n';
    joined += n;
  }
  return base::Format("Fernwartung aktiv\n\n%d Techniker steuern diesen Mac:\n%s", names.size(), joined);
}

// refreshBanner hands the banner's refresh to the main thread. When the main
// thread cannot be reached (the controller could not be registered, so no
// panel can be made either), the refresh runs here and shows the stand-in
// dialog.
void macUI::refreshBanner() {
  std::weak_ptr<macUI> weak = weak_from_this();
  auto st = onMain(fw, [weak] {
    if (auto self = weak.lock()) self->refreshBannerMain();
  });
  if (!st) refreshBannerMain();
}

void macUI::refreshBannerMain() {
  std::lock_guard banner(bannerMu);
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu);
    names = sessions.Names();
  }
  if (names.empty()) {
    if (panel != nullptr) withAutoreleasePool(fw, [&] { fw.send(panel, fw.sel.orderOut, id{nullptr}); });
    fallback.hide();
    return;
  }
  const std::string text = sessionBannerText(names);
  const std::string title = names.size() == 1 ? "Trennen" : "Alle trennen";
  if (panel == nullptr && !panelFailed) {
    if (auto st = createPanel(); !st) {
      log->Printf("banner panel: %v", st.error());
      panelFailed = true;
    }
  }
  if (panel != nullptr) {
    withAutoreleasePool(fw, [&] {
      // Names come from the server: one that is not UTF-8 would make no
      // NSString, and a nil text raises.
      fw.send(label, fw.sel.setStringValue, nsString(fw, base::ToValidUTF8(text)));
      fw.send(button, fw.sel.setTitle, nsString(fw, title));
      fw.send(panel, fw.sel.orderFrontRegardless);
    });
    return;
  }
  if (done.load()) return;  // after Quit no dialog opens again
  fallback.show(
      log, [this](const std::string&) { disconnectAll(); },
      "Quillowmar", text, {title}, title, "caution", 0);
}

base::Status macUI::createPanel() {
  return withAutoreleasePool(fw, [&]() -> base::Status {
    auto ctl = uiController(fw);
    if (!ctl) return base::Fail(ctl.error());
    id p = fw.send(fw.cls.NSPanel, fw.sel.alloc);
    if (p != nullptr) {
      p = fw.send(p, fw.sel.initWithContentRect_styleMask_backing_defer, kPanelRect, kPanelStyleMask, kPanelBacking,
                  objcBool{0});
    }
    if (p == nullptr) return base::Fail(base::Error("NSPanel konnte nicht erstellt werden"));
    fw.send(p, fw.sel.setReleasedWhenClosed, objcBool{0});
    fw.send(p, fw.sel.setFloatingPanel, objcBool{1});
    fw.send(p, fw.sel.setHidesOnDeactivate, objcBool{0});
    fw.send(p, fw.sel.setLevel, kPanelLevel);
    fw.send(p, fw.sel.setCollectionBehavior, kPanelCollectionBehavior);
    fw.send(p, fw.sel.setTitle, nsString(fw, kPanelTitle));
    id l = fw.send(fw.cls.NSTextField, fw.sel.labelWithString, nsString(fw, ""));
    if (l == nullptr) return base::Fail(base::Error("NSTextField konnte nicht erstellt werden"));
    l = fw.send(l, fw.sel.retain);
    fw.send(l, fw.sel.setFrame, kLabelFrame);
    id b = fw.send(fw.cls.NSButton, fw.sel.buttonWithTitle_target_action, nsString(fw, "Trennen"), *ctl,
                   fw.sel.disconnectAll.sel);
    if (b == nullptr) return base::Fail(base::Error("NSButton konnte nicht erstellt werden"));
    b = fw.send(b, fw.sel.retain);
    fw.send(b, fw.sel.setFrame, kButtonFrame);
    id view = fw.send(p, fw.sel.contentView);
    fw.send(view, fw.sel.addSubview, l);
    fw.send(view, fw.sel.addSubview, b);
    fw.send(p, fw.sel.center);
    panel = p;
    label = l;
    button = b;
    return base::Ok();
  });
}

void macUI::disconnectAll() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu);
    fns = sessions.Disconnects();
  }
  for (auto& fn : fns) disconnects.Go("disconnect", std::move(fn));
}

}  // namespace quillowmar::platform::mac
