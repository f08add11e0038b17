// Telling a software rasterizer from a GPU by the names EGL and GL give.
#include <gtest/gtest.h>

#include <string_view>

#include "gl_renderer.hpp"

namespace kovra_desktop::shell {
namespace {

struct Named {
  std::string_view name;
  bool software;
};

// clang-format off
constexpr Named kNames[] = {
    {"swrast", true},                                 // Mesa's EGL driver names
    {"kms_swrast", true},
    {"llvmpipe (LLVM 15.0.6, 256 bits)", true},       // GL renderer strings
    {"softpipe", true},
    {"Mesa DRI Intel(R) Software Rasterizer", true},
    {"LLVMPIPE", true},
    {"iris", false},
    {"radeonsi", false},
    {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
    {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
    {"AMD Radeon RX 6700 XT (radeonsi, navi22, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
    {"", false},
};
// clang-format on

TEST(GlRendererTest, SoftwareRasterizersAreToldFromGpus) {
  for (const Named& named : kNames) EXPECT_EQ(is_software_renderer(named.name), named.software) << named.name;
}

}  // namespace
}  // namespace kovra_desktop::shell
