// A thin layer over SQLite: one connection, prepared statements, errors as
// values.
//
// Threads: a Database and the Statements prepared on it are used by one
// thread at a time (Catalog calls them under its mutex); the connection is
// opened in SQLite's serialized mode all the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kovra::devserver::sqlite {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters count from 1. A failed bind is reported by the next step.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind_null(int index);

  // True while a row is ready, false when done.
  Result<bool> step();
  // Steps to the end, for statements that answer no rows.
  Status run();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;

 private:
  Error error(std::string_view what) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_status_ = 0;
};

class Database {
 public:
  static Result<Database> open(const std::filesystem::path& file);
  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&&) = delete;
  ~Database();

  // One or more statements without parameters or rows.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace kovra::devserver::sqlite
