// The bridge's handling of one message: who may ask, what may be asked, and
// how the answers reach the page.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge.hpp"

namespace kovra_desktop::shell {
namespace {

// The expected token of the run: handle() and Window::send pass it to handle_request, and
// request() puts the same text in each message, so a message fails the token check only when a
// test overwrites r.token.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Answers the dialogs at once: `folder` for a folder, `yes` for a question.
class FakeDialogs final : public Dialogs {
 public:
  // Counting every dialog opened lets a test prove that a refused message opened none.
  void pick_folder(FolderChosen done) override {
    ++opened;
    done(folder);
  }
  void confirm(std::string question, Confirmed done) override {
    ++opened;
    asked.push_back(question);
    done(yes);
  }

  std::optional<std::string> folder;
  bool yes = false;
  std::vector<std::string> asked;
  int opened = 0;
};

// The host's run and emit do nothing; it hands out its FakeDialogs and records the name of each
// window operation, through window_op_name, in the order they came.
class FakeHost final : public Host {
 public:
  kovra::Status run(const WindowSpec&, CallHandler) override { return {}; }
  void emit(std::string_view, std::string) override {}
  Dialogs& dialogs() override { return answers; }
  void window_op(WindowOp op) override { ops.push_back(std::string(window_op_name(op))); }

