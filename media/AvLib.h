#pragma once

// FFmpeg and the hundred-odd libraries it pulls in (codecs, network and TLS
// stacks) cost the process about two thirds of its resident memory when loaded
// at start. They are loaded on first use instead: media/AvLib-posix.cpp defines
// the FFmpeg functions this program calls and forwards each to the library.

namespace qv {

// Loads FFmpeg once; false when its libraries are missing (no media decoding).
bool AvLibrariesLoaded();
// The same for libheif (HEIF and AVIF pictures): media/HeifLib-posix.cpp.
bool HeifLibraryLoaded();

}  // namespace qv
