#pragma once
// The song library: the playable files under the machine's song folders, so
// the page can offer backing tracks (a browser cannot hand it a file path).
// Files are recognised by their suffix only; nothing is opened or decoded.
// A scan looks at a bounded number of folder entries and answers one page at
// a time, so a huge folder cannot stall the server.
//
// Threads: any control thread; takes no lock (the folders come from the
// published settings).

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/settings.hpp"

namespace vk {

/// The settings key: a list of folder texts (one text is taken as a list of
/// one). Missing, empty or holding no usable text: the user's Music folder.
inline constexpr const char* SONG_DIRS_KEY = "song_dirs";
/// Folder entries a scan looks at, all folders together; past it the answer
/// says "truncated".
inline constexpr std::size_t LIBRARY_SCAN_LIMIT = 20000;
/// How deep below a song folder a scan goes.
inline constexpr int LIBRARY_DEPTH_LIMIT = 8;
inline constexpr std::size_t LIBRARY_PAGE_DEFAULT = 100;
inline constexpr std::size_t LIBRARY_PAGE_MAX = 500;

/// The song folders the settings name, in their order, duplicates dropped.
std::vector<std::filesystem::path> song_dirs(const Settings& settings);

/// Whether a lower-case suffix without its dot is one the decoders play:
/// libsndfile's (WAV, FLAC, OGG, Opus, AIFF, MP3) always, and those only
/// ffmpeg reads (M4A, AAC, WMA, ...) when `with_ffmpeg`.
bool playable_suffix(const std::string& suffix, bool with_ffmpeg);

struct LibraryQuery {
  std::size_t offset = 0;
  std::size_t limit = LIBRARY_PAGE_DEFAULT;  ///< at most LIBRARY_PAGE_MAX
  std::string search;                        ///< case-insensitive part of the file name; "" for all
};

/// {"type": "song_library", "folders": [{"path", "exists"}], "songs": [{"name",
/// "folder", "path", "size", "suffix"}], "total", "offset", "limit",
/// "truncated"}: the matching files sorted by name (case folded), then path;
/// `total` counts every match, `songs` holds the page. Symbolic links to
/// folders are not followed, unreadable folders are skipped and names that
/// are not UTF-8 are left out (the page could not ask for them back).
Json song_library(const std::vector<std::filesystem::path>& folders, const LibraryQuery& query,
                  bool with_ffmpeg);

}  // namespace vk
