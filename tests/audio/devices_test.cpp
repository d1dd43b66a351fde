/*
 * Checks how a device table becomes an input and output pair, how MME devices find their WASAPI
 * twins, how listing lines are laid out and when enumerations are cached. The selection tests pass
 * hand-built tables straight in, so their results do not depend on the machine they run on. The
 * cache tests swap in a fake enumerator, which is shared by the whole process, and count its
 * calls. They zero the counter before the first lookup and pass nullptr at the end, because
 * EnumerationIsNotFenced expects to reach the library itself.
 */
#include "audio/devices.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/error.hpp"
#include "device_tables.hpp"
#include "library_calls.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// Joins the error's kind and message so that one comparison checks both. When nothing is thrown
// the result is "(no failure)", which matches no expected text, so a missing error fails the test
// instead of passing unnoticed.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
  return "(no failure)";
}

}  // namespace

TEST(DeviceRows, PreferredHintIgnoresCase) {
  EXPECT_TRUE(is_preferred_name("ZENGO interface"));
  EXPECT_TRUE(is_preferred_name("my zengo"));
  // The hint is looked for as one unbroken piece of the name; only case is ignored, so a space
  // inside it prevents the match.
  EXPECT_FALSE(is_preferred_name("Zen Go"));
  // Comparing the dumped text also fixes the order of the keys and the form of the rate, 48000.0
  // and not 48000.
  EXPECT_EQ(windows_machine().rows[1].to_json().dump(),
            R"({"index":1,"name":"Microphone (ZenGo Interface USB","hostapi":"MME","hostapi_index":0,)"
            R"("max_input_channels":2,"max_output_channels":0,"default_samplerate":48000.0,)"
            R"("is_default_input":false,"is_default_output":false,"preferred":true})");
}

// An empty in or out asks for the automatic choice in that direction, and an empty hostapi leaves
// the candidates unfiltered. The reasons are compared with the note that is returned beside the
// indices.
struct ResolveCase {
  const char* what;
  DeviceTable table;
  std::optional<int> in, out;
  std::optional<std::string> hostapi;
  int want_in, want_out;
  const char* in_reason;
  const char* out_reason;
};

// Together the cases fix the precedence, direction by direction: explicit index, preferred name,
// system default, then the first device with channels that way. The Windows table has defaults 2
// and 5, yet 1 and 4 win as the first ZenGo rows with input and output channels. Limited to
// WASAPI, the same rule gives 8 and 7. In the last case default input 0 has no input channels and
// default output 1 no output channels, so the choice falls to 1 and 0.
TEST(ResolveDevices, AutomaticAndExplicitChoices) {
  std::vector<ResolveCase> cases = {
      {"preferred interface wins over the defaults",
       windows_machine(),
       {},
       {},
       {},
       1,
       4,
       "preferred interface",
       "preferred interface"},
      {"host API narrows the automatic choice",
       windows_machine(),
       {},
       {},
       "Windows WASAPI",
       8,
       7,
       "preferred interface",
       "preferred interface"},
      {"unknown host API keeps every candidate",
       windows_machine(),
       {},
       {},
       "Core Audio",
       1,
       4,
       "preferred interface",
       "preferred interface"},
      {"explicit index wins", windows_machine(), 10, 5, {}, 10, 5, "explicit", "explicit"},
      {"system default without a preferred interface",
       table({dev(0, "A", "ALSA", 2, 2), dev(1, "B", "ALSA", 2, 2)}, 1, 1),
       {},
       {},
       {},
       1,
       1,
       "system default",
       "system default"},
      {"first available when nothing else applies",
       plain_laptop(),
       {},
       {},
       {},
       1,
       0,
       "first available",
       "first available"},
      {"a default without channels in the direction is skipped",
       table({dev(0, "Out", "ALSA", 0, 2), dev(1, "In", "ALSA", 2, 0)}, 0, 1),
       {},
       {},
       {},
       1,
       0,
       "first available",
       "first available"},
  };
  for (const auto& c : cases) {
    ResolvedDevices r = resolve_devices_in(c.table, c.in, c.out, c.hostapi);
    EXPECT_EQ(r.input, c.want_in) << c.what;
    EXPECT_EQ(r.output, c.want_out) << c.what;
    EXPECT_EQ(r.note["input"], c.in_reason) << c.what;
    EXPECT_EQ(r.note["output"], c.out_reason) << c.what;
    // The result of find is dereferenced unchecked, so the wanted indices of a new case must exist
    // in its table.
    EXPECT_EQ(r.note["input_name"], c.table.find(c.want_in)->name) << c.what;
    EXPECT_EQ(r.note["output_name"], c.table.find(c.want_out)->name) << c.what;
  }
}

TEST(ResolveDevices, Failures) {
  // Indices 0 and 3 leave a gap, so a message that used row positions instead of device indices
  // would show up. The quotes in the second name check that names are escaped in messages.
  DeviceTable small = table({dev(0, "Mic", "MME", 2, 0), dev(3, "Spk 'L'", "MME", 0, 2)});
  EXPECT_EQ(failure([&] { resolve_devices_in(small, 7, {}); }),
            "RuntimeError: no audio device with index 7; available: [(0, 'Mic'), (3, 'Spk \\'L\\'')]");
  EXPECT_EQ(failure([&] { resolve_devices_in(small, 3, {}); }),
            "RuntimeError: device 3 ('Spk \\'L\\'') has no input channels -- it cannot be used as an input");
  EXPECT_EQ(failure([&] { resolve_devices_in(small, {}, 0); }),
            "RuntimeError: device 0 ('Mic') has no output channels -- it cannot be used as an output");
  EXPECT_EQ(failure([&] { resolve_devices_in(table({dev(0, "Spk", "MME", 0, 2)}), {}, {}); }),
            "RuntimeError: no device offers an input channel");
  EXPECT_EQ(failure([&] { resolve_devices_in(table({dev(0, "Mic", "MME", 2, 0)}), {}, {}); }),
            "RuntimeError: no device offers an output channel");
  // An empty table has its own message, distinct from the one for a table that merely lacks
  // inputs.
  EXPECT_EQ(failure([&] { resolve_devices_in(DeviceTable{}, {}, {}); }),
            "RuntimeError: PortAudio reported no audio devices at all");
}

TEST(WasapiSharedPair, MatchesTruncatedMmeNamesAndPrefersOneTwo) {
  DeviceTable t = windows_machine();
  // MME mic (31 characters) and speaker: two WASAPI mics begin with the mic's
  // name; the "1/2" one wins although it is listed second.
  ASSERT_EQ(t.find(1)->name.size(), 31u);
  auto pair = wasapi_shared_pair(t.rows, 1, 4);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, std::make_pair(9, 7));
  // Already WASAPI on both sides: unchanged.
  EXPECT_EQ(*wasapi_shared_pair(t.rows, 10, 7), std::make_pair(10, 7));
  // The Realtek speaker has no WASAPI twin: no pair.
  EXPECT_FALSE(wasapi_shared_pair(t.rows, 1, 5).has_value());
}

