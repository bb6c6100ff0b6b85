// Encoder turns successive captures of one monitor into tile frames: it
// divides the picture into 32×32 tiles, finds the tiles that changed since
// the last frame, groups them into rectangles of up to 16×8 tiles and has
// each rectangle compressed by a tileEncoder on up to four workers (the
// caller and the helpers of a WorkerPool that all encoders of an agent share).
// Under heavy change it sends at reduced quality and refines the tiles that
// stay still over the following quiet frames.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/screen/deflate_stream.hpp"
#include "agent/internal/screen/picture.hpp"
#include "agent/internal/screen/tile_encoder.hpp"
#include "agent/internal/screen/worker_pool.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::screen {

inline constexpr int kTileSize = 32;
inline constexpr int kMaxSpanCols = 16;  // a rectangle is at most 16 tiles wide
inline constexpr int kMaxSpanRows = 8;   // and 8 tiles high
inline constexpr int kReducedQuality = 60;
inline constexpr int kRefineBudget = 96;  // tiles refined per quiet frame
inline constexpr int kMaxWorkers = 4;
// A picture that comes with a change hint is still compared in full every
// 50th frame, in case the hint missed a change: the screen loop idles at up
// to 100 captures a second, so a missed change shows within half a second
// there, and one full compare in 50 frames costs about 2 % of comparing
// every frame.
inline constexpr int kFullCompareEvery = 50;

// ChangeHint says where a picture may differ from the one of the previous
// Encode: anywhere (Unknown), nowhere (Unchanged) or only inside Rects
// (picture coordinates).
struct ChangeHint {
  enum class Kind { Unknown, Unchanged, Rects };
  Kind What = Kind::Unknown;
  std::vector<Rect> Rects;
};

// Extensions are what a viewer announced it decodes beyond the plain tile
// stream; all off, the frames are exactly the plain ones.
struct Extensions {
  // Changed rectangles shrink to the bounding box of their changed pixels.
  bool ExactRects = false;
  // Palette rectangles go through one deflate stream kept across frames
  // (tile frames of type 6) instead of PNG files.
  bool DeflateStream = false;
  // Once still, the picture settles: every tile that went out as JPEG and
  // then stayed still for kSettleFrames frames is refined in a last form,
  // palette rectangles exact and the rest as JPEG at 4:4:4 and
  // kSettleQuality (after the refinement at full quality, if it needs one).
  bool Settle = false;
  // A region that scrolled vertically goes as a copy within the viewer's
  // picture (a frame of type 7 before the tiles), then only what changed
  // beyond the copy.
  bool ScrollCopy = false;
};
// A scroll is looked for when at least this many tiles changed, and sent
// as a copy of at least this many rows.
inline constexpr int kScrollMinTiles = 16;
inline constexpr int kScrollMinRows = 32;
// Rows that match after the shift are one copy while apart by less than this.
inline constexpr int kScrollGap = 64;
inline constexpr int kSettleQuality = 98;
inline constexpr int kSettleFrames = 8;

// changedBox is the bounding box of the pixels inside r that differ between
// a and b (empty when none does).
Rect changedBox(const Picture& a, const Picture& b, Rect r);

class Encoder {
 public:
  // pool is shared with the other encoders of the agent; none: the encoder
  // makes its own when it first needs helpers.
  explicit Encoder(int quality, std::shared_ptr<WorkerPool> pool = nullptr);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Full quality for the next frame; used clamped to 10…95.
  int Quality;
  // What the viewer decodes beyond the plain stream, for the next frame.
  Extensions Ext;
  // The picture is known to have been still for a while (the caller tops
  // off another stream's picture): changed rectangles go at full quality
  // however many there are.
  bool Still = false;
  // Processors the encoder may use at once (together with the calling
  // thread); found at construction, capped at four by Encode.
  int Processors;

  // Encode returns the tile frames of this picture in sending order; empty
  // when nothing changed and nothing waits for refinement.
  base::Result<std::vector<std::string>> Encode(const Picture& pic) { return Encode(pic, ChangeHint{}); }
  // With a hint only the tiles it names are compared (except on every
  // kFullCompareEvery-th hinted frame); the frames are those of the plain
  // Encode as long as the hint names every change.
  base::Result<std::vector<std::string>> Encode(const Picture& pic, const ChangeHint& hint);
  // With an owner that keeps the picture's pixels unchanged for as long as
  // it is held, the encoder may hold on to it as its previous picture
  // instead of copying the changed tiles (when every tile was compared or
  // sent and most changed, or when it is the picture kept already). The
  // frames are the same; none: as without an owner.
  base::Result<std::vector<std::string>> Encode(const Picture& pic, const ChangeHint& hint,
                                                std::shared_ptr<const void> owner);
  base::Result<std::vector<std::string>> Encode(const platform::Image& img) { return Encode(View(img)); }
  // Reset makes the next Encode send the whole picture.
  void Reset() { force = true; }

