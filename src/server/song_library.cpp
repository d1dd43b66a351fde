/*
 * Turns the configured folders into one sorted, paged list of playable files. `song_dirs` reads
 * the folders from the settings, and its result can feed `song_library`, which walks them, filters
 * by suffix, UTF-8 validity and search text, and sorts the matches before cutting out one page.
 * Each call walks the disk again; no result is kept between calls.
 */
#include "server/song_library.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/casefold.hpp"
#include "base/text.hpp"
#include "server/platform.hpp"
#include "server/utf8.hpp"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 10> SNDFILE_SUFFIXES = {"wav",  "wave", "flac", "ogg",  "oga",
                                                               "opus", "aif",  "aiff", "aifc", "mp3"};
constexpr std::array<std::string_view, 8> FFMPEG_SUFFIXES = {"m4a", "aac", "wma", "mka",
                                                             "mp2", "ac3", "ape", "wv"};

struct Song {
  std::string fold;  // the name's case fold: the sort key
  std::string name, folder, path, suffix;
  std::uintmax_t size = 0;
};

bool valid_utf8(const std::string& s) { return utf8_replace_invalid(s) == s; }

}  // namespace

std::vector<fs::path> song_dirs(const Settings& settings) {
  const Json v = settings.get(SONG_DIRS_KEY);
  std::vector<fs::path> out;
  auto add = [&](const Json& item) {
    if (!item.is_string()) return;
    const std::string text = trim(item.get<std::string>());
    if (text.empty()) return;
    fs::path p = fs::path(text).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();  // "a/" is "a"
    // Compared after normalising, so "Music", "Music/" and "./Music" count as one folder and are
    // scanned once.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (v.is_array())
    for (const Json& item : v) add(item);
  else
    add(v);
  if (out.empty()) out.push_back(platform::music_dir());
  return out;
}

bool playable_suffix(const std::string& suffix, bool with_ffmpeg) {
  const auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), suffix) != list.end(); };
  return in(SNDFILE_SUFFIXES) || (with_ffmpeg && in(FFMPEG_SUFFIXES));
}

Json song_library(const std::vector<fs::path>& folders, const LibraryQuery& query, bool with_ffmpeg) {
  std::vector<Song> found;
  std::size_t looked_at = 0;
  bool truncated = false;
  Json listed = Json::array();
  for (const fs::path& folder : folders) {
    std::error_code ec;
    const bool exists = fs::is_directory(folder, ec);
    listed.push_back(Json{{"path", utf8_replace_invalid(folder.string())}, {"exists", exists}});
    if (!exists || truncated) continue;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Subfolders and unplayable files count too, and the counter runs on across folders: entry
      // 20001 ends the scan. Folders after that still get their "exists" answer but are not
      // walked.
      if (++looked_at > LIBRARY_SCAN_LIMIT) {
        truncated = true;
        break;
      }
      // Direct children have depth 0, so files at depth 8 are still found but folders at that
      // depth are not entered. The call affects only the next increment; the entry itself is still
      // judged below.
      if (it.depth() >= LIBRARY_DEPTH_LIMIT) it.disable_recursion_pending();
      std::error_code fe;
      if (!it->is_regular_file(fe)) continue;
      const fs::path& p = it->path();
      std::string suffix = p.extension().string();
      // No extension gives "" and a trailing dot gives ".", so neither reaches `substr(1)`.
      if (suffix.size() < 2) continue;
      suffix = lower(suffix.substr(1));
      if (!playable_suffix(suffix, with_ffmpeg)) continue;
      Song s;
      s.name = p.filename().string();
      s.path = p.string();
      s.folder = p.parent_path().string();
      if (!valid_utf8(s.path)) continue;
      if (!query.search.empty() && !contains_caseless(s.name, query.search)) continue;
      s.size = it->file_size(fe);
      // The file can vanish between the two calls; it is left out, as the returned size would be
      // meaningless.
      if (fe) continue;
      s.fold = fold_case(s.name);
      s.suffix = std::move(suffix);
      found.push_back(std::move(s));
    }
  }
  // The path settles equal folds, so the order does not depend on how the disk lists its entries
  // and the pages of an unchanged library fit together.
  std::sort(found.begin(), found.end(), [](const Song& a, const Song& b) {
    return a.fold != b.fold ? a.fold < b.fold : a.path < b.path;
  });
  const std::size_t limit = std::min(query.limit, LIBRARY_PAGE_MAX);
  Json songs = Json::array();
  // Subtracting the offset avoids an overflow that `offset + limit` could have. With 150 matches,
  // offset 100 and limit 100, `i` runs from 100 to 149; an offset past the end gives an empty
  // page.
  for (std::size_t i = query.offset; i < found.size() && i - query.offset < limit; ++i) {
    const Song& s = found[i];
    songs.push_back(Json{
        {"name", s.name}, {"folder", s.folder}, {"path", s.path}, {"size", s.size}, {"suffix", s.suffix}});
  }
  Json out = Json::object();
  out["type"] = "song_library";
  out["folders"] = std::move(listed);
  out["songs"] = std::move(songs);
  out["total"] = found.size();
  out["offset"] = query.offset;
  out["limit"] = limit;
  out["truncated"] = truncated;
  return out;
}

}  // namespace vk