  FakeDialogs answers;
  std::vector<std::string> ops;
};

// Builds a message that passes the check on page and token, so a test can break just one field to
// see the refusal.
BridgeRequest request(std::string op) {
  BridgeRequest r;
  r.page_uri = "kovra://app/index.html";
  r.token = std::string(kToken);
  r.op = std::move(op);
  return r;
}

// The handler of the tests: "quick" answers at once, "later" keeps its
// channel, "bad" fails; anything else is not a command.
struct Commands {
  // Each call that reaches the handler is recorded as "command args", so a test can show that a
  // refused message never reached it.
  std::vector<std::string> seen;
  // Holds the answer channels of "later" calls; calling one afterwards delivers that answer
  // through the bridge.
  std::vector<AnswerChannel> kept;
  CallHandler handler() {
    // Returning false makes the bridge answer "0Command <name> not found"; true means the handler
    // answered or kept the channel itself.
    return [this](Call call, AppHandle&) {
      seen.push_back(call.command + " " + call.args_json);
      if (call.command == "quick") {
        call.answer(std::string("{\"a\":1}"));
      } else if (call.command == "bad") {
        call.answer(std::unexpected(std::string("select a game first")));
      } else if (call.command == "latin1") {
        // The lone \xe9 byte makes this error text invalid UTF-8, to check how the reply is
        // cleaned before it reaches the page.
        call.answer(std::unexpected(std::string("could not save build root: Op\xe9ration non permise")));
      } else if (call.command == "later") {
        kept.push_back(std::move(call.answer));
      } else {
        return false;
      }
      return true;
    };
  }
};

// Uses a fresh CallKeeper and gathers only the replies sent while handle_request runs; a test that
// needs a later answer keeps its own keeper and vector instead.
std::vector<std::string> handle(BridgeRequest r, FakeHost& host, const CallHandler& handler) {
  std::vector<std::string> replies;
  CallKeeper calls;
  handle_request(std::move(r), kToken, host, handler, calls,
                 [&replies](std::string reply) { replies.push_back(reply); });
  return replies;
}

// A leading 0 marks a failed reply and a leading 1 a successful one, followed by the message or
// the JSON answer.
constexpr std::string_view kRefused = "0refused: the host bridge serves only the application's own page";

TEST(Bridge, RefusesEveryMessageThatDoesNotComeFromTheAppPageWithItsToken) {
  struct Case {
    const char* what;
    std::string page_uri;
    std::string token;
  };
  // Each case breaks one part of the check: an empty or different token, another scheme, a host
  // that only starts with "app", or no page uri at all.
  const Case cases[] = {
      {"no token", "kovra://app/index.html", ""},
      {"another token", "kovra://app/index.html", "fedcba9876543210fedcba9876543210"},
      {"another origin", "https://example.com/index.html", std::string(kToken)},
      {"a look-alike host", "kovra://app.example.com/index.html", std::string(kToken)},
      {"no page", "", std::string(kToken)},
  };
  for (const auto& c : cases) {
    // Nothing of the host answers such a message: no command, no dialog, no
    // window operation.
    for (const char* op : {"invoke", "pick-folder", "confirm", "window"}) {
      FakeHost host;
      Commands commands;
      auto r = request(op);
      r.command = "quick";
      r.question = "Delete this managed checkout?";
      r.action = "close";
      r.page_uri = c.page_uri;
      r.token = c.token;
      EXPECT_EQ(handle(r, host, commands.handler()), std::vector<std::string>{std::string(kRefused)})
          << c.what << ", " << op;
      EXPECT_TRUE(commands.seen.empty()) << c.what << ", " << op;
      EXPECT_EQ(host.answers.opened, 0) << c.what << ", " << op;
      EXPECT_TRUE(host.ops.empty()) << c.what << ", " << op;
    }
  }
}

TEST(Bridge, CommandCallsPassTheirArgumentsAndCarryTheAnswerBack) {
  struct Case {
    std::string command;
    std::string reply;
  };
  // Names are matched exactly, so a different case or a trailing space makes an unknown command
  // whose name is echoed in the error.
  const Case cases[] = {
      {"quick", "1{\"a\":1}"},
      {"bad", "0select a game first"},
      {"Quick", "0Command Quick not found"},
      {"quick ", "0Command quick  not found"},
      // The page takes a reply that is not UTF-8 for an empty text.
      {"latin1", "0could not save build root: Op\xef\xbf\xbdration non permise"},
      {"caf\xe9", "0Command caf\xef\xbf\xbd not found"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    Commands commands;
    auto r = request("invoke");
    r.command = c.command;
    r.args_json = "{\"x\":[1,2]}";
    EXPECT_EQ(handle(r, host, commands.handler()), std::vector<std::string>{c.reply}) << c.command;
    // The handler sees the command and its unchanged args even when it then reports the command
    // unknown.
    EXPECT_EQ(commands.seen, std::vector<std::string>{c.command + " {\"x\":[1,2]}"});
  }
}

TEST(Bridge, AnAnswerThatComesLaterStillReachesThePageOnce) {
  FakeHost host;
  Commands commands;
  auto r = request("invoke");
  r.command = "later";
  std::vector<std::string> replies;
  CallKeeper calls;
  handle_request(r, kToken, host, commands.handler(), calls,
                 [&replies](std::string reply) { replies.push_back(reply); });
  // The "later" handler kept its channel, so nothing has been sent yet.
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(commands.kept.size(), 1u);
  // Answering the kept channel sends "1" followed by the answer text to the reply function.
  commands.kept[0](std::string("\"done\""));
  EXPECT_EQ(replies, std::vector<std::string>{"1\"done\""});
}

TEST(Bridge, DialogsAndWindowOperationsAnswerThePage) {
  FakeHost host;
  Commands commands;
  host.answers.folder = "/home/jo/builds \"x\"\\y";
  EXPECT_EQ(handle(request("pick-folder"), host, commands.handler()),
            std::vector<std::string>{"1\"/home/jo/builds \\\"x\\\"\\\\y\""});
  host.answers.folder.reset();
  // With no folder chosen the answer is JSON null.
  EXPECT_EQ(handle(request("pick-folder"), host, commands.handler()), std::vector<std::string>{"1null"});

  auto question = request("confirm");
  question.question = "Delete this managed checkout?";
  host.answers.yes = true;
  EXPECT_EQ(handle(question, host, commands.handler()), std::vector<std::string>{"1true"});
  host.answers.yes = false;
  EXPECT_EQ(handle(question, host, commands.handler()), std::vector<std::string>{"1false"});
  // Both confirms opened the dialog and passed it their question.
  EXPECT_EQ(host.answers.asked.size(), 2u);

  for (const char* action : {"minimize", "toggle-maximize", "close", "start-dragging"}) {
    auto op = request("window");
    op.action = action;
    // Each supported window action is answered with null and reaches the host in the order it was
    // sent.
    EXPECT_EQ(handle(op, host, commands.handler()), std::vector<std::string>{"1null"}) << action;
  }
  EXPECT_EQ(host.ops, (std::vector<std::string>{"minimize", "toggle-maximize", "close", "start-dragging"}));
}

TEST(Bridge, AnythingElseIsRefusedAndDoesNothing) {
  struct Case {
    std::string op, action, reply;
  };
  const Case cases[] = {
      {"window", "set-title", "0the host does not offer window set-title"},
      {"window", "", "0the host does not offer window "},
      {"create-window", "", "0the host does not offer create-window"},
      {"", "", "0the host does not offer "},
  };
  for (const auto& c : cases) {
    FakeHost host;
    Commands commands;
    auto r = request(c.op);
    r.action = c.action;
    EXPECT_EQ(handle(r, host, commands.handler()), std::vector<std::string>{c.reply}) << c.op;
    EXPECT_TRUE(host.ops.empty());
    EXPECT_TRUE(commands.seen.empty());
  }
}

TEST(Bridge, TheScriptCarriesTheTokenOfTheRun) {
  // A token is 32 characters and two calls give different tokens.
  std::string token = new_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_token());
  std::string script = bridge_script(token);
  // The script holds the token as a single-quoted literal and keeps no @TOKEN@ placeholder.
  EXPECT_NE(script.find("'" + token + "'"), std::string::npos);
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
}

// One window's page over its life: the calls it makes through one keeper,
// and every reply each of its pages got.
struct Window {
  FakeHost host;
  Commands commands;
  // One keeper across every send lets a call outlive the page that made it and be adopted by the
  // next page.
  CallKeeper calls;
  std::vector<std::string> replies;

