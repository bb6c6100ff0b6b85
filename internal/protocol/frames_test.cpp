#include "internal/protocol/frames.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillowmar::protocol {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Frames, Constants) {
  EXPECT_EQ(kTileHeaderSize, 13u);
  EXPECT_EQ(kMaxFrameSize, 61440u);
  EXPECT_EQ(kMaxChunkData, 49152u);
  EXPECT_EQ(kMaxVideoFragmentData, 61434u);
}

TEST(Frames, Tiles) {
  const std::vector<uint8_t> header = {0x01, 0x00, 0x40, 0x00, 0x20, 0x00, 0x20,
                                       0x00, 0x20, 0x05, 0xA0, 0x03, 0x84};
  std::vector<uint8_t> want = header;
  want.insert(want.end(), {0xFF, 0xD8, 0x00, 0xFF, 0xD9});
  const std::string jpeg("\xFF\xD8\x00\xFF\xD9", 5);
  EXPECT_EQ(bytes(EncodeTile(64, 32, 32, 32, 1440, 900, jpeg)), want);

  want[0] = 0x04;
  EXPECT_EQ(bytes(EncodePNGTile(64, 32, 32, 32, 1440, 900, jpeg)), want);
  EXPECT_EQ(bytes(encodeTile(4, 64, 32, 32, 32, 1440, 900, jpeg)), want);

  uint8_t raw[kTileHeaderSize];
  PutTileHeader(raw, kFrameJPEGTile, 64, 32, 32, 32, 1440, 900);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + kTileHeaderSize), header);

  // Largest coordinates, empty image.
  EXPECT_EQ(bytes(EncodeTile(65535, 0, 1, 65535, 65535, 1, {})),
            (std::vector<uint8_t>{1, 0xFF, 0xFF, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1}));
}

TEST(Frames, AppendToCallerBuffer) {
  std::string out = "x";
  EncodeTile(out, 1, 2, 3, 4, 5, 6, "ab");
  EncodePNGTile(out, 0, 0, 0, 0, 0, 0, "");
  EncodeChunk(out, 0x01020304, "z");
  EncodeVideoFragment(out, 7, true, false, "v");
  EXPECT_EQ(out, std::string("x"
                             "\x01\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06"
                             "ab"
                             "\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                             "\x03\x01\x02\x03\x04z"
                             "\x05\x01\x00\x00\x00\x07v",
                             1 + 15 + 13 + 6 + 7));
}

TEST(Frames, FrameEnd) {
  EXPECT_EQ(bytes(EncodeFrameEnd(0x01020304)), (std::vector<uint8_t>{2, 1, 2, 3, 4}));
  EXPECT_EQ(bytes(EncodeFrameEnd(0xFFFFFFFF)), (std::vector<uint8_t>{2, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes(EncodeFrameEnd(0)), (std::vector<uint8_t>{2, 0, 0, 0, 0}));
}

TEST(Frames, Chunks) {
  const std::string frame = EncodeChunk(0xA1B2C3D4, "data");
  EXPECT_EQ(bytes(frame), (std::vector<uint8_t>{3, 0xA1, 0xB2, 0xC3, 0xD4, 'd', 'a', 't', 'a'}));
  auto c = DecodeChunk(frame);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, 0xA1B2C3D4u);
  EXPECT_EQ(c->Data, "data");
  EXPECT_EQ(c->Data.data(), frame.data() + 5);  // a view, not a copy

  auto empty = DecodeChunk(std::string("\x03\x00\x00\x00\x09", 5));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ID, 9u);
  EXPECT_TRUE(empty->Data.empty());

  const std::string big(kMaxChunkData, '\xAB');
  const std::string bigFrame = EncodeChunk(1, big);  // Data views this frame
  auto r = DecodeChunk(bigFrame);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Data, big);

  const std::string bad[] = {
      "",
      std::string("\x03", 1),
      std::string("\x03\x00\x00\x00", 4),
      std::string("\x01\x00\x00\x00\x00", 5),
      std::string("\x04\x00\x00\x00\x00xyz", 8),
      std::string("\x00\x00\x00\x00\x00", 5),
  };
  for (const auto& b : bad) {
    auto got = DecodeChunk(b);
    ASSERT_FALSE(got) << b.size();
    EXPECT_EQ(got.error().Message(), "invalid file chunk");
  }
}

TEST(Frames, VideoFragments) {
  struct Case {
    bool key, last;
    uint8_t flags;
  } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(bytes(EncodeVideoFragment(0x00010203, c.key, c.last, std::string_view("\x00\x00\x01", 3))),
              (std::vector<uint8_t>{5, c.flags, 0, 1, 2, 3, 0, 0, 1}));
  }
  // An empty access unit still yields one 6-byte last fragment.
  EXPECT_EQ(bytes(EncodeVideoFragment(5, false, true, {})), (std::vector<uint8_t>{5, 2, 0, 0, 0, 5}));
  const std::string full(kMaxVideoFragmentData, 'x');
  EXPECT_EQ(EncodeVideoFragment(1, true, true, full).size(), kMaxFrameSize);
}

}  // namespace
// A video-area frame: type, the count, then x, y, w, h of each (16 bits,
// big-endian); more rectangles than fit are left off.
TEST(Frames, VideoArea) {
  const AreaRect rects[] = {{1, 2, 3, 4}, {0x1234, 0, 640, 480}};
  EXPECT_EQ(EncodeVideoArea(rects), std::string("\x08\x00\x02"
                                                "\x00\x01\x00\x02\x00\x03\x00\x04"
                                                "\x12\x34\x00\x00\x02\x80\x01\xe0",
                                                19));
  EXPECT_EQ(EncodeVideoArea({}), std::string("\x08\x00\x00", 3));
  std::vector<AreaRect> many(kMaxVideoAreaRects + 5);
  const auto f = EncodeVideoArea(many);
  EXPECT_EQ(f.size(), kVideoAreaHeaderSize + 8 * kMaxVideoAreaRects);
  EXPECT_LE(f.size(), kMaxFrameSize);
}

}  // namespace quillowmar::protocol
