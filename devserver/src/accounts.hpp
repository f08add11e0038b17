// Who may use the server: bearer tokens with their user names, and the
// Perforce user and ticket pairs that can be traded for a token. All of it
// comes from the command line or an accounts file; nothing is built in.
//
// Threads: Grant is a plain value. Accounts holds no lock: it is filled on
// the main thread before the server starts, and from then on its const
// methods are read by every worker at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/error.hpp"

namespace kovra::devserver {

struct Grant {
  std::string user;
  std::string token;
};

class Accounts {
 public:
  // Errors: "empty token for user {}", "token of user {} is also given for
  // user {}", "empty user name".
  Status add_token(std::string_view user, std::string_view token);
  // Error: "empty user name".
  Status add_p4_ticket(std::string_view user, std::string_view ticket);
  // At least one token, and a token for every Perforce user (the token that
  // a sign-in answers). Errors: "no tokens given: use --token USER=TOKEN or
  // --accounts FILE", "Perforce user {} has no token".
  Status check() const;

  // The user a token belongs to.
  std::optional<std::string> user_of(std::string_view token) const;
  // The user's first token when user and ticket form a configured pair.
  std::optional<Grant> p4_login(std::string_view user, std::string_view ticket) const;

 private:
  std::map<std::string, std::string, std::less<>> user_by_token_;
  std::map<std::string, std::string, std::less<>> first_token_by_user_;
  std::vector<std::pair<std::string, std::string>> p4_tickets_;
};

// Adds the accounts of a JSON file:
//   {"users": [{"name": "...", "token": "...", "p4_ticket": "..."}, ...]}
// `p4_ticket` may be left out or null. Errors name the file.
Status read_accounts_file(const std::filesystem::path& file, Accounts& accounts);

}  // namespace kovra::devserver
