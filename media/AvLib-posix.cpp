/*
 * Provides the FFmpeg functions under their own names and passes each call on to a shared library
 * opened at run time. The first call, or an explicit AvLibrariesLoaded, opens both libraries once
 * and leaves their handles in globals that the forwarders share. Each forwarder looks up its real
 * function on its own first call and keeps the pointer. Code that must survive a missing FFmpeg
 * has to ask AvLibrariesLoaded first, since a forwarder without its target ends the process.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "media/AvLib.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

namespace qv {

namespace {

// Uses the major version of the headers, so major 61 gives "libavformat.so.61". Struct layouts may
// change between majors and callers read the structs directly, so a library of another major must
// not be opened.
#define QV_SONAME(AName, AMajor) "lib" AName ".so." AV_STRINGIFY(AMajor)

// libavformat brings libavcodec and libavutil with it; libswscale is apart.
void* GFormat = nullptr;
void* GScale = nullptr;

void Load() {
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call.
  // RTLD_LOCAL keeps the library's names out of the global scope, so they are reached through the
  // handle.
  GFormat = ::dlopen(QV_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  GScale = ::dlopen(QV_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  if (!GFormat || !GScale) std::fprintf(stderr, "FFmpeg: %s\n", ::dlerror());
}

}  // namespace

void* LibrarySymbol(void* ALibrary, const char* ALabel, const char* AName) {
  // On glibc a null handle means RTLD_DEFAULT, a search of the whole process that could find the
  // forwarder itself. A library that did not open therefore skips dlsym and counts as a missing
  // symbol.
  void* symbol = ALibrary ? ::dlsym(ALibrary, AName) : nullptr;
  if (!symbol) {
    std::fprintf(stderr, "%s: %s missing\n", ALabel, AName);
    std::abort();
  }
  return symbol;
}

bool AvLibrariesLoaded() {
  static std::once_flag once;
  // Threads arriving during the load wait for it and then see both handles. A failed load is not
  // retried while the process lives.
  std::call_once(once, Load);
  return GFormat && GScale;
}

}  // namespace qv

// Each forwarder has the signature of FFmpeg's own declaration: the compiler checks them.
extern "C" {

// The load comes before the static because its initialiser needs the handle; the result can be
// ignored, as LibrarySymbol aborts on a null one. libavutil and libavcodec names go through
// GFormat because dlsym also searches the handle's dependencies.
#define QV_DEFINE(ALibrary, AResult, AName, AParams, AArgs)                                      \
  AResult AName AParams {                                                                        \
    qv::AvLibrariesLoaded();                                                                     \
    static const auto real =                                                                     \
        reinterpret_cast<decltype(&::AName)>(qv::LibrarySymbol(qv::ALibrary, "FFmpeg", #AName)); \
    return real AArgs;                                                                           \
  }

// libavutil (through libavformat's dependencies)
QV_DEFINE(GFormat, void, av_log_set_level, (int a), (a))
QV_DEFINE(GFormat, int, av_dict_set, (AVDictionary * *a, const char* b, const char* c, int d), (a, b, c, d))
QV_DEFINE(GFormat, AVDictionaryEntry*, av_dict_get,
          (const AVDictionary* a, const char* b, const AVDictionaryEntry* c, int d), (a, b, c, d))
QV_DEFINE(GFormat, void, av_dict_free, (AVDictionary * *a), (a))
QV_DEFINE(GFormat, AVFrame*, av_frame_alloc, (void), ())
QV_DEFINE(GFormat, void, av_frame_free, (AVFrame * *a), (a))
QV_DEFINE(GFormat, void, av_frame_unref, (AVFrame * a), (a))
QV_DEFINE(GFormat, int64_t, av_rescale, (int64_t a, int64_t b, int64_t c), (a, b, c))
QV_DEFINE(GFormat, int64_t, av_rescale_q, (int64_t a, AVRational b, AVRational c), (a, b, c))
// libavcodec
QV_DEFINE(GFormat, AVPacket*, av_packet_alloc, (void), ())
QV_DEFINE(GFormat, void, av_packet_free, (AVPacket * *a), (a))
QV_DEFINE(GFormat, int, av_packet_ref, (AVPacket * a, const AVPacket* b), (a, b))
QV_DEFINE(GFormat, void, av_packet_unref, (AVPacket * a), (a))
QV_DEFINE(GFormat, const AVCodec*, avcodec_find_decoder, (enum AVCodecID a), (a))
QV_DEFINE(GFormat, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* a), (a))
QV_DEFINE(GFormat, void, avcodec_free_context, (AVCodecContext * *a), (a))
QV_DEFINE(GFormat, int, avcodec_parameters_to_context, (AVCodecContext * a, const AVCodecParameters* b),
          (a, b))
QV_DEFINE(GFormat, int, avcodec_open2, (AVCodecContext * a, const AVCodec* b, AVDictionary** c), (a, b, c))
QV_DEFINE(GFormat, void, avcodec_flush_buffers, (AVCodecContext * a), (a))
QV_DEFINE(GFormat, int, avcodec_send_packet, (AVCodecContext * a, const AVPacket* b), (a, b))
QV_DEFINE(GFormat, int, avcodec_receive_frame, (AVCodecContext * a, AVFrame* b), (a, b))
// libavformat
QV_DEFINE(GFormat, int, avformat_open_input,
          (AVFormatContext * *a, const char* b, const AVInputFormat* c, AVDictionary** d), (a, b, c, d))
QV_DEFINE(GFormat, int, avformat_find_stream_info, (AVFormatContext * a, AVDictionary** b), (a, b))
QV_DEFINE(GFormat, void, avformat_close_input, (AVFormatContext * *a), (a))
QV_DEFINE(GFormat, int, av_find_best_stream,
          (AVFormatContext * a, enum AVMediaType b, int c, int d, const AVCodec** e, int f),
          (a, b, c, d, e, f))
QV_DEFINE(GFormat, int, av_read_frame, (AVFormatContext * a, AVPacket* b), (a, b))
QV_DEFINE(GFormat, int, av_seek_frame, (AVFormatContext * a, int b, int64_t c, int d), (a, b, c, d))
// libswscale
QV_DEFINE(GScale, struct SwsContext*, sws_getContext,
          (int a, int b, enum AVPixelFormat c, int d, int e, enum AVPixelFormat f, int g, SwsFilter* h,
           SwsFilter* i, const double* j),
          (a, b, c, d, e, f, g, h, i, j))
QV_DEFINE(GScale, void, sws_freeContext, (struct SwsContext * a), (a))
QV_DEFINE(GScale, int, sws_scale,
          (struct SwsContext * a, const uint8_t* const b[], const int c[], int d, int e, uint8_t* const f[],
           const int g[]),
          (a, b, c, d, e, f, g))

}  // extern "C"
