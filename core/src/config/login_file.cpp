#include <utility>

#include "folder.hpp"
#include "kovra/config.hpp"

namespace kovra::config {
namespace {

constexpr json::Field login_fields[] = {{"server"}, {"token"}};
constexpr json::RecordShape login_shape{"struct Login", "struct Login with 2 elements", login_fields};

// The file never holds the token; it stays "" so that older readers of the
// file still find the key.
std::string login_text(const std::string& server) {
  json::Writer writer(json::Style::pretty);
  writer.begin_object().key("server").string(server).key("token").string("").end_object();
  return writer.take();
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
  Login login;
  std::string* const values[] = {&login.server, &login.token};
  if (!detail::read_strings(*text, login_shape, values)) return std::nullopt;

  // An unreachable store counts as no entry; an older file may still hold the token.
  if (auto stored = detail::credentials(options).get(); stored && *stored) login.token = std::move(**stored);
  return login;
}

Result<fs::Path> save(const Login& login, const Options& options) {
  auto file = path(options);
  if (!file) return fail_general("no home directory");
  fs::FileSystem& fs = detail::file_system(options);
  KOVRA_TRY(fs.create_dirs(file->parent_path()));
  KOVRA_TRY(store_token(detail::credentials(options), login.token));
  // 0600 applies only on creation: an existing file keeps the mode its owner gave it.
  KOVRA_TRY(fs.write_file(*file, as_bytes(login_text(login.server)), 0600));
  return *file;
}

}  // namespace kovra::config
