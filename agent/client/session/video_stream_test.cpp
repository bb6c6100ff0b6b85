// The screen loop with the platform's H.264 encoder: the fragments of a
// session, joined in order, are an Annex-B stream that ffmpeg decodes to
// the screen's picture.
#include <algorithm>
#include <fstream>
#include <map>

#include "agent/client/session/stream_testing.hpp"
#include "agent/internal/screen/testdata.hpp"
#include "internal/base/process.hpp"

namespace quillowmar::client {
namespace {

uint32_t fragmentSeq(const std::string& f) {
  return (uint32_t(uint8_t(f[2])) << 24) | (uint32_t(uint8_t(f[3])) << 16) | (uint32_t(uint8_t(f[4])) << 8) |
         uint8_t(f[5]);
}

TEST(VideoStream, FFmpegDecodesTheSessionsStream) {
  if (!platform::VideoEncoderAvailable()) GTEST_SKIP() << "no video encoder on this machine";
  testsupport::TempDir out;
  streamRig r;
  // An odd-sized desktop scene; the video is of its even part.
  const int w = 321, h = 241;
  auto scene = std::make_shared<platform::Image>(screen::testdata::Desktop(w, h, 7));
  r.rig->desk->SetImage(0, scene);
  r.rig->Send(R"({"t":"codec","codec":"h264"})");
  (void)r.Drain();

  std::vector<std::string> fragments;
  std::vector<std::string> texts;
  std::shared_ptr<platform::Image> last = scene;
  for (int i = 0; i < 12; i++) {
    if (i > 0 && i % 3 == 0) {  // a window moves: a band of the picture changes
      auto next = std::make_shared<platform::Image>(*last);
      for (int y = 40 + i * 4; y < 120 + i * 4 && y < h; y++) {
        for (int x = 20; x < 200; x++) {
          uint8_t* p = next->Pix.data() + (static_cast<size_t>(y) * w + x) * 4;
          p[0] = static_cast<uint8_t>(200 - i * 10);
          p[1] = static_cast<uint8_t>(x);
          p[2] = 90;
        }
      }
      r.rig->desk->SetImage(0, next);
      last = next;
    }
    r.Tick(4);
    auto sent = r.Drain();
    texts.insert(texts.end(), sent.texts.begin(), sent.texts.end());
    for (auto& f : sent.video) fragments.push_back(f);
    if (!sent.video.empty()) r.rig->Send(R"({"t":"fa","seq":)" + std::to_string(fragmentSeq(sent.video.back())) + "}");
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].find(R"({"t":"stream","q":90,"fps":30,"codec":"h264","kbps":800,"w":320,"h":240})"), 0u)
      << texts[0];
  ASSERT_GE(fragments.size(), 4u);

  // Fragments come in order, one access unit after another, each ending with
  // the last-fragment flag; the first is a key frame.
  EXPECT_EQ(fragments[0][1] & protocol::kVideoFlagKey, protocol::kVideoFlagKey);
  std::string stream;
  uint32_t prev = 0;
  for (const auto& f : fragments) {
    const uint32_t seq = fragmentSeq(f);
    EXPECT_GT(seq, prev);
    EXPECT_TRUE(f[1] & protocol::kVideoFlagLast);  // small frames: one fragment each
    prev = seq;
    stream.append(f, protocol::kVideoHeaderSize);
  }
  const std::string in = out.File("s.h264"), rgb = out.File("s.rgb");
  std::ofstream(in, std::ios::binary) << stream;
  auto [ctx, stop] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Command cmd;
  cmd.argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", in, "-f", "rawvideo", "-pix_fmt", "rgb24", rgb};
  auto res = base::Run(ctx, cmd);
  stop();
  if (!res && base::Is(res.error(), base::ErrorKind::kNotExist)) GTEST_SKIP() << "no ffmpeg";
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->exit_code, 0) << res->err;
  EXPECT_EQ(res->err, "");  // no decoding errors

  std::ifstream f(rgb, std::ios::binary);
  std::string pixels((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t frameBytes = 320u * 240 * 3;
  ASSERT_EQ(pixels.size() % frameBytes, 0u);
  ASSERT_EQ(pixels.size() / frameBytes, fragments.size());
  // The last decoded picture is the screen's, up to the codec's loss.
  const char* dec = pixels.data() + pixels.size() - frameBytes;
  double sum = 0;
  for (int y = 0; y < 240; y++) {
    for (int x = 0; x < 320; x++) {
      for (int c = 0; c < 3; c++) {
        sum += std::abs(int(uint8_t(dec[(y * 320 + x) * 3 + c])) -
                        int(last->Pix[(static_cast<size_t>(y) * w + x) * 4 + c]));
      }
    }
  }
  const double mean = sum / (320.0 * 240 * 3);
  EXPECT_LT(mean, 6.0);
}

}  // namespace
}  // namespace quillowmar::client
