// Pictures through FFmpeg: video frames, cover art and images that the
// picture decoders do not take.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <memory>

#include "media/AvInput.h"
#include "media/ThumbImage.h"

namespace qv {

namespace {

// Gets one still picture out of a media file through FFmpeg and returns it as RGB on white.
// DecodeMediaPicture opens the file, chooses a stream and its decoder, and lends them to a grabber
// that reads packets until a frame is good enough. Each packet goes through Feed, which hands
// every decoded frame to Take; that converts the frame at its final size and decides whether to
// keep it and whether to stop. Seeking has to come before the first packet, and the decoder is
// drained last.
struct TCodecCloser {
  void operator()(AVCodecContext* AContext) const { avcodec_free_context(&AContext); }
};
struct TFrameCloser {
  // av_frame_free wants the address of a pointer and nulls it; here that is only the deleter's own
  // copy.
  void operator()(AVFrame* AFrame) const { av_frame_free(&AFrame); }
};
struct TPacketCloser {
  void operator()(AVPacket* APacket) const { av_packet_free(&APacket); }
};
using TCodecPtr = std::unique_ptr<AVCodecContext, TCodecCloser>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameCloser>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketCloser>;

// Frames decoded after the seek before a dark one is accepted anyway.
constexpr int kBlackFrameTries = 12;
// Packets read from the chosen stream before giving up on a picture.
constexpr int kMaxPackets = 2000;

// Cover art first; for still pictures with several sizes (ICO) the largest.
int PickStream(const AVFormatContext* AContext, bool ATimed) {
  int best = -1;
  long long bestArea = -1;
  for (unsigned i = 0; i < AContext->nb_streams; ++i) {
    const AVStream* s = AContext->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    // Cover art wins at once, whatever other video streams the file has.
    if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) return static_cast<int>(i);
    const long long area = static_cast<long long>(s->codecpar->width) * s->codecpar->height;
    // Timed media keep the first video stream here as a fallback; still pictures go on to the
    // largest. Sizes 16x16, 48x48 and 32x32 give areas 256, 2304 and 1024, so index 1 is chosen.
    // Equal areas keep the earlier stream.
    if (best < 0 || (!ATimed && area > bestArea)) {
      best = static_cast<int>(i);
      bestArea = area;
    }
  }
  if (ATimed) {
    const int found =
        av_find_best_stream(const_cast<AVFormatContext*>(AContext), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (found >= 0 && !(AContext->streams[found]->disposition & AV_DISPOSITION_ATTACHED_PIC)) best = found;
  }
  return best;
}

TCodecPtr OpenDecoder(const AVStream* AStream) {
  const AVCodec* codec = avcodec_find_decoder(AStream->codecpar->codec_id);
  if (!codec) return nullptr;
  TCodecPtr context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), AStream->codecpar) < 0) return nullptr;
  // Set before the decoder opens, so that it refuses larger pictures itself instead of allocating
  // them.
  context->max_pixels = kThumbMaxPixels;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// Converts a decoded frame to a bitmap fitted into ABox x ABox, honouring a
// non-square pixel aspect, with transparent parts on white.
std::optional<TBitmap> FrameToBitmap(const AVFrame* AFrame, AVRational AAspect, int ABox) {
  if (AFrame->width <= 0 || AFrame->height <= 0) return std::nullopt;
  int shownWidth = AFrame->width;
  // Only the width is stretched: 720 pixels with aspect 16:15 are shown as 768. An unknown aspect
  // (zero) is treated as square.
  if (AAspect.num > 0 && AAspect.den > 0 && AAspect.num != AAspect.den)
    shownWidth = std::max(1, static_cast<int>(av_rescale(AFrame->width, AAspect.num, AAspect.den)));
  int width = shownWidth, height = AFrame->height;
  if (ABox > 0) FitThumbSize(shownWidth, AFrame->height, ABox, width, height);
  // Scaling, aspect correction and conversion to RGBA happen in this one pass, so a full-size RGB
  // copy is never made when a box is given.
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(
      sws_getContext(AFrame->width, AFrame->height, static_cast<AVPixelFormat>(AFrame->format), width, height,
                     AV_PIX_FMT_RGBA, SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                     nullptr),
      sws_freeContext);
  if (!sws) return std::nullopt;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* planes[4] = {rgba.data(), nullptr, nullptr, nullptr};
  int strides[4] = {width * 4, 0, 0, 0};
  // sws_scale returns the number of output rows written; anything but the full height means an
  // incomplete picture.
  if (sws_scale(sws.get(), AFrame->data, AFrame->linesize, 0, AFrame->height, planes, strides) != height)
    return std::nullopt;
  return BitmapOnWhite(rgba.data(), width, height, width * 4, {0, 1, 2, 3});
}

bool IsDark(const TBitmap& ABitmap) {
  long long sum = 0;
  // Dark means an average channel value below 24 of 255. Comparing the sum with 24 times the count
  // avoids a division, and an empty bitmap counts as dark.
  for (std::uint8_t v : ABitmap.Pixels) sum += v;
  return ABitmap.Pixels.empty() || sum < 24LL * static_cast<long long>(ABitmap.Pixels.size());
}

