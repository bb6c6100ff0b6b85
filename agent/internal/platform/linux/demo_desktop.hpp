// A desktop for demos and end-to-end tests: one made-up monitor whose picture
// moves with every capture, input written to an events file, clipboard text
// in memory. Folders, the user's name and RunAsUser come from
// LinuxDesktopBase.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/platform/linux/linux_desktop.hpp"

namespace quillowmar::platform {

inline constexpr int kDemoWidth = 1280;
inline constexpr int kDemoHeight = 720;
inline constexpr const char* kDemoMonitorName = "Bildschirm 1";
// The edge of the square that moves with each capture, and its step.
inline constexpr int kDemoSquare = 96;
inline constexpr int kDemoStep = 16;

class DemoDesktop : public LinuxDesktopBase {
 public:
  // events_file: when not empty, each input event is appended to it as one
  // line ("key 30 ext=0 down=1", "button 0 down=1", "move 0 639 359",
  // "wheel 0 -120").
  explicit DemoDesktop(DesktopOptions opts = {}, std::string events_file = {});

  base::Result<std::shared_ptr<const Image>> Capture(int monitor) override;
  base::Result<std::vector<std::string>> ClipboardFiles() override;
  uint32_t ClipboardSequence() override;
  base::Result<std::string> ClipboardText() override;
  base::Status Close() override;
  base::Status Key(uint16_t scan, bool extended, bool down) override;
  base::Result<std::vector<protocol::Monitor>> Monitors() override;
  base::Status MouseButton(int button, bool down) override;
  base::Status MouseMove(int monitor, int x, int y) override;
  base::Status MouseWheel(int dx, int dy) override;
  base::Status SetClipboardFiles(const std::vector<std::string>& paths) override;
  base::Status SetClipboardText(const std::string& text) override;

 private:
  base::Status event(const std::string& line);

  std::string events_file_;

  std::mutex capture_mu_;
  std::vector<uint8_t> background_;  // the still part of the picture
  std::shared_ptr<Image> image_;     // reused by every capture
  uint64_t frame_ = 0;
  int square_x_ = -1, square_y_ = -1;  // where the square was drawn last

  std::mutex events_mu_;

  std::mutex clip_mu_;
  std::string clip_text_;
  uint32_t clip_seq_ = 0;
};

}  // namespace quillowmar::platform
