#include "kovra/format.hpp"

#include <fmt/format.h>

namespace kovra {

std::string fmt_bytes(std::uint64_t n) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // fmt writes the exact binary value correctly rounded, so an exact half
  // (1280 / 1024 = 1.25) goes to the even digit.
  if (n < kKiB) return fmt::format("{} B", n);
  double value = static_cast<double>(n);
  if (n < kMiB) return fmt::format("{:.1f} KiB", value / kKiB);
  if (n < kGiB) return fmt::format("{:.1f} MiB", value / kMiB);
  return fmt::format("{:.2f} GiB", value / kGiB);
}

}  // namespace kovra
