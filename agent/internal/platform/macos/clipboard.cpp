// The general pasteboard: its change counter, plain text and file lists.
// Every operation runs inside an autorelease pool on the calling thread and
// takes no desktop lock.
#include "agent/internal/platform/macos/desktop.hpp"

namespace quillowmar::platform::mac {
namespace {

constexpr const char* kTextType = "public.utf8-plain-text";

id generalPasteboard(const Frameworks& fw) { return fw.send(fw.cls.NSPasteboard, fw.sel.generalPasteboard); }

}  // namespace

uint32_t desktop::ClipboardSequence() {
  return withAutoreleasePool(fw_, [&] {
    return static_cast<uint32_t>(fw_.send(generalPasteboard(fw_), fw_.sel.changeCount));
  });
}

base::Result<std::string> desktop::ClipboardText() {
  return withAutoreleasePool(fw_, [&]() -> base::Result<std::string> {
    id s = fw_.send(generalPasteboard(fw_), fw_.sel.stringForType, nsString(fw_, kTextType));
    return goString(fw_, s);
  });
}

base::Status desktop::SetClipboardText(const std::string& text) {
  return withAutoreleasePool(fw_, [&]() -> base::Status {
    id pb = generalPasteboard(fw_);
    fw_.send(pb, fw_.sel.clearContents);
    // A text that is not UTF-8 makes no NSString (nil would raise).
    id s = nsString(fw_, text);
    if (s == nullptr || !fw_.send(pb, fw_.sel.setString_forType, s, nsString(fw_, kTextType))) {
      return base::Fail(base::Error("Zwischenablage konnte nicht beschrieben werden"));
    }
    return base::Ok();
  });
}

base::Result<std::vector<std::string>> desktop::ClipboardFiles() {
  return withAutoreleasePool(fw_, [&]() -> base::Result<std::vector<std::string>> {
    id yes = fw_.send(fw_.cls.NSNumber, fw_.sel.numberWithBool, objcBool{1});
    id opts = fw_.send(fw_.cls.NSDictionary, fw_.sel.dictionaryWithObject_forKey, yes,
                       nsString(fw_, "NSPasteboardURLReadingFileURLsOnlyKey"));
    id classes = fw_.send(fw_.cls.NSArray, fw_.sel.arrayWithObject, fw_.cls.NSURL);
    id urls = fw_.send(generalPasteboard(fw_), fw_.sel.readObjectsForClasses_options, classes, opts);
    std::vector<std::string> out;
    if (urls == nullptr) return out;
    NSUInteger n = fw_.send(urls, fw_.sel.count);
    for (NSUInteger i = 0; i < n; i++) {
      id u = fw_.send(urls, fw_.sel.objectAtIndex, i);
      std::string p = goString(fw_, fw_.send(u, fw_.sel.path));
      if (!p.empty() && p[0] == '/') out.push_back(std::move(p));
    }
    return out;
  });
}

base::Status desktop::SetClipboardFiles(const std::vector<std::string>& paths) {
  return withAutoreleasePool(fw_, [&]() -> base::Status {
    id arr = fw_.send(fw_.cls.NSMutableArray, fw_.sel.array);
    for (const auto& p : paths) {
      // A path that is not UTF-8 makes no NSString, and nil would raise.
      id s = nsString(fw_, p);
      id url = s == nullptr ? nullptr : fw_.send(fw_.cls.NSURL, fw_.sel.fileURLWithPath, s);
      if (url == nullptr) return base::Fail(base::Error("Dateien konnten nicht in die Zwischenablage gelegt werden"));
      fw_.send(arr, fw_.sel.addObject, url);
    }
    id pb = generalPasteboard(fw_);
    fw_.send(pb, fw_.sel.clearContents);
    if (!fw_.send(pb, fw_.sel.writeObjects, arr)) {
      return base::Fail(base::Error("Dateien konnten nicht in die Zwischenablage gelegt werden"));
    }
    return base::Ok();
  });
}

}  // namespace quillowmar::platform::mac
