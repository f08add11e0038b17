#include <utility>

#include "folder.hpp"
#include "kovra/config.hpp"
#include "kovra/json_fields.hpp"

namespace kovra::config {
namespace {

constexpr json::Layout<2> login_layout{"struct Login", "struct Login with 2 elements", {{{"server"}, {"token"}}}};

// The file never holds the token; it stays "" so that older readers of the
// file still find the key.
std::string login_text(const std::string& server) {
  json::Writer writer(json::Style::pretty);
  json::write_record(writer, login_layout, server, std::string());
  return writer.take();
}

// Any failure gives none; the reasons are not kept.
std::optional<Login> read_login(std::string_view text) {
  auto login = json::read_all<Login>(text, [](json::Reader& reader) -> Result<Login> {
    Login l;
    KOVRA_TRY(json::read_record(reader, login_layout, l.server, l.token));
    return l;
  });
  if (!login) return std::nullopt;
  return std::move(*login);
}

Status store_token(CredentialStore& store, const std::string& token) {
  return token.empty() ? store.remove() : store.set(token);
}

}  // namespace

std::optional<fs::Path> path(const Options& options) { return detail::file_in_folder(options, "config.json"); }

std::optional<Login> load(const Options& options) {
  auto file = path(options);
  if (!file) return std::nullopt;
  auto text = detail::read_text(detail::file_system(options), *file);
  if (!text) return std::nullopt;
  auto login = read_login(*text);
  if (!login) return std::nullopt;

  // An unreachable store counts as no entry; an older file may still hold the token.
  if (auto stored = detail::credentials(options).get(); stored && *stored) login->token = std::move(**stored);
  return login;
}

Result<fs::Path> save(const Login& login, const Options& options) {
  auto file = path(options);
  if (!file) return fail_general("no home directory");
  fs::FileSystem& fs = detail::file_system(options);
  KOVRA_TRY(fs.create_dirs(file->parent_path()));
  KOVRA_TRY(store_token(detail::credentials(options), login.token));
  // A new file is the owner's alone; one that exists keeps its mode.
  KOVRA_TRY(fs::replace_file(fs, *file, as_bytes(login_text(login.server)), 0600));
  return *file;
}

}  // namespace kovra::config
