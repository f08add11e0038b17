// The command line, the accounts file, the HTTP text rules and the fault
// budgets, tested without a running server.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults.hpp"
#include "http_text.hpp"
#include "options.hpp"
#include "support/temp_dir.hpp"

namespace kovra::devserver {
namespace {

// The views point into args, which lives until parse_options returns.
Result<Options> parse(std::vector<std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return parse_options(views);
}

// Flags are given both as "--flag value" and "--flag=value". The two --fault-chunk-status-of
// entries both end up in one map.
TEST(ParseOptions, ReadsEveryFlagInBothSpellings) {
  auto options = parse({"--data",
                        "/tmp/x",
                        "--port=0",
                        "--host",
                        "127.0.0.2",
                        "--token",
                        "alice=a=b",
                        "--p4-ticket=alice=T",
                        "--game",
                        "G",
                        "--demo",
                        "--threads",
                        "20",
                        "--fault-reset-chunks",
                        "2",
                        "--fault-chunk-status",
                        "503:4",
                        "--fault-corrupt-chunks",
                        "--fault-delay-ms=15",
                        "--log",
                        "--fault-chunk-status-of",
                        std::string(32, 'a') + "=404",
                        "--fault-chunk-status-of=" + std::string(32, 'B') + "=500"});
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->data, "/tmp/x");
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->host, "127.0.0.2");
  EXPECT_EQ(options->accounts.user_of("a=b"), "alice");  // split at the first '='
  // A ticket login answers with that user's token, here the one containing '='.
  ASSERT_TRUE(options->accounts.p4_login("alice", "T"));
  EXPECT_EQ(options->accounts.p4_login("alice", "T")->token, "a=b");
  EXPECT_EQ(options->games, std::vector<std::string>{"G"});
  EXPECT_TRUE(options->demo);
  EXPECT_EQ(options->threads, 20u);
  EXPECT_EQ(options->faults.reset_chunks, 2u);
  EXPECT_EQ(options->faults.chunk_status, 503);
  EXPECT_EQ(options->faults.chunk_status_count, 4u);
  EXPECT_TRUE(options->faults.corrupt_chunks);
  EXPECT_EQ(options->faults.delay_ms, 15u);
  // The second hash was given in upper case but is expected under the lower-case key, so hash
  // parsing ignores hex case.
  EXPECT_EQ(options->faults.status_of_chunk,
            (std::map<ChunkHash, int>{{*ChunkHash::from_str(std::string(32, 'a')), 404},
                                      {*ChunkHash::from_str(std::string(32, 'b')), 500}}));
  EXPECT_TRUE(options->log);
}

// Only --data and a token are given. The host defaults to loopback and the thread count to at
// least 16, the same floor the refusal cases enforce.
TEST(ParseOptions, DefaultsListenOnLoopback) {
  auto options = parse({"--data", "d", "--token", "u=t"});
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->host, "127.0.0.1");
  EXPECT_GE(options->threads, 16u);
  EXPECT_FALSE(options->faults.chunk_status_count);
}

// Without ":N" the count stays empty. The Faults test below shows an empty count faulting every
// request.
TEST(ParseOptions, StatusFaultWithoutCountAppliesToAll) {
  auto options = parse({"--data", "d", "--token", "u=t", "--fault-chunk-status", "500"});
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->faults.chunk_status, 500);
  EXPECT_FALSE(options->faults.chunk_status_count);
}

