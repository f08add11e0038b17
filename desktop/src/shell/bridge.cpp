/*
 * Serves the page's requests to the host. handle_request first checks the page address and the
 * session token, then routes the op to a command call, the lost-call queries, a native dialog or a
 * window operation. Replies are text led by "1" with JSON on success, or by "0" with an error
 * text. CallKeeper records each command call under a new id; when the page goes away, an
 * unanswered call's later answer is kept for a following page to list and adopt. SharedReply lets
 * the command's answer and the host's "not found" share one reply, of which only the first send is
 * delivered.
 */
#include "bridge.hpp"

#include <sys/random.h>

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kovra/json.hpp"
#include "kovra/text.hpp"

namespace kovra_desktop::shell {

// These are the page's spellings; window_op_of matches against them, so a new WindowOp needs a
// case here and an entry in its list.
std::string_view window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::minimize: return "minimize";
    case WindowOp::toggle_maximize: return "toggle-maximize";
    case WindowOp::close: return "close";
    case WindowOp::start_dragging: return "start-dragging";
  }
  return "";
}

// Only the first "@TOKEN@" is replaced; a script without one comes back unchanged.
std::string bridge_script(std::string_view token) {
  std::string script(bridge_source());
  constexpr std::string_view kPlaceholder = "@TOKEN@";
  if (auto at = script.find(kPlaceholder); at != std::string::npos) script.replace(at, kPlaceholder.size(), token);
  return script;
}

// getrandom may deliver fewer bytes than asked, so it loops until all 16 are filled. Each byte
// becomes two lowercase hex digits, giving 32 characters.
std::string new_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

namespace {

// The page reads a reply as UTF-8 and takes one that is not for no text at
// all: an error that carries a file's raw name or a text in another
// character set still arrives, with U+FFFD in place of what is not UTF-8.
std::string as_utf8(std::string_view text) {
  return kovra::is_valid_utf8(text) ? std::string(text) : kovra::utf8_lossy(text);
}

}  // namespace

std::string reply_ok(std::string_view json) { return fmt::format("1{}", as_utf8(json)); }
std::string reply_error(std::string_view text) { return fmt::format("0{}", as_utf8(text)); }

bool is_app_page(std::string_view uri) {
  // The character after the origin must be '/', so the bare origin or a longer host name that
  // merely begins with it is refused.
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) && uri[kAppOrigin.size()] == '/';
}

