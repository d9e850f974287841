// libheif brings its HEVC and AV1 decoders (x265, libde265, aom, dav1d) with
// it: opened on first use like FFmpeg (see media/AvLib.h).

#include <dlfcn.h>
#include <libheif/heif.h>

#include <cstdio>
#include <mutex>

#include "media/AvLib.h"

namespace qv {

namespace {

// Set once under call_once and never closed, because the forwarders below keep function pointers
// into the library.
void* GHeif = nullptr;

void LoadHeifLibrary() {
  // The name is tied to ABI major 1. The plain libheif.so link usually comes with the development
  // package, so asking for it could fail where just the run-time library is installed.
  GHeif = ::dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!GHeif) std::fprintf(stderr, "libheif: %s\n", ::dlerror());
}

}  // namespace

bool HeifLibraryLoaded() {
  static std::once_flag once;
  // A failed load leaves GHeif null for good, so a library installed later is noticed after a
  // restart. Completion of call_once also makes the pointer visible to other threads, which is why
  // it is read without a lock.
  std::call_once(once, LoadHeifLibrary);
  return GHeif != nullptr;
}

}  // namespace qv

// Each forwarder has the signature of libheif's own declaration: the compiler checks them.
extern "C" {

// One AName gives both the symbol to look up and, through decltype, the pointer type from heif.h,
// so the two cannot drift apart. The same return line serves the void rows, since C++ lets a void
// function return a void expression.
#define QV_HEIF(AResult, AName, AParams, AArgs)                                                \
  AResult AName AParams {                                                                      \
    qv::HeifLibraryLoaded();                                                                   \
    static const auto real =                                                                   \
        reinterpret_cast<decltype(&::AName)>(qv::LibrarySymbol(qv::GHeif, "libheif", #AName)); \
    return real AArgs;                                                                         \
  }

// HeifLibraryLoaded does not prove that these names exist in the installed library. Each is looked
// up when its forwarder is first called, so adding a function newer than that library ends the
// process at that call, not at load.
QV_HEIF(struct heif_error, heif_init, (struct heif_init_params * a), (a))
QV_HEIF(struct heif_context*, heif_context_alloc, (void), ())
QV_HEIF(void, heif_context_free, (struct heif_context * a), (a))
QV_HEIF(struct heif_error, heif_context_read_from_file,
        (struct heif_context * a, const char* b, const struct heif_reading_options* c), (a, b, c))
QV_HEIF(struct heif_error, heif_context_get_primary_image_handle,
        (struct heif_context * a, struct heif_image_handle** b), (a, b))
QV_HEIF(int, heif_image_handle_get_width, (const struct heif_image_handle* a), (a))
QV_HEIF(int, heif_image_handle_get_height, (const struct heif_image_handle* a), (a))
QV_HEIF(int, heif_image_handle_has_alpha_channel, (const struct heif_image_handle* a), (a))
QV_HEIF(void, heif_image_handle_release, (const struct heif_image_handle* a), (a))
QV_HEIF(int, heif_image_handle_get_number_of_thumbnails, (const struct heif_image_handle* a), (a))
QV_HEIF(int, heif_image_handle_get_list_of_thumbnail_IDs,
        (const struct heif_image_handle* a, heif_item_id* b, int c), (a, b, c))
QV_HEIF(struct heif_error, heif_image_handle_get_thumbnail,
        (const struct heif_image_handle* a, heif_item_id b, struct heif_image_handle** c), (a, b, c))
QV_HEIF(struct heif_decoding_options*, heif_decoding_options_alloc, (), ())
QV_HEIF(void, heif_decoding_options_free, (struct heif_decoding_options * a), (a))
QV_HEIF(struct heif_error, heif_decode_image,
        (const struct heif_image_handle* a, struct heif_image** b, enum heif_colorspace c, enum heif_chroma d,
         const struct heif_decoding_options* e),
        (a, b, c, d, e))
QV_HEIF(void, heif_image_release, (const struct heif_image* a), (a))
QV_HEIF(int, heif_image_is_premultiplied_alpha, (struct heif_image * a), (a))
QV_HEIF(int, heif_image_get_primary_width, (const struct heif_image* a), (a))
QV_HEIF(int, heif_image_get_primary_height, (const struct heif_image* a), (a))
QV_HEIF(const uint8_t*, heif_image_get_plane_readonly,
        (const struct heif_image* a, enum heif_channel b, int* c), (a, b, c))

}  // extern "C"
