#include "base/casefold.hpp"

#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>
#include <locale>

#include "base/text.hpp"

namespace vk {

namespace {

// Folding needs a locale of the ICU back end; any language serves, and one is
// built for the whole run (building it takes milliseconds).
const std::locale& folding_locale() {
  static const std::locale loc = [] {
    boost::locale::generator gen;
    gen.use_ansi_encoding(false);
    return gen("en_US.UTF-8");
  }();
  return loc;
}

}  // namespace

std::string fold_case(std::string_view utf8) {
  try {
    return boost::locale::fold_case(utf8.data(), utf8.data() + utf8.size(), folding_locale());
  } catch (const std::exception&) {
    return lower(std::string(utf8));
  }
}

bool contains_caseless(std::string_view haystack, std::string_view needle) {
  return fold_case(haystack).find(fold_case(needle)) != std::string::npos;
}

}  // namespace vk
