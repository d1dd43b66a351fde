#pragma once
// The six self-test checks. Each prints its line through `out` and appends
// to `problems` when it fails; a check may also raise.

#include <functional>
#include <string>
#include <vector>

namespace vk {

using SelftestOutput = std::function<void(const std::string&)>;

void check_assets(const SelftestOutput& out, std::vector<std::string>& problems);
void check_engine(const SelftestOutput& out, std::vector<std::string>& problems);
void check_autotune(const SelftestOutput& out, std::vector<std::string>& problems);
void check_fence(const SelftestOutput& out, std::vector<std::string>& problems);
void check_loopback(const SelftestOutput& out, std::vector<std::string>& problems);
void check_server_and_ws(const SelftestOutput& out, std::vector<std::string>& problems);

}  // namespace vk
