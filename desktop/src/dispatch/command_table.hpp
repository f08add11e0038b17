// The command table's shape: the table entries, how an entry reads its
// arguments and hands them to its body, and the answers a command gives.
// The table itself (command_table) is defined with the command bodies; the
// dispatcher only reads it.
//
// A body takes the shared state, the application handle and then its
// arguments in table order, each by its own type: a text as std::string, a
// request as its record. That type is the argument's reader: a text is read
// as a JSON string, a record by its own `deserialize`. So an entry names its
// keys and its body, and nothing else needs to know a command's arguments:
//
//   Answer publish(AppState& state, AppHandle& app, const PublishRequest& request);
//   command<publish>("publish", Runs::task, "request")
//
// Threads: the table is constant and may be read from any thread; an entry
// runs its body on the thread that calls `run`.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kovra/error.hpp"
#include "kovra/json.hpp"
#include "kovra_desktop/host.hpp"
#include "model/records.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

enum class Runs {
  dispatcher,  // at once, on the caller's thread
  task,        // on a worker of the command layer's pool
};

struct CommandEntry;

// Reads the arguments of the call from its arguments object and runs the
// body with them, or answers the argument error of the first one, in table
// order, that cannot be read.
using Handler = Answer (*)(const CommandEntry& entry, std::string_view args_json, AppState& state, AppHandle& app);

// More arguments than this need a wider entry.
inline constexpr std::size_t max_args = 2;

struct CommandEntry {
  std::string_view name;
  Runs runs;
  std::array<std::string_view, max_args> keys;  // in reading order, exactly as the page spells them; unused are empty
  Handler run;
};

// Every command of the page, in table order.
std::span<const CommandEntry> command_table();
// The entry named exactly `name`, or null.
const CommandEntry* find_command(std::string_view name);

// ---- reading arguments

// The members of an arguments object with their values' texts; a repeated
// key keeps its last value. Anything but an object holds no keys.
using ArgMembers = std::map<std::string, std::string, std::less<>>;
ArgMembers arg_members(std::string_view args_json);

// "invalid args `{key}` for command `{command}`: {description}".
std::string arg_error(std::string_view key, std::string_view command, std::string_view description);

// Reads one argument's JSON value as a T; the failure is the reader's
// description, without a position: the value was taken out of the
// arguments object, so a line and column would point nowhere.
template <typename T>
std::expected<T, std::string> read_argument(std::string_view value_json) {
  auto value = kovra::json::read_all<T>(
      value_json,
      [](kovra::json::Reader& reader) -> kovra::Result<T> {
        if constexpr (std::is_same_v<T, std::string>) return reader.string();
        else return T::deserialize(reader);
      },
      kovra::json::Positions::omitted);
  if (!value) return std::unexpected(std::move(value).error().message);
  return std::move(*value);
}

namespace table_detail {

// Anything but a body of the one accepted shape; `command` says what that
// shape is instead of failing somewhere inside the reading.
template <typename Body>
struct Signature {
  static constexpr bool shaped = false;
};
// A body's argument types, after the state and the handle.
template <typename... Ts>
struct Signature<Answer (*)(AppState&, AppHandle&, const Ts&...)> {
  static constexpr bool shaped = true;
  using Values = std::tuple<Ts...>;
  static constexpr std::size_t count = sizeof...(Ts);
};

template <auto Body>
using BodyArgs = Signature<decltype(Body)>;

// Reads argument `Index` into its place in `values`, or sets `error`.
template <std::size_t Index, typename Values>
bool read_one(const CommandEntry& entry, const ArgMembers& given, Values& values, std::string& error) {
  const std::string_view key = entry.keys[Index];
  auto found = given.find(key);
  if (found == given.end()) {
    error = arg_error(key, entry.name, fmt::format("command {} missing required key {}", entry.name, key));
    return false;
  }
  auto value = read_argument<std::tuple_element_t<Index, Values>>(found->second);
  if (!value) {
    error = arg_error(key, entry.name, value.error());
    return false;
  }
  std::get<Index>(values) = std::move(*value);
  return true;
}

template <auto Body, std::size_t... Index>
Answer run(const CommandEntry& entry, std::string_view args_json, AppState& state, AppHandle& app,
           std::index_sequence<Index...>) {
  typename BodyArgs<Body>::Values values;
  if constexpr (sizeof...(Index) > 0) {
    const ArgMembers given = arg_members(args_json);
    std::string error;
    // In table order; the first failure stops the reading.
    if (!(read_one<Index>(entry, given, values, error) && ...)) return std::unexpected(std::move(error));
  }
  return Body(state, app, std::get<Index>(values)...);
}

template <auto Body>
Answer run(const CommandEntry& entry, std::string_view args_json, AppState& state, AppHandle& app) {
  return run<Body>(entry, args_json, state, app, std::make_index_sequence<BodyArgs<Body>::count>());
}

}  // namespace table_detail

// The entry of the command `name`, whose body `Body` reads one argument per
// key, in the order given.
template <auto Body, typename... Keys>
constexpr CommandEntry command(std::string_view name, Runs runs, Keys... keys) {
  static_assert(table_detail::BodyArgs<Body>::shaped,
                "a command body is `Answer body(AppState&, AppHandle&, const Arg&...)`: "
                "the state and the handle by reference, each argument by const reference");
  if constexpr (table_detail::BodyArgs<Body>::shaped) {
    static_assert(sizeof...(Keys) == table_detail::BodyArgs<Body>::count, "one key per argument of the body");
    static_assert(sizeof...(Keys) <= max_args, "more arguments than an entry holds");
    return CommandEntry{name, runs, {std::string_view(keys)...}, table_detail::run<Body>};
  } else {
    return CommandEntry{name, runs, {}, nullptr};  // never used: the assertion above has failed
  }
}

// ---- answers

Answer answer_null();
Answer answer_text(std::string_view text);
Answer answer_number(std::uint64_t value);
Answer answer_error(const kovra::Error& error);
Answer answer_error(std::string_view text);
template <typename Record>
Answer answer_record(const Record& record) {
  return to_json(record);
}

}  // namespace kovra_desktop
