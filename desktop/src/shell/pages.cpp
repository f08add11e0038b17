/*
 * Serves the page files embedded in the program. A path is looked up as a key in the embedded
 * table, and the file's Brotli-compressed bytes are decoded to their recorded size. An HTML file
 * also carries a content security policy: the configured text, script-src 'self', and the script
 * hash when there is one. An unknown key or a failed decoding makes serve answer nothing.
 */
#include "pages.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace kovra_desktop::pages {

const EmbeddedFile* find(std::string_view key) {
  auto files = embedded_files();
  // This is a binary search, so embedded_files() must be ordered by key, or a file that is present
  // can be missed.
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
  if (it == files.end() || it->key != key) return nullptr;
  return &*it;
}

kovra::Result<std::string> contents(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  // Decoding must both succeed and fill exactly file.size bytes; a shorter result counts as a
  // failure.
  if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded, dst) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file.size) {
    return kovra::fail_general(fmt::format("embedded file {} does not decompress", file.key));
  }
  return out;
}

std::string policy() {
  std::string text(kConfiguredPolicy);
  text += "; script-src 'self'";
  if (!script_hash().empty()) {
    text += ' ';
    text += script_hash();
  }
  return text;
}

std::optional<Served> serve(std::string_view path) {
  const EmbeddedFile* file = find(path);
  if (!file) return std::nullopt;
  auto body = contents(*file);
  if (!body) return std::nullopt;
  Served served{std::move(*body), file->content_type, std::nullopt};
  // Only text/html answers get a policy; every other type leaves it empty.
  if (file->content_type == "text/html") served.policy = policy();
  return served;
}

}  // namespace kovra_desktop::pages