  int Cols() const { return cols; }
  int Rows() const { return rows; }
  bool Lossy(int tile) const { return lossy[static_cast<size_t>(tile)] != 0; }
  int LossyCount() const;
  // Tiles that wait for their last form (Extensions::Settle).
  int UnsettledCount() const;
  // Settling waits for tiles to stay still a few more frames: the caller
  // encodes again after a frame interval although nothing changed.
  bool Settling() const;
  // Workers used by the last Encode that had work.
  int LastWorkers() const { return lastWorkers; }
  // The previous picture is a caller's picture held, not a copy of our own.
  bool KeptPicture() const { return kept != nullptr; }
  // MarkLossy says the viewer's picture inside r is only an approximation
  // (drawn from another stream, as video): its tiles are refined and settle
  // like tiles that went out as JPEG. Nothing before the first Encode or
  // for a picture of another size (that Encode sends everything).
  void MarkLossy(Rect r, Rect picture);
  // The next Encode sends the whole picture (Reset, or nothing sent yet).
  bool Forced() const { return force || !havePrev; }
  // Scrolls tells whether pic differs from the picture as sent mostly by a
  // vertical scroll: a copy (Ext.ScrollCopy) would bring at least half of
  // the changed tiles into place. Costs a compare of the whole picture.
  bool Scrolls(const Picture& pic);

  // The pieces of Encode, open for tests.
  Rect section(int i) const;
  static bool changed(const Picture& old, const Picture& now, Rect r);
  // cover groups the marked tiles (one byte per tile, row-major) into
  // rectangles of at most 16×8 tiles, appended to out in emission order.
  void cover(const std::vector<uint8_t>& mask, std::vector<Rect>& out);
  template <class F>
  void forEachSection(Rect r, F&& fn) const {
    const int ox = bounds.Min.X, oy = bounds.Min.Y;
    for (int row = (r.Min.Y - oy) / kTileSize; row * kTileSize < r.Max.Y - oy; row++) {
      for (int col = (r.Min.X - ox) / kTileSize; col * kTileSize < r.Max.X - ox; col++) fn(col + row * cols);
    }
  }

 private:
  struct job {
    Rect r;
    int quality = 0;
    std::vector<std::string> msgs;
    std::vector<streamPiece> pieces;  // the empty msgs, in order
    bool lossy = false;
    bool jpeg = false;  // a JPEG frame went out
    base::Status err;
  };
  struct span {
    int x0, x1, y0, y1;
  };

  // scroll is a copy of rows [Y0, Y1) within columns [X0, X1) from Dy rows
  // below (Dy > 0) or above.
  struct scroll {
    int X0 = 0, X1 = 0, Y0 = 0, Y1 = 0, Dy = 0;
  };
  // findScroll looks for a vertical shift between prev and pic inside the
  // bounding box of the dirty tiles.
  bool findScroll(const Picture& pic, scroll& out);
  // applyScroll makes the copy in prev (our own copy) and moves the lossy
  // marks along.
  void applyScroll(const scroll& s);
  // markChanged compares the candidate tiles (one byte per tile; none: all).
  void markChanged(const Picture& pic, const uint8_t* candidates);
  // Remembering what was sent: preparePrev makes prev fit the picture (a
  // blank image when the bounds changed, a copy of a kept picture); prevCopy
  // is where a changed rectangle goes in it. The workers copy their own
  // changed rectangles.
  void preparePrev(const Picture& pic);
  Copy prevCopy(Rect r);
  // runWorker encodes jobs w, w + k, …; with ref, changed rectangles first
  // shrink to what differs from it.
  // With stream, palette rectangles become pieces for the deflate stream.
  void runWorker(int w, int k, int full, const Picture& pic, bool copy, const Picture* ref, bool stream);
  Picture prevView() const {
    return kept ? keptPic : Picture{prev.data(), prevBounds.Dx() * 4, prevBounds};
  }

  std::vector<uint8_t> prev;  // RGBA of the picture as last sent; empty = none
  Rect prevBounds;
  bool havePrev = false;
  // Instead of prev: a caller's picture that was sent (or compared) whole,
  // held through its owner.
  std::shared_ptr<const void> kept;
  Picture keptPic;
  bool force = false;
  Rect bounds;
  int cols = 0;
  int rows = 0;
  std::vector<uint8_t> dirty;
  std::vector<uint8_t> refine;
  std::vector<uint8_t> lossy;
  std::vector<uint8_t> unsettled;  // sent as JPEG, not yet in its last form
  std::vector<uint8_t> age;        // frames since the tile last changed (at most 255)
  std::vector<uint8_t> settle;     // chosen for its last form in this frame
  size_t settleJobs = 0;           // jobs[settleJobs, njobs) are the settling ones
  std::array<tileEncoder, kMaxWorkers> workers;
  DeflateStream zstream;
  bool zstreamStale = true;  // the next streamed tile starts a new stream
  std::vector<job> jobs;
  size_t njobs = 0;
  size_t changedJobs = 0;  // jobs[0, changedJobs) are the changed rectangles
  std::vector<Rect> rects;
  std::vector<span> open, next;  // cover's span lists
  struct run {
    int c0, c1;
  };
  std::vector<run> runs;           // markChanged's candidate tiles of a band
  std::vector<uint8_t> candidate;  // the tiles a hint names
  std::vector<uint64_t> rowsPrev, rowsNow;  // findScroll's row hashes
  int hintedFrames = 0;            // hinted frames since the last full compare
  std::shared_ptr<WorkerPool> threads;
  int lastWorkers = 0;
};

// NewEncoder returns an encoder with Quality set and everything else empty.
std::unique_ptr<Encoder> NewEncoder(int quality);

}  // namespace quillowmar::screen
