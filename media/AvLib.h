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

// AName in a library opened on first use. Only asked for after the library
// loaded, so a missing symbol is a broken install: it ends the process,
// naming ALabel and AName.
void* LibrarySymbol(void* ALibrary, const char* ALabel, const char* AName);

}  // namespace qv
