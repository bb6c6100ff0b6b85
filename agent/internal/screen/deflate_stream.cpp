#include "agent/internal/screen/deflate_stream.hpp"

#include <zlib.h>

namespace quillowmar::screen {

// Level 4, the first with lazy matching: on a scrolling terminal it costs
// about as much time as level 1 and sends 7 % fewer bytes (level 6: 10 %
// fewer at 1.4 times the time).
constexpr int kStreamLevel = 4;

struct DeflateStream::state {
  z_stream s{};
  bool init = false;
  ~state() {
    if (init) deflateEnd(&s);
  }
};

DeflateStream::DeflateStream() : z_(std::make_unique<state>()) {}
DeflateStream::~DeflateStream() = default;

base::Status DeflateStream::Restart() {
  ok_ = false;
  gen_ = static_cast<uint8_t>(gen_ % 255 + 1);
  int rc;
  if (!z_->init) {
    rc = deflateInit2(&z_->s, kStreamLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    z_->init = rc == Z_OK;
  } else {
    rc = deflateReset(&z_->s);
  }
  if (rc != Z_OK) return base::Fail(base::Error("deflate stream: cannot start"));
  ok_ = true;
  return base::Ok();
}

base::Status DeflateStream::Append(std::string_view raw, std::string& out) {
  if (!ok_) return base::Fail(base::Error("deflate stream: not started"));
  const size_t at = out.size();
  out.resize(at + Bound(raw.size()));
  z_stream& s = z_->s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data() + at);
  s.avail_out = static_cast<uInt>(out.size() - at);
  const int rc = deflate(&s, Z_SYNC_FLUSH);
  // The bound leaves room for everything: all input taken and output left.
  if ((rc != Z_OK && rc != Z_BUF_ERROR) || s.avail_in != 0 || s.avail_out == 0) {
    ok_ = false;
    out.resize(at);
    return base::Fail(base::Error("deflate stream: output does not fit"));
  }
  out.resize(out.size() - s.avail_out);
  return base::Ok();
}

}  // namespace quillowmar::screen
