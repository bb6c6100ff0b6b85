/*
 * Drives videoPipe with a scripted encoder and a manual clock, then compares what the pipe
 * returned with what the encoder was asked. Each pipeRig has one encoderLog, shared by all
 * encoders its factory makes, so calls, closes and the script run on across restarts and size
 * changes. Its guard has an empty folder, for which usable answers true without looking at the
 * disk. The last tests give scanNALs, videoFragments and videoArea fixed input and check the exact
 * result.
 */
#include "agent/client/video/video.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "internal/protocol/frames.hpp"

namespace quillowmar::client {
namespace {

using namespace std::chrono_literals;

// fakeEncoder plays a platform encoder: it answers from a script (an
// output or an error per call; without one an access unit of a P slice)
// and records what it was asked.
struct encoderLog {
  struct made {
    int w, h, fps;
    int64_t bps;
  };
  struct call {
    size_t bytes;
    bool forceKey;
    base::Duration at;
  };
  std::vector<made> made;
  std::vector<call> calls;
  std::vector<int64_t> bitrates;
  // Each Encode takes one entry from the front, whichever encoder is asked: a replacement goes on
  // where the closed one stopped.
  std::deque<base::Result<std::string>> script;
  bool failBitrate = false;
  int closed = 0;
  std::string header = std::string("\0\0\0\1\x67hdr\0\0\0\1\x68pps", 14);
};

class fakeEncoder : public platform::VideoEncoder {
 public:
  explicit fakeEncoder(encoderLog& log) : log_(log) {}
  base::Status Close() override {
    log_.closed++;
    return base::Ok();
  }
  base::Result<std::string> Encode(std::span<const uint8_t> nv12, bool forceKey, base::Duration at) override {
    log_.calls.push_back({nv12.size(), forceKey, at});
    // The length is given because the literal begins with a zero byte, at which a plain conversion
    // to a string would stop.
    if (log_.script.empty()) return std::string("\0\0\1\x41p", 5);
    auto r = std::move(log_.script.front());
    log_.script.pop_front();
    return r;
  }
  std::string Header() override { return log_.header; }
  base::Status SetBitrate(int64_t bps) override {
    if (log_.failBitrate) return base::Fail(base::Error("no"));
    log_.bitrates.push_back(bps);
    return base::Ok();
  }

