#pragma once
// Integer-delay building blocks of the time-based units.

namespace vk {}  // namespace vk
