// The Linux video encoder: H.264 through openh264 (constrained baseline,
// real-time rate control, up to four slices on the library's own threads,
// which it joins when it is closed). Its camera mode measured twice as fast
// as its screen-content mode on desktop scenes at the same size and
// quality (bench_video). openh264
// takes I420, so the NV12 chroma plane is split into its Cb and Cr planes
// first; the luma plane is passed as it is.
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/platform/video.hpp"
#include "internal/base/format.hpp"

namespace quillowmar::platform {

namespace {

constexpr std::string_view kRestartText = "video encoder must be restarted";

// A test desktop can make the encoder fail: with QM_DESKTOP=demo, the
// number in QM_DEMO_VIDEO_FAIL is how many frames are encoded before every
// further Encode fails.
int injectedFailureAfter() {
  const char* desk = ::getenv("QM_DESKTOP");
  const char* n = ::getenv("QM_DEMO_VIDEO_FAIL");
  if (desk == nullptr || std::string_view(desk) != "demo" || n == nullptr || *n == '\0') return -1;
  char* end = nullptr;
  long v = std::strtol(n, &end, 10);
  if (*end != '\0' || v < 0 || v > 1000000) return -1;
  return static_cast<int>(v);
}

// The encoder's own threads (joined when it is closed), one slice each.
int encoderThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

// nalType is the type of the NAL unit that starts behind a start code.
int nalType(const unsigned char* nal, int len) {
  int i = 0;
  while (i < len && nal[i] == 0) i++;
  if (i < len && nal[i] == 1 && i + 1 < len) return nal[i + 1] & 0x1f;
  return -1;
}

class openH264Encoder : public VideoEncoder {
 public:
  openH264Encoder(ISVCEncoder* enc, int w, int h) : enc_(enc), w_(w), h_(h), failAfter_(injectedFailureAfter()) {
    cb_.resize(static_cast<size_t>(w / 2) * (h / 2));
    cr_.resize(cb_.size());
  }
  ~openH264Encoder() override { (void)Close(); }

  base::Status Close() override {
    if (enc_) {
      enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
      enc_ = nullptr;
    }
    return base::Ok();
  }

  base::Result<std::string> Encode(std::span<const uint8_t> nv12, bool forceKey, base::Duration at) override {
    if (!enc_) return base::Fail(base::Error("openh264: encoder closed"));
    const size_t luma = static_cast<size_t>(w_) * h_;
    if (nv12.size() != luma * 3 / 2) {
      return base::Fail(base::Errorf("openh264: frame of %d bytes for %dx%d", nv12.size(), w_, h_));
    }
    if (failAfter_ >= 0 && frames_ >= failAfter_) return base::Fail(base::Error("openh264: injected failure"));
    frames_++;
    const uint8_t* uv = nv12.data() + luma;
    for (size_t i = 0, n = cb_.size(); i < n; i++) {
      cb_[i] = uv[2 * i];
      cr_[i] = uv[2 * i + 1];
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w_;
    pic.iPicHeight = h_;
    pic.iStride[0] = w_;
    pic.iStride[1] = pic.iStride[2] = w_ / 2;
    pic.pData[0] = const_cast<unsigned char*>(nv12.data());
    pic.pData[1] = cb_.data();
    pic.pData[2] = cr_.data();
    pic.uiTimeStamp = std::chrono::duration_cast<std::chrono::milliseconds>(at).count();
    if (forceKey) enc_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (int rc = enc_->EncodeFrame(&pic, &info); rc != cmResultSuccess) {
      return base::Fail(base::Errorf("openh264: encode frame: error %d", rc));
    }
    std::string out;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
    std::string params;
    for (int l = 0; l < info.iLayerNum; l++) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      const unsigned char* p = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; n++) {
        const int len = layer.pNalLengthInByte[n];
        const int t = nalType(p, len);
        if (t == 7 || t == 8) params.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
        p += len;
      }
    }
    if (!params.empty()) header_ = std::move(params);
    return out;
  }

  std::string Header() override { return header_; }

  base::Status SetBitrate(int64_t bps) override {
    if (!enc_) return base::Fail(base::Error("openh264: encoder closed"));
    SBitrateInfo b{};
    b.iLayer = SPATIAL_LAYER_ALL;
    b.iBitrate = static_cast<int>(std::clamp<int64_t>(bps, 1, INT32_MAX));
    if (int rc = enc_->SetOption(ENCODER_OPTION_BITRATE, &b); rc != cmResultSuccess) {
      return base::Fail(base::Errorf("openh264: set bit rate: error %d", rc));
    }
    return base::Ok();
  }

 private:
  ISVCEncoder* enc_;
  const int w_, h_;
  std::vector<uint8_t> cb_, cr_;
  std::string header_;
  const int failAfter_;
  int frames_ = 0;
};

}  // namespace

base::Error ErrVideoRestart() { return base::Error(std::string(kRestartText)); }

bool IsVideoRestart(const base::Error& err) { return err.Kind() == base::ErrorKind::kNone && err.Message() == kRestartText; }

bool VideoEncoderAvailable() {
  static const bool ok = [] {
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) return false;
    WelsDestroySVCEncoder(enc);
    return true;
  }();
  return ok;
}

base::Result<std::unique_ptr<VideoEncoder>> NewVideoEncoder(int width, int height, int fps, int64_t bps) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || width > 16384 || height > 16384) {
    return base::Fail(base::Errorf("openh264: unsupported frame size %dx%d", width, height));
  }
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) return base::Fail(base::Error("openh264: cannot create encoder"));
  int trace = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  SEncParamExt p{};
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = static_cast<int>(std::clamp<int64_t>(bps, 1, INT32_MAX));
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps > 0 ? fps : 30);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = 0;  // key frames only when asked for
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iEntropyCodingModeFlag = 0;
  p.iMultipleThreadIdc = static_cast<unsigned short>(encoderThreads());
  p.iComplexityMode = LOW_COMPLEXITY;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = false;  // key frames only when asked for
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = width;
  l.iVideoHeight = height;
  l.fFrameRate = p.fMaxFrameRate;
  l.iSpatialBitrate = p.iTargetBitrate;
  l.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  l.uiProfileIdc = PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  l.sSliceArgument.uiSliceNum = static_cast<unsigned int>(encoderThreads());
  if (int rc = enc->InitializeExt(&p); rc != cmResultSuccess) {
    WelsDestroySVCEncoder(enc);
    return base::Fail(base::Errorf("openh264: initialize %dx%d: error %d", width, height, rc));
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return std::unique_ptr<VideoEncoder>(std::make_unique<openH264Encoder>(enc, width, height));
}

}  // namespace quillowmar::platform