namespace {

// The one reply of a command call, shared between the answer channel given to
// the command layer and the "not found" answer of the host.
struct SharedReply {
  std::mutex lock;
  Reply reply;
  void send(std::string encoded) {
    std::lock_guard guard(lock);
    // Taking the reply out and clearing it makes every later send a no-op; the call runs while the
    // lock is held.
    if (reply) {
      auto once = std::move(reply);
      reply = nullptr;
      once(std::move(encoded));
    }
  }
};

void invoke(BridgeRequest& request, Host& host, const CallHandler& handler, CallKeeper& calls, Reply reply) {
  auto shared = std::make_shared<SharedReply>();
  // The reply handed on is the keeper's wrapper, so the answer passes through the keeper, which
  // can hold it if the page has gone.
  shared->reply = calls.begin(request.command, request.args_json, std::move(reply));
  // The command text is copied before it moves into the Call, so the not-found message can still
  // name it.
  std::string name = request.command;
  Call call{std::move(request.command), std::move(request.args_json),
            [shared](Answer answer) { shared->send(answer ? reply_ok(*answer) : reply_error(answer.error())); }};
  if (!handler || !handler(std::move(call), host)) shared->send(reply_error(fmt::format("Command {} not found", name)));
}

bool window_op_of(std::string_view action, WindowOp& op) {
  for (WindowOp candidate :
       {WindowOp::minimize, WindowOp::toggle_maximize, WindowOp::close, WindowOp::start_dragging}) {
    if (action == window_op_name(candidate)) {
      op = candidate;
      return true;
    }
  }
  return false;
}

// Accepts only a whole unsigned decimal that fits in 64 bits: "", "12a" and "-1" all give nullopt.
std::optional<std::uint64_t> call_id(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace

// Ids increase and never repeat within one keeper. The returned reply refers to this keeper, so
// the keeper must outlive every command that holds it.
Reply CallKeeper::begin(std::string command, std::string args_json, Reply reply) {
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    id = next_id_++;
    called_since_gone_ = true;
    calls_.emplace(id, Entry{std::move(command), std::move(args_json), std::move(reply), std::nullopt, 0});
  }
  return [this, id](std::string encoded) { answered(id, std::move(encoded)); };
}

// Three outcomes. An erased id drops the answer. A detached reply (page gone) stores the answer
// for adopt. Otherwise the entry is erased and the reply runs outside the lock.
void CallKeeper::answered(std::uint64_t id, std::string encoded) {
  Reply reply;
  {
    std::lock_guard guard(lock_);
    auto found = calls_.find(id);
    if (found == calls_.end()) return;
    if (!found->second.reply) {
      found->second.answer = std::move(encoded);
      return;
    }
    reply = std::move(found->second.reply);
    calls_.erase(found);
  }
  reply(std::move(encoded));
}

// Works only if the page made a bridge call since the last time, so repeated calls do nothing.
// Every waiting reply is detached and stamped with this page count. An answered entry lost at an
// earlier count is erased: lost at 1, answered, not adopted, then gone at 2 means 1 < 2, so it is
// dropped. `dropped` is declared before the guard, so those replies are destroyed after the lock
// is released.
void CallKeeper::page_gone() {
  std::vector<Reply> dropped;
  std::lock_guard guard(lock_);
  if (!called_since_gone_) return;
  called_since_gone_ = false;
  ++pages_gone_;
  for (auto at = calls_.begin(); at != calls_.end();) {
    Entry& entry = at->second;
    if (entry.reply) {
      dropped.push_back(std::move(entry.reply));
      entry.reply = nullptr;
      entry.lost_at = pages_gone_;
    } else if (entry.answer && entry.lost_at < pages_gone_) {
      at = calls_.erase(at);
      continue;
    }
    ++at;
  }
}

// Lists every entry without a reply, whether still running or already answered. args is quoted as
// a JSON string rather than embedded, and with none the result is "[]".
std::string CallKeeper::lost_json() {
  std::lock_guard guard(lock_);
  called_since_gone_ = true;
  std::string out = "[";
  for (const auto& [id, entry] : calls_) {
    if (entry.reply) continue;
    if (out.size() > 1) out += ',';
    out += fmt::format("{{\"id\":{},\"command\":{},\"args\":{}}}", id, kovra::json::quote(entry.command),
                       kovra::json::quote(entry.args_json));
  }
  return out + "]";
}

// Gives a lost call a new reply. A running call keeps it until answered; an answered call sends
// its stored answer at once and is erased. On false, `reply` is untouched, so the caller can still
// answer with it.
bool CallKeeper::adopt(std::uint64_t id, Reply& reply) {
  std::string answer;
  {
    std::lock_guard guard(lock_);
    called_since_gone_ = true;
    auto found = calls_.find(id);
    if (found == calls_.end() || found->second.reply) return false;
    if (!found->second.answer) {
      found->second.reply = std::move(reply);
      return true;
    }
    answer = std::move(*found->second.answer);
    calls_.erase(found);
  }
  Reply once = std::move(reply);
  once(std::move(answer));
  return true;
}

void handle_request(BridgeRequest request, std::string_view token, Host& host, const CallHandler& handler,
                    CallKeeper& calls, Reply reply) {
  // An empty token refuses every request, even one whose token is also empty.
  if (!is_app_page(request.page_uri) || token.empty() || request.token != token) {
    reply(reply_error("refused: the host bridge serves only the application's own page"));
    return;
  }
  if (request.op == "invoke") {
    invoke(request, host, handler, calls, std::move(reply));
  } else if (request.op == "lost-calls") {
    reply(reply_ok(calls.lost_json()));
  } else if (request.op == "adopt") {
    std::optional<std::uint64_t> id = call_id(request.call);
    if (!id || !calls.adopt(*id, reply)) reply(reply_error(fmt::format("no lost call {}", request.call)));
  } else if (request.op == "pick-folder") {
    host.dialogs().pick_folder([reply = std::move(reply)](std::optional<std::string> path) mutable {
      reply(reply_ok(path ? kovra::json::quote(*path) : "null"));
    });
  } else if (request.op == "confirm") {
    host.dialogs().confirm(std::move(request.question),
                           [reply = std::move(reply)](bool yes) mutable { reply(reply_ok(yes ? "true" : "false")); });
  } else if (WindowOp op{}; request.op == "window" && window_op_of(request.action, op)) {
    host.window_op(op);
    reply(reply_ok("null"));
  } else {
    std::string what = request.op == "window" ? fmt::format("window {}", request.action) : request.op;
    reply(reply_error(fmt::format("the host does not offer {}", what)));
  }
}

}  // namespace kovra_desktop::shell
