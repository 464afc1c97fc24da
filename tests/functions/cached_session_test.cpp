#include "functions/remote/cached_session.hpp"
#include "functions/remote/writes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel_functions::remote {
namespace {

// A session whose exchanges the test scripts: each work call takes the next step of the script.
struct FakeSession {
  int id = 0;
  bool alive = true;
  bool silent = false;  // the probe waits out the limit
  bool broken = false;
  bool stall = false;
  std::uint64_t answered = 0;
  std::vector<std::string>* discarded = nullptr;
  int* probes = nullptr;

  std::optional<std::string> probe() {
    if (probes) ++*probes;
    if (silent) {
      broken = stall = true;
      return std::string("timed out");
    }
    if (!alive) return std::string("gone");
    return std::nullopt;
  }
  bool connection_failed() const { return broken; }
  bool stalled() const { return stall; }
  std::uint64_t replies() const { return answered; }
  int socket() const { return -1; }
  CleanSteps cleaning() {
    CleanSteps steps;
    steps.remove = [list = discarded](const std::string& path) {
      if (list) list->push_back(path);
      return true;
    };
    steps.put_back = [](const std::string&, const std::string&) { return PutBack::failed; };
    steps.connection_failed = [this] { return broken; };
    return steps;
  }
};

// What one run of the work does on the session it is given.
enum class Step {
  Ok,              // the server answers and the work succeeds
  Refused,         // the server answers with a refusal
  CutBeforeReply,  // the connection fails before the server answered anything of the work
  CutAfterReply,   // the server answered part of the work, then the connection failed
  Stalls,          // the server went silent before answering anything of the work
  Throws,          // the work leaves by an exception
};

TextResult<std::string> apply(Step step, FakeSession& s) {
  switch (step) {
    case Step::Ok: ++s.answered; return std::string("done");
    case Step::Refused: ++s.answered; return common::err(std::string("refused"));
    case Step::CutBeforeReply: s.broken = true; return common::err(std::string("cut"));
    case Step::CutAfterReply:
      ++s.answered;
      s.broken = true;
      return common::err(std::string("cut"));
    case Step::Stalls: s.broken = s.stall = true; return common::err(std::string("timed out"));
    case Step::Throws: throw std::runtime_error("failed step");
  }
  return common::err(std::string("unreachable"));
}

TEST(CachedSession, RunsTheWorkAgainOnlyWhenTheConnectionFailedBeforeAnyReply) {
  struct Case {
    const char* what;
    std::vector<Step> script;  // one step per run of the work
    bool ok;
    std::vector<int> sessions;  // 1: the session found in the slot; 2, 3: new ones
    bool kept;                  // a session stays in the slot
  };
  const std::vector<Case> cases = {
      {"success", {Step::Ok}, true, {1}, true},
      {"a refusal is the answer", {Step::Refused}, false, {1}, false},
      {"a cut after a reply is not tried again", {Step::CutAfterReply}, false, {1}, false},
      {"a cut before any reply runs on a new connection", {Step::CutBeforeReply, Step::Ok}, true, {1, 2}, true},
      {"the second run's failure is the answer", {Step::CutBeforeReply, Step::CutBeforeReply}, false, {1, 2}, false},
      {"the second run may be refused", {Step::CutBeforeReply, Step::Refused}, false, {1, 2}, false},
      {"a silent server is not waited for twice", {Step::Stalls}, false, {1}, false},
  };
  for (const auto& c : cases) {
    auto slot = std::make_shared<SessionSlot<FakeSession>>();
    slot->session.emplace(FakeSession{1});
    int next_id = 2;
    int connects = 0;
    Connector<FakeSession> connect = [&]() -> TextResult<FakeSession> {
      ++connects;
      return FakeSession{next_id++};
    };
    std::size_t at = 0;
    std::vector<int> ran;
    auto r = with_cached_session<std::string>(slot, connect, [&](FakeSession& s) {
      ran.push_back(s.id);
      return apply(c.script.at(at++), s);
    });
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
    EXPECT_EQ(ran, c.sessions) << c.what;
    EXPECT_EQ(connects, static_cast<int>(c.sessions.size()) - 1) << c.what;
    EXPECT_EQ(slot->session.has_value(), c.kept) << c.what;
  }
}

TEST(CachedSession, ProbesConnectsAndRecoversFromAPoisonedSlot) {
  auto slot = std::make_shared<SessionSlot<FakeSession>>();
  int next_id = 1;
  bool refuse = false;
  Connector<FakeSession> connect = [&]() -> TextResult<FakeSession> {
    if (refuse) return common::err(std::string("no way in"));
    return FakeSession{next_id++};
  };
  auto ran_on = [&](Step step) -> TextResult<int> {
    int id = 0;
    auto r = with_cached_session<std::string>(slot, connect, [&](FakeSession& s) {
      id = s.id;
      return apply(step, s);
    });
    if (!r) return common::err(r.error());
    return id;
  };
  EXPECT_EQ(ran_on(Step::Ok).value(), 1) << "an empty slot connects";
  EXPECT_EQ(ran_on(Step::Ok).value(), 1) << "a live session is used again";
  slot->session->alive = false;
  slot->answered_at -= 2 * kProbeAfter;  // quiet long enough to be probed
  EXPECT_EQ(ran_on(Step::Ok).value(), 2) << "a session that fails the probe is replaced";

  // A holder that leaves by an exception poisons the slot; the next one drops the session it may have
  // left half-way and connects anew.
  EXPECT_THROW((void)ran_on(Step::Throws), std::runtime_error);
  EXPECT_TRUE(slot->poisoned);
  EXPECT_EQ(ran_on(Step::Ok).value(), 3);
  EXPECT_FALSE(slot->poisoned);

  // A connect failure is the answer at once and leaves the slot empty.
  slot->session.reset();
  refuse = true;
  auto r = ran_on(Step::Ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no way in");
  EXPECT_FALSE(slot->session);
}

TEST(CachedSession, ASilentProbeFailsAtOnceAndLeftoversGoOnTheNextSessionThatAnswers) {
  auto slot = std::make_shared<SessionSlot<FakeSession>>();
  std::vector<std::string> discarded;
  int connects = 0;
  Connector<FakeSession> connect = [&]() -> TextResult<FakeSession> {
    ++connects;
    FakeSession s{10 + connects};
    s.discarded = &discarded;
    return s;
  };
  slot->session.emplace(FakeSession{1});
  slot->session->silent = true;
  slot->leftovers->add({Leftover{0, {platform::journal::Kind::temporary, {}, "/d/.a.txt.abc123", {}}}});
  int ran = 0;
  auto work = [&](FakeSession& s) -> TextResult<std::string> {
    ++ran;
    return apply(Step::Ok, s);
  };
  auto r = with_cached_session<std::string>(slot, connect, work);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out") << "the probe's own failure, not a second wait on a new connection";
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(slot->session) << "the silent session is dropped";
  EXPECT_FALSE(slot->leftovers->empty()) << "kept until a session answers";

  r = with_cached_session<std::string>(slot, connect, work);
  ASSERT_TRUE(r);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(discarded, std::vector<std::string>{"/d/.a.txt.abc123"});
  EXPECT_TRUE(slot->leftovers->empty());
}

TEST(CachedSession, ASessionThatJustAnsweredIsUsedWithoutAProbe) {
  auto slot = std::make_shared<SessionSlot<FakeSession>>();
  int probes = 0;
  int next_id = 1;
  Connector<FakeSession> connect = [&]() -> TextResult<FakeSession> {
    FakeSession s{next_id++};
    s.probes = &probes;
    return s;
  };
  // The session each run used, or the failure.
  auto run = [&](std::vector<Step> script) -> TextResult<std::vector<int>> {
    std::vector<int> ran;
    std::size_t at = 0;
    auto r = with_cached_session<std::string>(slot, connect, [&](FakeSession& s) {
      ran.push_back(s.id);
      return apply(script.at(at++), s);
    });
    if (!r) return common::err(r.error());
    return ran;
  };
  ASSERT_TRUE(run({Step::Ok}));
  ASSERT_TRUE(run({Step::Ok}));
  EXPECT_EQ(probes, 0) << "a new session and one that answered just now";

  slot->answered_at -= 2 * kProbeAfter;
  ASSERT_TRUE(run({Step::Ok}));
  EXPECT_EQ(probes, 1) << "a quiet one is probed";

  // A session that died since it answered: work the server never saw runs again on a new connection...
  slot->session->alive = false;
  EXPECT_EQ(run({Step::CutBeforeReply, Step::Ok}).value(), (std::vector<int>{1, 2}));
  EXPECT_EQ(probes, 1);
  // ...and work it answered fails once, with nothing tried again.
  auto cut = run({Step::CutAfterReply, Step::Ok});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "cut");
  EXPECT_FALSE(slot->session);

  // Work that succeeded on a connection that failed at its end leaves no session to the next, unprobed one.
  ASSERT_TRUE(run({Step::Ok}));
  slot->session->broken = true;
  EXPECT_EQ(run({Step::Ok}).value(), (std::vector<int>{3}));
  EXPECT_FALSE(slot->session);
  EXPECT_EQ(run({Step::Ok}).value(), (std::vector<int>{4}));
}

}  // namespace
}  // namespace zandrel_functions::remote