TEST(WasapiSharedPair, NeedsTwoChannelsAndACaseSensitivePrefix) {
  // Device 0 has padding around its name that must be trimmed before the prefix comparison;
  // otherwise "Line In 1/2", added below, could not match it.
  DeviceTable t =
      table({dev(0, "  Line In  ", "MME", 2, 0), dev(1, "Out", "MME", 0, 2),
             dev(2, "Line In (mono)", "Windows WASAPI", 1, 0), dev(3, "line in", "Windows WASAPI", 2, 0),
             dev(4, "Out (x)", "Windows WASAPI", 0, 2), dev(5, "", "MME", 2, 2)});
  EXPECT_FALSE(wasapi_shared_pair(t.rows, 0, 1).has_value());  // mono twin and wrong case only
  t.rows.push_back(dev(6, "Line In 1/2", "Windows WASAPI", 2, 0));
  EXPECT_EQ(*wasapi_shared_pair(t.rows, 0, 1), std::make_pair(6, 4));
  EXPECT_FALSE(wasapi_shared_pair(t.rows, 5, 1).has_value());  // an empty name finds nothing
}

TEST(DeviceListing, LinesInTheirColumns) {
  // The host API column is 16 characters wide and pads shorter names, while a longer one such as
  // JACK's is kept whole and pushes the rest to the right. Channel counts are padded to three
  // characters, so 128 still leaves one space before the name.
  EXPECT_EQ(device_listing_line({0, "system", "JACK Audio Connection Kit", 2, 2}),
            "    0  JACK Audio Connection Kit in=2   out=2   system");
  EXPECT_EQ(device_listing_line({12, "Speakers (ZenGo)", "MME", 0, 128}),
            "   12  MME              in=0   out=128 Speakers (ZenGo)");
}