 private:
  encoderLog& log_;
};

videoEncoderFactory factory(encoderLog& log) {
  return [&log](int w, int h, int fps, int64_t bps) -> base::Result<std::unique_ptr<platform::VideoEncoder>> {
    log.made.push_back({w, h, fps, bps});
    return std::unique_ptr<platform::VideoEncoder>(std::make_unique<fakeEncoder>(log));
  };
}

// Every byte of the picture gets the same level, so two pictures of different levels differ in
// each pixel.
platform::Image picture(int w, int h, uint8_t level) {
  platform::Image img;
  img.Width = w;
  img.Height = h;
  img.Pix.assign(static_cast<size_t>(w) * h * 4, level);
  return img;
}

struct pipeRig {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  // Declared before pipe, and so destroyed after it: the factory and the encoders in the pipe hold
  // references to this log.
  encoderLog log;
  videoPipe pipe{videoGuard("", "1.0.36"), nullptr, clock, factory(log)};
  base::Result<std::optional<videoFrame>> encode(const platform::Image& img, int64_t bps = 1000000) {
    return pipe.encode(screen::View(img), bps);
  }
};

TEST(VideoPipe, SettlesThenStopsUntilTheNextChange) {
  pipeRig r;
  auto a = picture(64, 48, 10);
  auto f = r.encode(a);
  ASSERT_TRUE(f && *f);
  ASSERT_EQ(r.log.made.size(), 1u);
  EXPECT_EQ(r.log.made[0].w, 64);
  EXPECT_EQ(r.log.made[0].fps, 30);
  // The unchanged picture: eight more encodes, then none.
  for (int i = 0; i < 8; i++) {
    r.clock->Advance(33ms);
    auto g = r.encode(a);
    ASSERT_TRUE(g && *g) << i;
  }
  // No error and no frame: the result holds an empty optional, which tells "nothing to send" from
  // a failure.
  auto idle = r.encode(a);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(r.log.calls.size(), 9u);
  // Index 8 is the ninth call, made after eight advances of 33 ms, that is at 264 ms.
  EXPECT_EQ(r.log.calls[8].at, 8 * 33ms);
  // A key frame is encoded although nothing changed, and forced.
  r.pipe.requestKey();
  auto k = r.encode(a);
  ASSERT_TRUE(k && *k);
  EXPECT_TRUE(r.log.calls.back().forceKey);
  EXPECT_FALSE(r.pipe.needKey);
  // The key frame did not restart the settling: the same picture again gives nothing.
  EXPECT_FALSE(*r.encode(a));
  // A change starts settling afresh.
  auto b = picture(64, 48, 11);
  EXPECT_TRUE(*r.encode(b));
  EXPECT_EQ(r.pipe.settle, 8);
  // Nine calls for the first picture, one for the key frame and one for the change.
  EXPECT_EQ(r.log.calls.size(), 11u);
  EXPECT_FALSE(r.log.calls.back().forceKey);
}

TEST(VideoPipe, ANewEncoderIsNotForcedToAKeyFrame) {
  pipeRig r;
  r.pipe.requestKey();
  ASSERT_TRUE(r.encode(picture(64, 48, 1)));
  EXPECT_FALSE(r.log.calls.back().forceKey);
  // A new size makes a new encoder of the new even size, again unforced.
  r.pipe.requestKey();
  ASSERT_TRUE(r.encode(picture(101, 75, 1)));
  ASSERT_EQ(r.log.made.size(), 2u);
  EXPECT_EQ(r.log.made[1].w, 100);
  EXPECT_EQ(r.log.made[1].h, 74);
  // NV12 has one byte of brightness per pixel and half as much colour data: 100 * 74 * 3 / 2 =
  // 11100 bytes.
  EXPECT_EQ(r.log.calls.back().bytes, 100u * 74 * 3 / 2);
  EXPECT_FALSE(r.log.calls.back().forceKey);
  EXPECT_EQ(r.log.closed, 1);
  EXPECT_EQ(r.pipe.w, 100);
}

// Rounded down to an even number, a width of 1 would be 0, so the pipe must refuse before it asks
// the factory for an encoder.
TEST(VideoPipe, TooSmallPicture) {
  pipeRig r;
  auto f = r.encode(picture(1, 100, 0));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "screen too small for video");
  EXPECT_TRUE(r.log.made.empty());
}

TEST(VideoPipe, BitRateChangesBeyondASeventh) {
  pipeRig r;
  uint8_t level = 0;
  // The level rises with each call, so every picture is a change and none is held back as settled.
  auto enc = [&](int64_t bps) { ASSERT_TRUE(r.encode(picture(32, 32, ++level), bps)); };
  enc(700000);
  enc(800000);  // 100000 = 700000/7: kept
  EXPECT_TRUE(r.log.bitrates.empty());
  // The step is measured from the rate in use, still 700000, and not from the 800000 asked for
  // last: 100001 is more than 100000.
  enc(800001);  // beyond
  EXPECT_EQ(r.log.bitrates, std::vector<int64_t>{800001});
  EXPECT_EQ(r.pipe.bitrate, 800001);
  r.log.failBitrate = true;
  // The step of 400001 is beyond 800001/7, so the change is tried and refused. The picture is
  // encoded all the same, which makes the fourth call.
  enc(400000);
  EXPECT_EQ(r.pipe.bitrate, 800001);  // a failed change keeps the old rate
  EXPECT_EQ(r.log.calls.size(), 4u);
}

TEST(VideoPipe, RestartsThreeTimesInARow) {
  struct tc {
    int restartErrors;
    bool ok;
  };
  for (auto t : {tc{3, true}, tc{4, false}}) {
    pipeRig r;
    ASSERT_TRUE(r.encode(picture(32, 32, 1)));
    // The first picture was encoded before these are queued, so they all meet the second. With
    // three errors the third replacement finds the script empty and delivers; with four it takes
    // the last error, which is returned. Both cases make 1 + 3 = 4 encoders.
    for (int i = 0; i < t.restartErrors; i++) r.log.script.push_back(base::Fail(platform::ErrVideoRestart()));
    auto f = r.encode(picture(32, 32, 2));
    EXPECT_EQ(static_cast<bool>(f), t.ok) << t.restartErrors;
    EXPECT_EQ(r.log.made.size(), std::min(t.restartErrors, 3) + 1u);
    if (!t.ok) {
      EXPECT_EQ(f.error().Message(), "video encoder must be restarted");
      continue;
    }
    // A success sets the count back, so the limit holds for restarts in a row and not for the
    // pipe's whole life.
    EXPECT_EQ(r.pipe.restarts, 0);
    // A restarted encoder's first frame is its own key frame, not forced.
    EXPECT_FALSE(r.log.calls.back().forceKey);
  }
  // Other errors are returned at once.
  pipeRig r;
  r.log.script.push_back(base::Fail(base::Error("broken")));
  auto f = r.encode(picture(32, 32, 1));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "broken");
  EXPECT_EQ(r.log.made.size(), 1u);
}