// --help passes on its own, even though --data and a token are otherwise required.
TEST(ParseOptions, HelpNeedsNothingElse) {
  auto options = parse({"--help"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->help);
}

TEST(ParseOptions, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // ok is the smallest valid command line. Each case built with with() therefore fails only
  // because of its extra arguments.
  const std::vector<std::string> ok{"--data", "d", "--token", "u=t"};
  auto with = [&](std::vector<std::string> extra) {
    auto args = ok;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Messages are matched whole. They show the ranges kept: ports up to 65535, threads from 16 to
  // 4096, and fault codes from 200 to 599. They also show that "v=t" reuses the token t already
  // given to u, and that a ticket needs its user to have a token.
  const std::vector<Case> cases{
      {{"--token", "u=t"}, "--data DIR is required"},
      {{"--data", "d"}, "no tokens given: use --token USER=TOKEN or --accounts FILE"},
      {with({"--bogus"}), "unknown option --bogus"},
      {with({"--port"}), "--port expects a value"},
      {with({"--port", "65536"}), "--port expects a number up to 65535, got 65536"},
      {with({"--port", "-1"}), "--port expects a number up to 65535, got -1"},
      {with({"--demo=yes"}), "--demo takes no value"},
      {with({"--token", "novalue"}), "--token expects USER=VALUE, got novalue"},
      {with({"--token", "u="}), "empty token for user u"},
      {with({"--token", "=t2"}), "empty user name"},
      {with({"--token", "v=t"}), "token of user u is also given for user v"},
      {with({"--p4-ticket", "carol=x"}), "Perforce user carol has no token"},
      {with({"--fault-chunk-status", "99"}), "--fault-chunk-status expects CODE[:N] with CODE 200 to 599, got 99"},
      {with({"--fault-chunk-status", "503:x"}),
       "--fault-chunk-status expects a number up to 18446744073709551615, got x"},
      {with({"--fault-chunk-status-of", "abc=500"}),
       "--fault-chunk-status-of expects HASH=CODE with CODE 200 to 599, got abc=500"},
      {with({"--fault-chunk-status-of", std::string(32, '0') + "=600"}),
       "--fault-chunk-status-of expects HASH=CODE with CODE 200 to 599, got " + std::string(32, '0') + "=600"},
      {with({"--fault-chunk-status-of", std::string(32, '0')}),
       "--fault-chunk-status-of expects HASH=CODE with CODE 200 to 599, got " + std::string(32, '0')},
      {with({"--fault-reset-chunks", "many"}),
       "--fault-reset-chunks expects a number up to 18446744073709551615, got many"},
      {with({"--threads", "8"}), "--threads expects 16 to 4096, got 8"},
      {with({"--accounts", "/nonexistent/accounts.json"}),
       "accounts file: No such file or directory: /nonexistent/accounts.json"},
  };
  // Every case must fail, and its message must equal the expected text exactly.
  for (const auto& c : cases) {
    auto options = parse(c.args);
    ASSERT_FALSE(options) << c.message;
    EXPECT_EQ(options.error().message, c.message);
  }
}

// Unknown keys such as "extra" are ignored, and a null p4_ticket gives bob no ticket. So even an
// empty ticket does not log him in.
TEST(AccountsFile, AddsUsersTokensAndTickets) {
  kovra::testing::TempDir dir;
  kovra::testing::write_file(dir / "accounts.json", R"({"users": [
    {"name": "alice", "token": "ta", "p4_ticket": "pa"},
    {"name": "bob", "token": "tb", "p4_ticket": null, "extra": {"ignored": true}}
  ]})");
  // The accounts file alone satisfies the need for tokens, without --token.
  auto options = parse({"--data", "d", "--accounts", (dir / "accounts.json").string()});
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->accounts.user_of("ta"), "alice");
  EXPECT_EQ(options->accounts.user_of("tb"), "bob");
  ASSERT_TRUE(options->accounts.p4_login("alice", "pa"));
  EXPECT_FALSE(options->accounts.p4_login("bob", ""));
}

// Each error starts with "accounts file <path>: " followed by the parser's detail. Only a part of
// that detail is checked.
TEST(AccountsFile, RefusesMalformedFilesNamingThem) {
  struct Case {
    std::string content;
    std::string message_part;
  };
  const std::vector<Case> cases{
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"users": [{"name": "a"}]})", "missing field `token`"},
      {R"({"users": [{"name": "a", "token": ""}]})", "empty token for user a"},
      {R"({"users": {}})", "invalid type"},
      {R"({"people": []})", "missing field `users`"},
  };
  kovra::testing::TempDir dir;
  // The same file is overwritten for each case and read into a fresh Accounts, so earlier cases
  // leave nothing behind.
  for (const auto& c : cases) {
    kovra::testing::write_file(dir / "a.json", c.content);
    Accounts accounts;
    auto read = read_accounts_file(dir / "a.json", accounts);
    ASSERT_FALSE(read) << c.content;
    EXPECT_TRUE(read.error().message.starts_with("accounts file " + (dir / "a.json").string() + ": "))
        << read.error().message;
    EXPECT_NE(read.error().message.find(c.message_part), std::string::npos) << read.error().message;
  }
}

// alice has two tokens. A ticket login answers with the one added first, and both still map back
// to alice. Users, tickets and tokens are matched case-sensitively, and an empty token names
// nobody.
TEST(Accounts, LoginNeedsTheExactPairAndAnswersTheFirstToken) {
  Accounts accounts;
  ASSERT_TRUE(accounts.add_token("alice", "first"));
  ASSERT_TRUE(accounts.add_token("alice", "second"));
  ASSERT_TRUE(accounts.add_token("bob", "bobs"));
  ASSERT_TRUE(accounts.add_p4_ticket("alice", "ticket"));
  ASSERT_TRUE(accounts.check());
  auto grant = accounts.p4_login("alice", "ticket");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->user, "alice");
  EXPECT_EQ(grant->token, "first");
  EXPECT_FALSE(accounts.p4_login("alice", "Ticket"));
  EXPECT_FALSE(accounts.p4_login("bob", "ticket"));
  EXPECT_FALSE(accounts.p4_login("Alice", "ticket"));
  EXPECT_EQ(accounts.user_of("second"), "alice");
  EXPECT_FALSE(accounts.user_of("Second"));
  EXPECT_FALSE(accounts.user_of(""));
}

