// The one way sizes are written as text.
//
// Threads: fmt_bytes keeps no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// Powers of 1024: "{} B" below 1 KiB, KiB and MiB with one decimal, GiB with
// two; an exact half rounds to the even digit (1280 gives "1.2 KiB"). The
// unit is chosen from n, so 1048575 gives "1024.0 KiB".
std::string fmt_bytes(std::uint64_t n);

}  // namespace kovra