// Borrows the format, stream and codec, which must outlive it. Run moves the result out, so an
// instance serves for one call.
class TPictureGrabber {
 public:
  TPictureGrabber(AVFormatContext* AFormat, AVStream* AStream, AVCodecContext* ACodec, bool ATimed, int ABox)
      : FFormat(AFormat), FStream(AStream), FCodec(ACodec), FTimed(ATimed), FBox(ABox) {}

  std::optional<TBitmap> Run() {
    TPacketPtr packet(av_packet_alloc());
    if (!packet || !FFrame) return std::nullopt;
    if (FStream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
      // The cover is already held in the stream, so nothing is read from the file.
      if (av_packet_ref(packet.get(), &FStream->attached_pic) < 0) return std::nullopt;
      Feed(packet.get());
      Feed(nullptr);
      return std::move(FKept);
    }
    if (FTimed) SeekToTenth();
    // The limit counts every packet returned, and bounds the work on files that never yield an
    // acceptable frame.
    for (int n = 0; n < kMaxPackets && !FDone; ++n) {
      if (av_read_frame(FFormat, packet.get()) < 0) break;
      if (packet->stream_index == FStream->index) Feed(packet.get());
      av_packet_unref(packet.get());
    }
    // The decoder may still hold delayed frames when the packets run out. If no frame was
    // accepted, FKept still holds the best fallback, or nothing.
    if (!FDone) Feed(nullptr);
    return std::move(FKept);
  }

 private:
  void SeekToTenth() {
    if (FFormat->duration <= 0) return;
    const std::int64_t start = FFormat->start_time == AV_NOPTS_VALUE ? 0 : FFormat->start_time;
    const std::int64_t target = start + FFormat->duration / 10;
    // Stream -1 means the target is in AV_TIME_BASE units: for 60 s starting at 0 it is 6000000.
    // If the seek fails, FSkipBefore stays unset and no frame is skipped.
    if (av_seek_frame(FFormat, -1, target, AVSEEK_FLAG_BACKWARD) < 0) return;
    // Drops whatever the decoder holds from before the seek.
    avcodec_flush_buffers(FCodec);
    // Frame timestamps use the stream's time base, so the target is converted: 6 s at 1/90000
    // becomes 540000.
    FSkipBefore = av_rescale_q(target, AV_TIME_BASE_Q, FStream->time_base);
  }

  // A null packet drains the decoder.
  void Feed(const AVPacket* APacket) {
    // A packet the decoder rejects is passed over, and Run goes on with the next.
    if (FDone || avcodec_send_packet(FCodec, APacket) < 0) return;
    while (!FDone && avcodec_receive_frame(FCodec, FFrame.get()) >= 0) {
      Take();
      av_frame_unref(FFrame.get());
    }
  }

  // Fade-ins and title cards are dark; a cheap look at the small picture
  // lets a few more frames have their chance.
  void Take() {
    // The seek lands on the key frame before the target; frames up to the
    // target are decoded only to reach it.
    const std::int64_t ts = FFrame->best_effort_timestamp;
    if (FSkipBefore != AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE && ts < FSkipBefore) {
      // The first frame before the target is kept in case none at or after it can be decoded.
      if (!FKept) FKept = FrameToBitmap(FFrame.get(), FStream->sample_aspect_ratio, FBox);
      return;
    }
    std::optional<TBitmap> bitmap = FrameToBitmap(FFrame.get(), FStream->sample_aspect_ratio, FBox);
    if (!bitmap) return;
    const bool dark = FTimed && IsDark(*bitmap);
    // The first frame at the target replaces an earlier fallback even when dark; after that only a
    // bright one does. Twelve dark frames therefore return the first of them.
    if (!FKept || !dark || !FReachedTarget) FKept = std::move(bitmap);
    FReachedTarget = true;
    // FTries rises only for dark frames. Pictures that are not timed never count as dark, so their
    // first converted frame ends the work.
    FDone = !dark || ++FTries >= kBlackFrameTries;
  }

  AVFormatContext* FFormat;
  AVStream* FStream;
  AVCodecContext* FCodec;
  bool FTimed;
  int FBox;
  TFramePtr FFrame{av_frame_alloc()};
  std::optional<TBitmap> FKept;
  std::int64_t FSkipBefore = AV_NOPTS_VALUE;
  bool FReachedTarget = false;
  int FTries = 0;
  bool FDone = false;
};

}  // namespace

std::optional<TBitmap> DecodeMediaPicture(const std::string& APath, int ABox) {
  TAvFormatPtr format = OpenMediaFile(APath);
  if (!format) return std::nullopt;
  const bool timed = IsTimedMedia(format.get());
  const int index = PickStream(format.get(), timed);
  if (index < 0) return std::nullopt;
  AVStream* stream = format->streams[index];
  TCodecPtr codec = OpenDecoder(stream);
  if (!codec) return std::nullopt;
  // Lets the demuxer drop packets of the other streams, so they do not use up kMaxPackets.
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
  return TPictureGrabber(format.get(), stream, codec.get(), timed, ABox).Run();
}

}  // namespace qv