TEST(VideoPipe, HeaderBeforeABareIDR) {
  struct tc {
    std::string out;
    bool key, header;
  };
  // The low five bits of the byte behind a start code are the NAL type: 0x65 gives 5 (IDR), 0x67
  // gives 7 (SPS), 0x68 gives 8 (PPS) and 0x41 gives 1 (a slice that is no IDR).
  const std::string idr("\0\0\1\x65idr", 7), withSPS = std::string("\0\0\0\1\x67s\0\0\1\x68p", 11) + idr,
                    p("\0\0\1\x41p", 5);
  for (const auto& t : {tc{idr, true, true}, tc{withSPS, true, false}, tc{p, false, false}}) {
    pipeRig r;
    r.log.script.push_back(t.out);
    auto f = r.encode(picture(32, 32, 1));
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->key, t.key);
    EXPECT_EQ((*f)->data, t.header ? r.log.header + t.out : t.out);
  }
  // An empty header adds nothing; empty output sends nothing.
  pipeRig r;
  r.log.header.clear();
  r.log.script.push_back(idr);
  r.log.script.push_back(std::string());
  EXPECT_EQ((*r.encode(picture(32, 32, 1)))->data, idr);
  auto none = r.encode(picture(32, 32, 2));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(VideoPipe, CreationFailureIsReturned) {
  auto clock = std::make_shared<base::ManualClock>();
  videoPipe pipe(videoGuard("", "1.0.36"), nullptr, clock,
                 [](int, int, int, int64_t) -> base::Result<std::unique_ptr<platform::VideoEncoder>> {
                   return base::Fail(base::Error("no encoder"));
                 });
  auto img = picture(32, 32, 0);
  auto f = pipe.encode(screen::View(img), 1000000);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "no encoder");
  EXPECT_FALSE(pipe.enc);
}

TEST(ScanNALs, Types) {
  struct tc {
    std::string in;
    bool idr, sps;
  };
  // A start code with nothing behind it counts for nothing. In the last case the byte behind the
  // first start code is also the first zero of the second, so a search that skipped it would miss
  // the IDR.
  for (const auto& t : {
           tc{"", false, false},
           tc{std::string("\0\0\1", 3), false, false},
           tc{std::string("\0\0\1\x65", 4), true, false},
           tc{std::string("\0\0\0\1\x67xx\0\0\1\x25", 11), true, true},  // nal_ref_idc bits ignored
           tc{std::string("\0\0\1\x07", 4), false, true},
           tc{std::string("\0\1\x65\0\0\2\x67", 7), false, false},
           tc{std::string("\0\0\1\0\0\1\x65", 7), true, false},  // the search goes on behind each start code
       }) {
    auto s = scanNALs(t.in);
    EXPECT_EQ(s.idr, t.idr) << t.in.size();
    EXPECT_EQ(s.sps, t.sps) << t.in.size();
  }
}