namespace {
std::atomic<int> g_enumerations{0};
// Leaving out the single ASIO row makes the table 10 rows instead of 11, so a test can tell the
// two cache entries apart by size alone.
DeviceTable counting_enumerator(bool enable_asio) {
  ++g_enumerations;
  DeviceTable t = windows_machine();
  if (!enable_asio) std::erase_if(t.rows, [](const DeviceRow& r) { return r.hostapi == "ASIO"; });
  return t;
}
}  // namespace

TEST(DeviceTableCache, SecondCallIsCachedAndRefreshEnumerates) {
  set_device_enumerator(&counting_enumerator);
  g_enumerations = 0;
  // The count of 1 below holds only if no table cached before set_device_enumerator is still in
  // use.
  DeviceTable a = device_table(true);
  DeviceTable b = device_table(true);
  EXPECT_EQ(g_enumerations, 1);
  EXPECT_EQ(a.rows.size(), b.rows.size());
  device_table(false);  // the other ASIO choice has its own entry
  EXPECT_EQ(g_enumerations, 2);
  EXPECT_EQ(device_table(false).rows.size(), a.rows.size() - 1);
  // The second argument forces a new enumeration although an entry for true is already cached,
  // which takes the count from 2 to 3.
  device_table(true, true);
  EXPECT_EQ(g_enumerations, 3);
  EXPECT_EQ(list_devices().size(), a.rows.size());  // never cached
  EXPECT_EQ(g_enumerations, 4);
  ResolvedDevices r = resolve_devices();
  EXPECT_EQ(g_enumerations, 4);  // resolution works on the cached table
  EXPECT_EQ(r.input, 1);
  set_device_enumerator(nullptr);
}

TEST(DeviceTableCache, EnumerationIsNotFenced) {
  ::setenv("KARAOKE_OFFLINE", "1", 1);  // listing works behind the fence
  // Cleared first, so that the single initialize counted below can only come from list_devices.
  library_calls().clear();
  EXPECT_NO_THROW(list_devices());
  EXPECT_EQ(library_calls().initialize, 1);  // it really asked the library
  EXPECT_EQ(library_calls().open_stream, 0);
  EXPECT_NO_THROW(device_table(true, true));
  EXPECT_NO_THROW(device_listing_lines());
}

namespace {
// The first enumeration finds nothing (a library that has not seen its
// devices yet), every later one the machine.
DeviceTable late_enumerator(bool) { return ++g_enumerations == 1 ? DeviceTable{} : windows_machine(); }
}  // namespace

TEST(DeviceTableCache, AnEnumerationWithoutDevicesIsNeverKept) {
  set_device_enumerator(&late_enumerator);
  // late_enumerator returns the empty table only when its increment gives 1, so the counter must
  // be zero before the first lookup.
  g_enumerations = 0;
  EXPECT_TRUE(device_table(true).rows.empty());
  // The empty table was not kept: resolving asks again and finds the devices.
  EXPECT_EQ(resolve_devices().input, 1);
  EXPECT_EQ(g_enumerations, 2);
  EXPECT_EQ(device_table(true).rows.size(), windows_machine().rows.size());
  EXPECT_EQ(g_enumerations, 2);  // the full one is kept
  set_device_enumerator(nullptr);
}