  void send(BridgeRequest r) {
    handle_request(std::move(r), kToken, host, commands.handler(), calls,
                   [this](std::string reply) { replies.push_back(reply); });
  }
  void invoke(std::string command, std::string args = "{}") {
    auto r = request("invoke");
    r.command = std::move(command);
    r.args_json = std::move(args);
    send(std::move(r));
  }
  // Clearing replies first makes lost() and adopt() return only the reply to their own message.
  std::vector<std::string> lost() {
    replies.clear();
    send(request("lost-calls"));
    return replies;
  }
  std::vector<std::string> adopt(std::string id) {
    replies.clear();
    auto r = request("adopt");
    r.call = std::move(id);
    send(std::move(r));
    return replies;
  }
};

TEST(CallKeeper, ThePageLoadedAfterOneThatDiedTakesOverItsRunningCall) {
  Window w;
  // The first call through the keeper gets id 1.
  w.invoke("later", "{\"request\":{\"buildId\":\"ab\"}}");
  EXPECT_EQ(w.lost(), std::vector<std::string>{"1[]"}) << "the page's own call is not lost";
  // The page's running call becomes lost once the page goes.
  w.calls.page_gone();
  // Each lost call is listed with its id, command and args; args is a JSON string, so its own
  // quotes are escaped.
  EXPECT_EQ(w.lost(),
            std::vector<std::string>{
                "1[{\"id\":1,\"command\":\"later\",\"args\":\"{\\\"request\\\":{\\\"buildId\\\":\\\"ab\\\"}}\"}]"});
  // Adopting a call that still runs sends nothing now; its answer goes to the adopting page when
  // it comes.
  EXPECT_TRUE(w.adopt("1").empty()) << "it still runs";
  ASSERT_EQ(w.commands.kept.size(), 1u);
  // The error now reaches the adopting page, and the call leaves the lost list.
  w.commands.kept[0](std::unexpected(std::string("fetch cancelled")));
  EXPECT_EQ(w.replies, std::vector<std::string>{"0fetch cancelled"});
  EXPECT_EQ(w.lost(), std::vector<std::string>{"1[]"});
}

TEST(CallKeeper, AnAnswerThatCameWhileNoPageWasThereWaitsForTheNextOne) {
  Window w;
  w.invoke("later");
  w.calls.page_gone();
  // This answer comes while no page is there, so the keeper holds it until a page adopts call 1.
  w.commands.kept[0](std::string("\"Fetched 3 files\""));
  EXPECT_TRUE(w.replies.empty()) << "the page that asked is gone";
  EXPECT_EQ(w.adopt("1"), std::vector<std::string>{"1\"Fetched 3 files\""});
  // The held answer is handed out once, after which call 1 is no longer lost.
  EXPECT_EQ(w.adopt("1"), std::vector<std::string>{"0no lost call 1"}) << "an answer is given once";
}

TEST(CallKeeper, AnAdoptedCallIsLostAgainWithThePageThatAdoptedIt) {
  Window w;
  w.invoke("later");
  w.calls.page_gone();
  EXPECT_TRUE(w.adopt("1").empty());
  // The page that adopted the call goes too, so the call is lost again.
  w.calls.page_gone();
  EXPECT_EQ(w.lost(), std::vector<std::string>{"1[{\"id\":1,\"command\":\"later\",\"args\":\"{}\"}]"});
  w.replies.clear();
  w.commands.kept[0](std::string("1"));
  EXPECT_TRUE(w.replies.empty());
  // The reply is the success mark "1" followed by the answer "1".
  EXPECT_EQ(w.adopt("1"), std::vector<std::string>{"11"});
}

TEST(CallKeeper, AnAnswerNoPageTookIsDroppedWhenTheNextPageGoes) {
  Window w;
  w.invoke("later");
  w.calls.page_gone();
  w.commands.kept[0](std::string("1"));
  w.calls.page_gone();  // a page that never asked: nothing changes
  w.invoke("quick");
  // This page made a call, so its going drops the unclaimed answer of call 1, and lost-calls lists
  // nothing because "quick" had already answered.
  w.calls.page_gone();
  EXPECT_EQ(w.lost(), std::vector<std::string>{"1[]"});
}

TEST(CallKeeper, OnlyALostCallCanBeAdopted) {
  Window w;
  w.invoke("later");
  // Call 1 still belongs to the live page, "2" was never made, and empty, non-numeric, negative or
  // padded text matches no call; each gets the same error with the id echoed as sent.
  for (const char* id : {"1", "2", "", "x", "-1", "1 "}) {
    EXPECT_EQ(w.adopt(id), std::vector<std::string>{std::string("0no lost call ") + id}) << id;
  }
}

}  // namespace
}  // namespace kovra_desktop::shell
