/*
 * Wraps the SQLite C API so that failures come back as Result or Status values rather than return
 * codes. Database::open makes the connection, prepare turns SQL into a Statement that borrows the
 * connection's raw handle, and each Statement is bound, stepped and then read column by column. A
 * failed bind is held inside the statement and only reported at the next step, so chained bind
 * calls need no checks of their own. Statements keep the connection pointer to build error
 * messages, so the Database should outlive every Statement it prepared.
 */
#include "sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace kovra::devserver::sqlite {

// Only stmt_ is cleared in the moved-from object, since that is all its destructor checks;
// bind_status_ comes along, so a bind that failed before the move is still reported at the next
// step.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_status_(other.bind_status_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live for this call; the
  // explicit length means no terminating NUL is needed.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first failing bind is kept: a later failure does not overwrite it, and a later
  // success does not clear it.
  if (rc != SQLITE_OK && bind_status_ == SQLITE_OK) bind_status_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_status_ == SQLITE_OK) bind_status_ = rc;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // An empty optional binds SQL NULL rather than an empty string.
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_status_ == SQLITE_OK) bind_status_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // A pending bind failure stops the statement before it runs, so a partly bound query never
  // executes.
  if (bind_status_ != SQLITE_OK) {
    return fail_general(fmt::format("sqlite: binding a parameter failed: {}", sqlite3_errstr(bind_status_)));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error("step"));
}

Status Statement::run() {
  // Any rows are stepped past and dropped until SQLITE_DONE; the first error ends the loop.
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

std::string Statement::text(int column) const {
  // The text is fetched before its byte count, so the count matches the text actually returned; a
  // null pointer, as for a NULL column, yields an empty string.
  const auto* bytes = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const {
  // The column type is checked first, because text() also answers an empty string for NULL.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Error Statement::error(std::string_view what) const {
  return Error::general(fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db_)));
}

Result<Database> Database::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails; its message is used when there is
    // one, and it is closed either way (closing a null handle does nothing).
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail_general(fmt::format("cannot open {}: {}", file.string(), message));
  }
  // Waits up to 5000 ms for a lock held elsewhere before a step fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return Database(db);
}

Database::~Database() {
  if (db_) sqlite3_close(db_);
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view need not be.
  std::string statements(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail_general(fmt::format("sqlite: {}", text));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored, because the tail
  // pointer is not requested.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return fail_general(fmt::format("sqlite prepare: {}", sqlite3_errmsg(db_)));
  }
  return Statement(db_, stmt);
}

}  // namespace kovra::devserver::sqlite