TEST(VideoFragments, PiecesAndFlags) {
  videoFrame f{std::string(150000, 'x'), false};
  auto frags = videoFragments(7, f);
  ASSERT_EQ(frags.size(), 3u);
  // 2 * 61434 + 27132 = 150000. With the 6 bytes of header a full piece is 61440 bytes.
  const size_t want[] = {61434, 61434, 27132};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(frags[i].size(), protocol::kVideoHeaderSize + want[i]);
    EXPECT_EQ(frags[i][0], 5);
    // Byte 1 holds flags: 1 marks a key frame and is set on its pieces, 2 marks the last piece, so
    // the last piece of a key frame has 3.
    EXPECT_EQ(frags[i][1], i == 2 ? 2 : 0);
    EXPECT_EQ(frags[i].substr(2, 4), std::string("\0\0\0\7", 4));
  }
  f.key = true;
  frags = videoFragments(7, f);
  EXPECT_EQ(frags[0][1], 1);
  EXPECT_EQ(frags[2][1], 3);
  // An empty frame still gives one piece, a bare header with the last flag.
  auto empty = videoFragments(1, videoFrame{});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], std::string("\5\2\0\0\0\1", 6));
  // A frame that fills one piece exactly is not followed by an empty one.
  auto exact = videoFragments(1, videoFrame{std::string(61434, 'y'), true});
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0][1], 3);
}

// videoArea joins the changed tiles of a row, and equal runs of the rows
// below, into rectangles; the edge tiles are cut to the picture.
TEST(VideoArea, ChangedTilesJoinedIntoRectangles) {
  struct tc {
    const char* name;
    std::vector<std::pair<int, int>> tiles;  // column, row of a 5×3 grid of 32-pixel tiles
    std::vector<protocol::AreaRect> want;
  };
  // Rectangles are x, y, width, height. In "runs that differ" column 1 changes in all three rows,
  // but each row's run differs from the one above, so nothing is joined downwards.
  const std::vector<tc> cases = {
      {"one tile", {{1, 1}}, {{32, 32, 32, 32}}},
      {"a block", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 0, 64, 64}}},
      {"an edge tile", {{4, 2}}, {{128, 64, 16, 16}}},
      {"runs that differ", {{0, 0}, {1, 0}, {1, 1}, {0, 2}, {1, 2}}, {{0, 0, 64, 32}, {32, 32, 32, 32}, {0, 64, 64, 16}}},
      {"a gap between rows", {{2, 0}, {2, 2}}, {{64, 0, 32, 32}, {64, 64, 32, 16}}},
      {"two columns", {{0, 0}, {3, 0}, {0, 1}, {3, 1}}, {{0, 0, 32, 64}, {96, 0, 32, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 144×80: the last column and row are cut.
    std::vector<uint8_t> pix(144 * 80 * 4, 0);
    // A new converter for each case: its first Update sets the picture that the next one is
    // compared with.
    screen::Converter conv;
    const screen::Picture first{pix.data(), 144 * 4, screen::MakeRect(0, 0, 144, 80)};
    (void)conv.Update(first);
    EXPECT_EQ(videoArea(conv, first.Bounds, true), (std::vector<protocol::AreaRect>{{0, 0, 144, 80}}));
    std::vector<uint8_t> next(pix);
    // One byte in the tile's top left pixel is enough to mark the tile. Tile (1, 1) starts at byte
    // (32 * 144 + 32) * 4 = 18560.
    for (const auto& [col, row] : c.tiles) next[(static_cast<size_t>(row * 32) * 144 + col * 32) * 4] = 200;
    const screen::Picture pic{next.data(), 144 * 4, first.Bounds};
    ASSERT_TRUE(conv.Update(pic).Changed);
    EXPECT_EQ(videoArea(conv, pic.Bounds, false), c.want);
  }
}

}  // namespace
}  // namespace quillowmar::client