// Each %XX triplet becomes one byte, with hex digits in either case: "%c3%A9" gives two bytes. A
// '%' without two hex digits after it, even at the end after valid text, fails with the "invalid
// percent-encoding: " prefix.
TEST(PercentDecode, DecodesTripletsAndRefusesBrokenOnes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases{
      {"plain-name_1.0", "plain-name_1.0"},
      {"a%2Fb%3Fc%23d%25e%20f", "a/b?c#d%e f"},
      {"%c3%A9", "\xc3\xa9"},
      {"a+b", "a+b"},  // in a path '+' is itself
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"ok%2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = percent_decode(c.in);
    if (c.out) {
      ASSERT_TRUE(decoded) << c.in;
      EXPECT_EQ(*decoded, *c.out);
    } else {
      ASSERT_FALSE(decoded) << c.in;
      EXPECT_TRUE(decoded.error().message.starts_with("invalid percent-encoding: ")) << decoded.error().message;
    }
  }
}

// Only plain digits are accepted, and leading zeros are allowed ("007" gives 7).
// 18446744073709551615 is the largest value; one more overflows and fails. Signs, dots and spaces
// fail, with the quoted input after "invalid <name>: ".
TEST(ParseCount, TakesPlainDecimalsOnly) {
  struct Case {
    std::string in;
    std::optional<std::uint64_t> out;
  };
  const std::vector<Case> cases{
      {"0", 0},
      {"250", 250},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto count = parse_count("limit", c.in);
    if (c.out) {
      ASSERT_TRUE(count) << c.in;
      EXPECT_EQ(*count, *c.out);
    } else {
      ASSERT_FALSE(count) << c.in;
      EXPECT_EQ(count.error().message, "invalid limit: \"" + c.in + "\"");
    }
  }
}

// The scheme is matched in any case, and one space after it is dropped: "BEARER  abc" gives "
// abc". "Bearer" with nothing after it gives an empty token. "Bearerabc" and other schemes give
// none.
TEST(BearerToken, TakesTheTokenAsItStands) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases{
      {"Bearer abc", "abc"}, {"bearer abc", "abc"},       {"BEARER  abc", " abc"},     {"Bearer ", ""},
      {"Bearer", ""},        {"Basic abc", std::nullopt}, {"Bearerabc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto token = bearer_token(c.header);
    // The returned view is copied into a string so it can be compared with the expected optional.
    EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, c.token) << c.header;
  }
}

// Resets are spent first, then the status count, then requests get none. For example,
// plan(1,503,2) gives reset, status, status, none. A count of 0 gives none at once, an empty count
// with status 500 faults every time, and status 0 adds no status faults.
TEST(Faults, SpendBudgetsInOrder) {
  auto plan = [](std::uint64_t resets, int status, std::optional<std::uint64_t> count) {
    FaultPlan p;
    p.reset_chunks = resets;
    p.chunk_status = status;
    p.chunk_status_count = count;
    return p;
  };
  struct Case {
    FaultPlan plan;
    std::vector<ChunkFault> expected;
  };
  using enum ChunkFault;
  const std::vector<Case> cases{
      {plan(0, 0, std::nullopt), {none, none}},         {plan(2, 0, std::nullopt), {reset, reset, none, none}},
      {plan(0, 503, 1), {status, none, none}},          {plan(0, 500, std::nullopt), {status, status, status}},
      {plan(1, 503, 2), {reset, status, status, none}}, {plan(0, 503, 0), {none}},
  };
  for (const auto& c : cases) {
    Faults faults(c.plan);
    std::vector<ChunkFault> got;
    // Every request uses the same default hash, and no plan here names a chunk.
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(faults.next_chunk_request(ChunkHash{}));
    EXPECT_EQ(got, c.expected);
  }
}

// The named chunk gets 404 on every request without spending the budget, so other still receives
// the single 503. After that budget is gone, status_for(other) still reports 503 even though
// next_chunk_request answers none.
TEST(Faults, ANamedChunkAlwaysGetsItsStatusAndSpendsNoBudget) {
  const ChunkHash named = ChunkHash::of(as_bytes("named"));
  const ChunkHash other = ChunkHash::of(as_bytes("other"));
  FaultPlan plan;
  plan.chunk_status = 503;
  plan.chunk_status_count = 1;
  plan.status_of_chunk[named] = 404;
  Faults faults(plan);
  using enum ChunkFault;
  // hash refers to named and other, which outlive the array.
  const struct {
    const ChunkHash& hash;
    ChunkFault fault;
    int status;
  } requests[] = {
      {named, status, 404}, {named, status, 404}, {other, status, 503}, {other, none, 503}, {named, status, 404}};
  for (const auto& r : requests) {
    EXPECT_EQ(faults.next_chunk_request(r.hash), r.fault);
    EXPECT_EQ(faults.status_for(r.hash), r.status);
  }
}

}  // namespace
}  // namespace kovra::devserver
