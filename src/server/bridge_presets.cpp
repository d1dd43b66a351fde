// Preset names, the catalogue, loading and saving.

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "server/bridge.hpp"
#include "server/platform.hpp"

namespace vk {

namespace fs = std::filesystem;

namespace {

// The error_code form makes a missing or unreachable path read as false instead of throwing.
bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A missing directory gives an empty list, so a user directory that does not exist yet is no
// failure.
std::vector<std::string> json_stems(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  // Advancing with increment(ec) keeps errors from throwing. An error ends the loop, and the names
  // found so far are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && exists_file(it->path()))
      out.push_back(it->path().stem().string());
  }
  std::sort(out.begin(), out.end());  // byte order of UTF-8 is code point order
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw FileNotFoundError("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decodes UTF-8 to code points; invalid bytes become U+FFFD (not alphanumeric).
std::u32string decode_utf8(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
    // invalid lead.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives E9.
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // After a bad sequence only the lead byte is skipped, so a good character behind it survives:
    // C3 41 decodes to U+FFFD and then "A".
    i += ok ? len : 1;
  }
  return out;
}

// The reverse of decode_utf8, choosing the length by the size of the code point: E9 lies below
// 0x800 and becomes the two bytes C3 A9.
std::string encode_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool is_alnum(char32_t cp) {
  // ASCII is decided here, without asking the platform.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return platform::is_alnum(cp);
}

// A preset name must be a plain file stem.
bool plain_stem(const std::string& name) {
  // A separator would let the joined path leave the preset directory. Both kinds are refused on
  // every platform.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  // A file call would end the path at a zero byte and so open another name than the one checked.
  if (name.find('\0') != std::string::npos) return false;
  return name != ".." && name != ".";
}

// While a stream runs the chain keeps the stream's rate and block size: a
// state naming others would rebuild the buffers the audio thread is using
// and then run the rack at a rate or block size the device does not. The
// named values are still checked as the engine group would, so a preset is
// refused alike with the switch on or off.
void keep_stream_geometry(Json& doc, const Chain& chain) {
  // A document of an unexpected shape is left unchanged here; load_state gets it as it is.
  if (!doc.is_object()) return;
  auto effects = doc.find("effects");
  if (effects == doc.end() || !effects->is_object()) return;
  auto engine = effects->find("engine");
  if (engine == effects->end() || !engine->is_object()) return;
  const auto& params = chain.engine().spec().params;
  for (int index : {EngineParams::kSamplerate, EngineParams::kBlocksize}) {
    const Param& p = params[index];
    auto it = engine->find(p.name);
    if (it == engine->end()) continue;
    // Called only for its failure on a bad value; the result is dropped, because the live value
    // replaces the entry next. With the stream at 48000, a preset naming 44100 loads as 48000.
    p.coerce(*it);
    *it = chain.engine().get_at(index);
  }
}

}  // namespace

// Turns free text into a file stem: "  My Song! 2 " loses the "!", then its outer spaces, and
// becomes "my-song-2". Slashes and dots are dropped as well, so the result cannot name another
// directory. It is empty when nothing usable remains, and callers must check for that.
std::string clean_preset_name(const std::string& name) {
  std::u32string kept;
  for (char32_t cp : decode_utf8(name))
    if (is_alnum(cp) || cp == U'-' || cp == U'_' || cp == U' ') kept.push_back(cp);
  // Trimmed after the filter, because dropping a character can expose a space: "! a" becomes " a"
  // and then "a".
  std::size_t a = kept.find_first_not_of(U' ');
  if (a == std::u32string::npos) return "";
  std::size_t b = kept.find_last_not_of(U' ');
  std::u32string core = kept.substr(a, b - a + 1);
  // Spaces are replaced one for one, so two in a row give two dashes.
  for (char32_t& cp : core) cp = cp == U' ' ? U'-' : platform::to_lower(cp);
  return encode_utf8(core);
}

// Offered presets come first in the order of OFFERED_PRESETS, if either directory has the file;
// the remaining user presets follow, sorted. A shipped file that is not offered stays out unless a
// user file has the same name.
std::vector<std::string> Bridge::preset_names() const {
  std::vector<std::string> out;
  for (const auto& name : OFFERED_PRESETS) {
    if (exists_file(presets_dir_ / (name + ".json")) || exists_file(presets_user_dir_ / (name + ".json")))
      out.push_back(name);
  }
  for (const auto& stem : json_stems(presets_user_dir_))
    if (std::find(out.begin(), out.end(), stem) == out.end()) out.push_back(stem);
  return out;
}

// Lists the directory as it is, including presets that preset_names leaves out.
std::vector<std::string> Bridge::shipped_presets() const { return json_stems(presets_dir_); }

std::vector<std::string> Bridge::user_presets() const { return json_stems(presets_user_dir_); }

Json Bridge::presets_frame() const {
  return Json{
      {"type", "presets"}, {"presets", preset_names()}, {"preset", preset_name()}, {"user", user_presets()}};
}

Json Bridge::preset_catalog() const {
  std::map<std::string, fs::path> files;
  for (const auto& stem : json_stems(presets_dir_)) files[stem] = presets_dir_ / (stem + ".json");
  // Filled after the shipped files, so a user file replaces a shipped one of the same name, the
  // same precedence find_preset uses.
  for (const auto& stem : json_stems(presets_user_dir_)) files[stem] = presets_user_dir_ / (stem + ".json");
  Json out = Json::array();
  for (const auto& name : preset_names()) {
    auto it = files.find(name);
    // The directories are scanned separately for the names and for the paths, so a file may have
    // appeared in between.
    if (it == files.end()) continue;
    Json meta = Json::object();
    try {
      Json doc = parse_json(read_text(it->second));
      if (doc.is_object() && doc.contains("meta") && doc["meta"].is_object()) meta = doc["meta"];
    } catch (...) {
      // An unreadable preset shows with an empty description.
    }
    // A missing entry, or one that is not a string, takes the default, so odd metadata cannot make
    // the catalogue fail.
    auto text = [&](const char* key, const std::string& def) {
      return meta.contains(key) && meta[key].is_string() ? meta[key].get<std::string>() : def;
    };
    std::string title = text("title", "");
    if (title.empty()) {
      // Without a title the name is used: "my-song" shows as "MY SONG". Only ASCII letters are
      // raised; the bytes of other UTF-8 characters are untouched.
      title = name;
      std::replace(title.begin(), title.end(), '-', ' ');
      for (char& c : title)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    Json e = Json::object();
    e["name"] = name;
    e["title"] = title;
    e["inspired_by"] = text("inspired_by", "");
    e["why"] = text("why", "");
    e["disclaimer"] = text("disclaimer", "");
    e["kind"] = text("kind", "preset");
    out.push_back(std::move(e));
  }
  return out;
}

// The user directory is searched first, so a user's preset hides a shipped one. A name that is not
// a plain stem counts as not found.
std::optional<fs::path> Bridge::find_preset(const std::string& name) const {
  if (!plain_stem(name)) return std::nullopt;
  for (const fs::path& dir : {presets_user_dir_, presets_dir_}) {
    fs::path p = dir / (name + ".json");
    if (exists_file(p)) return p;
  }
  return std::nullopt;
}

std::string Bridge::load_preset(const RackLock&, const std::string& name) {
  auto file = find_preset(name);
  if (!file) {
    throw FileNotFoundError("no preset " + quote_literal(name) + " in " +
                            fs::absolute(presets_user_dir_).string() + " or " +
                            fs::absolute(presets_dir_).string());
  }
  // Reading and parsing come before any change to the chain, so a broken file leaves the sound and
  // the preset name as they were.
  Json doc = parse_json(read_text(*file));
  if (!running()) {
    chain_->load_state(doc);
  } else {
    // Must run before the load below, which would otherwise apply the file's rate and block size.
    keep_stream_geometry(doc, *chain_);
    // Float values would jump audibly: note them, load, then ramp each changed
    // one from its old value to the new one.
    std::vector<std::tuple<std::string, std::string, Json>> before;
    if (doc.is_object() && doc.contains("effects") && doc["effects"].is_object()) {
      for (const auto& [unit, params] : doc["effects"].items()) {
        if (!params.is_object()) continue;
        const ParamGroup* u = nullptr;
        try {
          u = &chain_->unit(unit);
        } catch (const Error&) {
          // An unknown unit has no old value to ramp from; it is skipped here only.
          continue;
        }
        for (const auto& [param, v] : params.items()) {
          const int i = u->spec().index_of(param);
          // Only float parameters named in the document are noted; switches and choices take their
          // new value at once.
          if (i >= 0 && u->spec().params[i].type == FLOAT) before.emplace_back(unit, param, u->get_at(i));
        }
      }
    }
    chain_->load_state(doc);
    for (const auto& [unit, param, old] : before) {
      // Read back from the chain and not from the document, so the ramp ends at the value the load
      // really stored.
      Json now = chain_->get(unit, param);
      if (now != old) {
        // For a change from 0.2 to 0.8, the load has stored 0.8; this puts 0.2 back so that the
        // smooth set starts there.
        chain_->set(unit, param, old);
        chain_->set_smooth(unit, param, now);
      }
    }
  }
  // Set last, so a load that throws keeps the previous name.
  preset_name_.set(name);
  return name;
}

// Writes to the user directory only: saving under a shipped preset's name hides that file and does
// not change it. The cleaned name, not the requested one, becomes the current preset.
fs::path Bridge::save_preset(const RackLock&, const std::string& name) {
  const std::string safe = clean_preset_name(name);
  if (safe.empty()) throw ValueError("unusable preset name " + quote_literal(name));
  const fs::path path = presets_user_dir_ / (safe + ".json");
  chain_->save_preset(path);
  preset_name_.set(safe);
  return path;
}

// Deletes user files only. The result is true when a shipped preset of the same name remains and
// so comes back into view.
bool Bridge::delete_preset(const RackLock&, const std::string& name) {
  // Checked before cleaning, which would drop the separators: "../a" would turn into "a" and
  // delete a preset nobody named.
  const std::string safe = plain_stem(name) ? clean_preset_name(name) : "";
  if (safe.empty()) throw ValueError("unusable preset name " + quote_literal(name));
  const fs::path path = presets_user_dir_ / (safe + ".json");
  if (!exists_file(path))
    throw FileNotFoundError("no user preset " + quote_literal(safe) + " in " +
                            fs::absolute(presets_user_dir_).string());
  std::error_code ec;
  // remove gives false without an error when the file is already gone, which counts as deleted;
  // only a real error is thrown.
  if (!fs::remove(path, ec) && ec) throw_os_error(ec, path);
  return exists_file(presets_dir_ / (safe + ".json"));
}

}  // namespace vk
