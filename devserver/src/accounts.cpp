/*
 * Keeps the server's accounts: which user each bearer token belongs to, and which Perforce user
 * and ticket pairs can be traded for a token. add_token and add_p4_ticket fill it first, check()
 * runs once everything is in, and from then on user_of and p4_login only read the three
 * containers. read_accounts_file parses the JSON into plain entries and feeds each one through the
 * same add calls, so the file and the command line obey one set of rules.
 */
#include "accounts.hpp"

#include <array>

#include <fmt/format.h>

#include "kovra/fs.hpp"
#include "kovra/json.hpp"
#include "kovra/text.hpp"

namespace kovra::devserver {

// A token maps to exactly one user, while a user may hold several tokens; giving the same token
// again for the same user is accepted and changes nothing.
Status Accounts::add_token(std::string_view user, std::string_view token) {
  if (user.empty()) return fail_general("empty user name");
  if (token.empty()) return fail_general(fmt::format("empty token for user {}", user));
  if (auto known = user_by_token_.find(token); known != user_by_token_.end()) {
    if (known->second == user) return {};
    return fail_general(fmt::format("token of user {} is also given for user {}", known->second, user));
  }
  // emplace never overwrites a key, so first_token_by_user_ keeps the user's earliest token: with
  // alice=t1 then alice=t2, user_of answers alice for both, but p4_login hands out t1.
  user_by_token_.emplace(std::string(token), std::string(user));
  first_token_by_user_.emplace(std::string(user), std::string(token));
  return {};
}

Status Accounts::add_p4_ticket(std::string_view user, std::string_view ticket) {
  if (user.empty()) return fail_general("empty user name");
  // Pairs are kept in the order they were added, repeats included; the user need not have a token
  // yet, because check() verifies that only once all accounts are in.
  p4_tickets_.emplace_back(std::string(user), std::string(ticket));
  return {};
}

Status Accounts::check() const {
  if (user_by_token_.empty()) return fail_general("no tokens given: use --token USER=TOKEN or --accounts FILE");
  for (const auto& [user, ticket] : p4_tickets_) {
    if (!first_token_by_user_.contains(user)) return fail_general(fmt::format("Perforce user {} has no token", user));
  }
  return {};
}

std::optional<std::string> Accounts::user_of(std::string_view token) const {
  auto found = user_by_token_.find(token);
  if (found == user_by_token_.end()) return std::nullopt;
  return found->second;
}

std::optional<Grant> Accounts::p4_login(std::string_view user, std::string_view ticket) const {
  // Linear scan in the order pairs were added; both user and ticket must match exactly.
  for (const auto& [known_user, known_ticket] : p4_tickets_) {
    if (known_user != user || known_ticket != ticket) continue;
    auto token = first_token_by_user_.find(user);
    if (token == first_token_by_user_.end()) return std::nullopt;
    return Grant{known_user, token->second};
  }
  return std::nullopt;
}

namespace {

struct UserEntry {
  std::string name;
  std::string token;
  std::optional<std::string> p4_ticket;
};

constexpr std::array kUserFields{json::Field{"name"}, json::Field{"token"}, json::Field{"p4_ticket", false}};
constexpr json::RecordShape kUserShape{"struct User", "struct User with 3 elements", kUserFields};
constexpr std::array kFileFields{json::Field{"users"}};
constexpr json::RecordShape kFileShape{"struct Accounts", "struct Accounts with 1 element", kFileFields};

// The record callback gets the field's position in kUserFields: 0 is name, 1 is token, and
// anything else is p4_ticket, the one field marked as not required.
Result<UserEntry> read_user(json::Reader& reader) {
  UserEntry entry;
  KOVRA_TRY(reader.record(kUserShape, [&](std::size_t index) -> Status {
    switch (index) {
      case 0: {
        auto name = reader.string();
        if (!name) return fail(name.error());
        entry.name = std::move(*name);
        return {};
      }
      case 1: {
        auto token = reader.string();
        if (!token) return fail(token.error());
        entry.token = std::move(*token);
        return {};
      }
      default: {
        auto ticket = reader.optional_string();
        if (!ticket) return fail(ticket.error());
        entry.p4_ticket = std::move(*ticket);
        return {};
      }
    }
  }));
  return entry;
}

Result<std::vector<UserEntry>> read_users(std::string_view text) {
  return json::read_all<std::vector<UserEntry>>(text, [](json::Reader& reader) -> Result<std::vector<UserEntry>> {
    std::vector<UserEntry> users;
    // The file's record has the single field users, so the index is ignored; each list element
    // goes through read_user in file order.
    KOVRA_TRY(reader.record(kFileShape, [&](std::size_t) -> Status {
      return reader.list([&]() -> Status {
        auto user = read_user(reader);
        if (!user) return fail(user.error());
        users.push_back(std::move(*user));
        return {};
      });
    }));
    return users;
  });
}

}  // namespace

Status read_accounts_file(const std::filesystem::path& file, Accounts& accounts) {
  auto in_file = [&](const std::string& message) {
    return fail_general(fmt::format("accounts file {}: {}", file.string(), message));
  };
  auto bytes = fs::real().read_file(file);
  // The file system's error names the file already.
  if (!bytes) return fail_general("accounts file: " + bytes.error().message);
  auto users = read_users(as_text(*bytes));
  if (!users) return in_file(users.error().message);
  // Entries are added in file order, and the first failure stops the loop; entries added before it
  // stay in accounts.
  for (const auto& user : *users) {
    if (auto added = accounts.add_token(user.name, user.token); !added) return in_file(added.error().message);
    if (user.p4_ticket) {
      if (auto added = accounts.add_p4_ticket(user.name, *user.p4_ticket); !added)
        return in_file(added.error().message);
    }
  }
  return {};
}

}  // namespace kovra::devserver
