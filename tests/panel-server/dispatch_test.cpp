/*
 * Tests backend::dispatch_core, which routes each ApiCmd to a PanelBackend and answers the
 * requester on the command's reply channel. Each test drives its own io_context by hand. It spawns
 * a watcher per reply receiver and a coroutine per dispatch, then settles the loop and inspects
 * what happened. FakeBackend records each call with its arguments and can fail, hold or throw for
 * a named operation. The tests pin which kinds pass failures through, when replies go out relative
 * to the operation, which kinds are handed back unhandled, and the bounded command queue.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fake_backend.hpp"
#include "panel-server/backend.hpp"

namespace panel_server {
namespace {

using testing::FakeBackend;
using Call = FakeBackend::Call;
namespace asio = boost::asio;

// A local io_context driven by hand, so a test can look between steps.
struct Loop {
  asio::io_context ctx;
  // restart is needed because poll leaves the context stopped once it runs out of work. Looping
  // until poll runs no handler also finishes work that handlers post, but it does not wait for
  // operations the fake holds.
  void settle() {
    ctx.restart();
    while (ctx.poll() > 0) {
    }
  }
};

template <class T>
struct Watch {
  bool done = false;
  std::optional<TextResult<T>> value;  // none: the channel closed unanswered
};

template <class T>
common::Task<void> watch_reply(ReplyReceiver<T> rx, std::shared_ptr<Watch<T>> w) {
  w->value = co_await rx.recv();
  w->done = true;
}

template <class T>
std::shared_ptr<Watch<T>> watch(Loop& loop, ReplyReceiver<T> rx) {
  auto w = std::make_shared<Watch<T>>();
  auto t = watch_reply<T>(std::move(rx), w);
  asio::co_spawn(loop.ctx, std::move(t), asio::detached);
  return w;
}

// handed_back holds the command dispatch_core returned because it did not handle it. threw is set
// by the completion handler when the coroutine ended with an exception.
struct Dispatched {
  bool done = false;
  bool threw = false;
  std::optional<ApiCmd> handed_back;
};

common::Task<void> run_dispatch(backend::PanelBackend& b, ApiCmd cmd, std::shared_ptr<Dispatched> d) {
  d->handed_back = co_await backend::dispatch_core(b, std::move(cmd));
  d->done = true;
}

std::shared_ptr<Dispatched> dispatch(Loop& loop, backend::PanelBackend& b, ApiCmd cmd) {
  auto d = std::make_shared<Dispatched>();
  auto t = run_dispatch(b, std::move(cmd), d);
  asio::co_spawn(loop.ctx, std::move(t), [d](std::exception_ptr e) { d->threw = e != nullptr; });
  return d;
}

// Builds a fixed FTP connection that differs only by name.
ApiConnection conn(std::string name) {
  ApiConnection c;
  c.name = std::move(name);
  c.protocol = "FTP";
  c.host = "h";
  c.port = 21;
  c.user = "u";
  return c;
}

// PassThrough and Immediate send the backend's failure to the requester. Navigation and
// AnswerFirst answer success even when the backend fails. AnswerFirst answers before the operation
// ends, while Navigation waits for it, as AnswerTimingAgainstSlowOperations shows.
enum class Rule { PassThrough, Navigation, AnswerFirst, Immediate };

// op is the key for FakeBackend's failures and the name it logs, and args are the strings it logs
// for that call.
struct Row {
  const char* op;
  Rule rule;
  std::function<ApiCmd(Reply<void>)> make;
  std::vector<std::string> args;
};

std::vector<Row> void_rows() {
  const auto L = PanelSide::Left;
  const auto R = PanelSide::Right;
  // Args show the logging format: the upload bytes keep their NUL, and move_entries with an empty
  // list logs only the two sides.
  return {
      {"go_to_level",
       Rule::Navigation,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::GoToLevel{L, 1000, std::move(r)});
       },
       {"left", "1000"}},
      {"enter",
       Rule::Navigation,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::Enter{R, "docs", std::move(r)});
       },
       {"right", "docs"}},
      {"go_up",
       Rule::Navigation,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::GoUp{L, std::move(r)});
       },
       {"left"}},
      {"go_back",
       Rule::Navigation,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::GoBack{L, std::move(r)});
       },
       {"left"}},
      {"go_forward",
       Rule::Navigation,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::GoForward{R, std::move(r)});
       },
       {"right"}},
      {"add_tab",
       Rule::PassThrough,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::AddTab{L, std::move(r)});
       },
       {"left"}},
      {"close_tab",
       Rule::PassThrough,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::CloseTab{L, 7, std::move(r)});
       },
       {"left", "7"}},
      {"switch_tab",
       Rule::PassThrough,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::SwitchTab{R, 4294967295u, std::move(r)});
       },
       {"right", "4294967295"}},
      {"activate_source",
       Rule::PassThrough,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::ActivateSource{L, "net:x", std::move(r)});
       },
       {"left", "net:x"}},
      {"connect_to",
       Rule::PassThrough,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::ConnectTo{R, conn("srv"), std::move(r)});
       },
       {"right", "srv"}},
      {"go_home",
       Rule::PassThrough,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::GoHome{L, std::move(r)});
       },
       {"left"}},
      {"upload_file",
       Rule::PassThrough,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::UploadFile{R, "/b", std::string("\0\xff", 2), std::move(r)});
       },
       {"right", "/b", std::string("\0\xff", 2)}},
      {"delete",
       Rule::AnswerFirst,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::Delete{L, {"/x", "/y"}, std::move(r)});
       },
       {"left", "/x", "/y"}},
      {"mkdir",
       Rule::AnswerFirst,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::Mkdir{R, "new", std::move(r)});
       },
       {"right", "new"}},
      {"rename",
       Rule::AnswerFirst,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::Rename{L, "/a/b", "c", std::move(r)});
       },
       {"left", "/a/b", "c"}},
      {"copy",
       Rule::AnswerFirst,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::Copy{L, R, {"/f"}, std::move(r)});
       },
       {"left", "right", "/f"}},
      {"move_entries",
       Rule::AnswerFirst,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::MoveEntries{R, L, {}, std::move(r)});
       },
       {"right", "left"}},
      {"save_connection",
       Rule::Immediate,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::SaveConnection{conn("s"), std::move(r)});
       },
       {"s"}},
      {"delete_connection",
       Rule::Immediate,
       [=](Reply<void> r) {
         return ApiCmd(ApiCmd::DeleteConnection{"gone", std::move(r)});
       },
       {"gone"}},
  };
}

TEST(Dispatch, ReplyRulesPerKind) {
  for (const auto& row : void_rows()) {
    // Each kind runs once succeeding and once failing, with a fresh loop and backend each time, so
    // the calls hold exactly one entry.
    for (bool fails : {false, true}) {
      Loop loop;
      FakeBackend b;
      if (fails) b.failures[row.op] = "boom";
      auto [tx, rx] = reply_channel<void>();
      auto w = watch(loop, std::move(rx));
      auto d = dispatch(loop, b, row.make(std::move(tx)));
      loop.settle();
      SCOPED_TRACE(std::string(row.op) + (fails ? " failing" : ""));
      ASSERT_TRUE(d->done);
      EXPECT_FALSE(d->handed_back.has_value());
      EXPECT_EQ(b.calls, (std::vector<Call>{{row.op, row.args}}));
      ASSERT_TRUE(w->done && w->value.has_value());
      // A backend failure reaches the requester only for the PassThrough and Immediate kinds.
      const bool passes_failure = row.rule == Rule::PassThrough || row.rule == Rule::Immediate;
      if (fails && passes_failure) {
        ASSERT_FALSE(w->value->has_value());
        EXPECT_EQ(w->value->error(), "boom");
      } else {
        EXPECT_TRUE(w->value->has_value());
      }
    }
  }
}

TEST(Dispatch, ValueKindsAndKindsAnsweredWithoutBackend) {
  Loop loop;
  FakeBackend b;
  // The fake returns these values; state[1] is the right panel, matching side_index(Right) == 1.
  b.drives = {{"Root", "root", "/", "home.svg", "root", "", false, true}};
  b.state[1].path = "/right";
  b.connections = {conn("a")};
  b.file_content = {"/f", "hi", false};
  b.file_bytes = std::string("\0bin", 4);

  auto [d_tx, d_rx] = reply_channel<std::vector<ApiDrive>>();
  auto [s_tx, s_rx] = reply_channel<ApiPanelState>();
  auto [c_tx, c_rx] = reply_channel<std::vector<ApiConnection>>();
  auto [r_tx, r_rx] = reply_channel<ApiFileContent>();
  auto [f_tx, f_rx] = reply_channel<StreamData>();
  auto [g_tx, g_rx] = reply_channel<bool>();
  auto [set_tx, set_rx] = reply_channel<void>();
  auto [t_tx, t_rx] = reply_channel<void>();
  auto drives = watch(loop, std::move(d_rx));
  auto state = watch(loop, std::move(s_rx));
  auto conns = watch(loop, std::move(c_rx));
  auto read = watch(loop, std::move(r_rx));
  auto stream = watch(loop, std::move(f_rx));
  auto only = watch(loop, std::move(g_rx));
  auto set_only = watch(loop, std::move(set_rx));
  auto toggle = watch(loop, std::move(t_rx));
  // Everything is dispatched before one settle, and only the final answers are compared, not their
  // order.
  dispatch(loop, b, ApiCmd::GetDrives{std::move(d_tx)});
  dispatch(loop, b, ApiCmd::ReadState{PanelSide::Right, std::move(s_tx)});
  dispatch(loop, b, ApiCmd::GetConnections{std::move(c_tx)});
  dispatch(loop, b, ApiCmd::ReadFile{PanelSide::Left, "/f", std::move(r_tx)});
  dispatch(loop, b, ApiCmd::StreamFile{PanelSide::Left, "/f", std::nullopt, std::move(f_tx)});
  dispatch(loop, b, ApiCmd::SetFavoritesOnly{true, std::move(set_tx)});
  dispatch(loop, b, ApiCmd::GetFavoritesOnly{std::move(g_tx)});
  dispatch(loop, b, ApiCmd::ToggleFavorite{"/p", std::move(t_tx)});
  loop.settle();

  EXPECT_EQ(drives->value->value(), b.drives);
  EXPECT_EQ(state->value->value().path, "/right");
  EXPECT_EQ(conns->value->value(), b.connections);
  EXPECT_EQ(read->value->value(), b.file_content);
  EXPECT_EQ(stream->value->value().bytes, b.file_bytes);
  // The favourites-only setting is not kept: false after any set.
  EXPECT_FALSE(only->value->value());
  EXPECT_TRUE(set_only->value->has_value());
  EXPECT_TRUE(toggle->value->has_value());
  EXPECT_TRUE(b.called("toggle_favorite"));
}

// A save answers what it did: the stamp it left, a refusal of a file that changed, or its failure.
TEST(Dispatch, WriteFilePassesItsOutcomeThrough) {
  // The three cases are: a stamp given and a new stamp saved; no stamp with the outcome marking
  // the file as changed; and a backend failure, which reaches the requester.
  for (const auto& [stamp, outcome, fails] :
       {std::tuple{std::optional<std::string>("1-2-3-4-5"), ApiSaved{"6-7", false}, false},
        std::tuple{std::optional<std::string>(), ApiSaved{"", true}, false},
        std::tuple{std::optional<std::string>("x"), ApiSaved{}, true}}) {
    Loop loop;
    FakeBackend b;
    b.saved = outcome;
    if (fails) b.failures["write_file"] = "boom";
    auto [tx, rx] = reply_channel<ApiSaved>();
    auto w = watch(loop, std::move(rx));
    dispatch(loop, b, ApiCmd::WriteFile{PanelSide::Left, "/a", "text", std::move(tx), stamp});
    loop.settle();
    // The fake logs the stamp as a fourth argument, or "(none)" when it is absent.
    EXPECT_EQ(b.calls, (std::vector<Call>{{"write_file", {"left", "/a", "text", stamp.value_or("(none)")}}}));
    ASSERT_TRUE(w->done && w->value.has_value());
    if (fails) {
      EXPECT_EQ(w->value->error(), "boom");
    } else {
      EXPECT_EQ(w->value->value(), outcome);
    }
  }
}

// A new folder goes where its dialog said or nowhere: the panel's levels are compared as the command starts.
TEST(Dispatch, MkdirOnlyInTheFolderThePageShowed) {
  using Levels = std::optional<std::vector<std::string>>;
  // Without levels the folder is always made, and so is it when the level names equal the panel's.
  // A shorter or longer list is refused with the message below, and mkdir is never called.
  const std::pair<Levels, bool> cases[] = {{std::nullopt, true},
                                           {Levels{{"C:", "work"}}, true},
                                           {Levels{{"C:"}}, false},
                                           {Levels{{"C:", "work", "inner"}}, false}};
  for (const auto& [levels, made] : cases) {
    Loop loop;
    FakeBackend b;
    // The left panel shows C: then work; the only level list that matches is {"C:", "work"}.
    b.state[0].levels = {ApiLevel{"C:", false}, ApiLevel{"work", false}};
    auto [tx, rx] = reply_channel<void>();
    auto w = watch(loop, std::move(rx));
    dispatch(loop, b, ApiCmd::Mkdir{PanelSide::Left, "n", std::move(tx), levels});
    loop.settle();
    SCOPED_TRACE(levels ? std::to_string(levels->size()) + " levels" : "no levels");
    EXPECT_EQ(b.called("mkdir"), made);
    ASSERT_TRUE(w->done && w->value.has_value());
    if (made) {
      EXPECT_TRUE(w->value->has_value());
    } else {
      EXPECT_EQ(w->value->error(),
                "The left panel shows another folder now; nothing was created. Look at it and try again.");
    }
  }
}

TEST(Dispatch, ReadFileFailurePassesThrough) {
  Loop loop;
  FakeBackend b;
  b.failures["stream_file"] = "file too large to stream (100 MB max)";
  auto [tx, rx] = reply_channel<StreamData>();
  auto w = watch(loop, std::move(rx));
  dispatch(loop, b, ApiCmd::StreamFile{PanelSide::Left, "/big", std::nullopt, std::move(tx)});
  loop.settle();
  // The backend's failure text reaches the requester word for word.
  EXPECT_EQ(w->value->error(), "file too large to stream (100 MB max)");
}

TEST(Dispatch, HandsBackUnhandledKindsUntouched) {
  Loop loop;
  FakeBackend b;
  std::vector<ApiCmd> cmds;
  std::vector<std::shared_ptr<Watch<void>>> watches;
  auto void_reply = [&] {
    auto [tx, rx] = reply_channel<void>();
    watches.push_back(watch(loop, std::move(rx)));
    return std::move(tx);
  };
  cmds.emplace_back(ApiCmd::OpenNative{PanelSide::Left, "/a", void_reply()});
  cmds.emplace_back(ApiCmd::ShowNetworkGraph{{"p"}, void_reply()});
  cmds.emplace_back(ApiCmd::SetViewMode{PanelSide::Right, "cards", void_reply()});
  cmds.emplace_back(ApiCmd::SetSort{PanelSide::Left, "size", true, void_reply()});
  auto [lw_tx, lw_rx] = reply_channel<std::vector<std::string>>();
  auto [ce_tx, ce_rx] = reply_channel<std::uint64_t>();
  auto lw = watch(loop, std::move(lw_rx));
  auto ce = watch(loop, std::move(ce_rx));
  cmds.emplace_back(ApiCmd::ListWindows{std::move(lw_tx)});
  cmds.emplace_back(ApiCmd::CloseExtraWindows{std::move(ce_tx)});
  cmds.emplace_back(ApiCmd::TerminalOpen{PanelSide::Left});
  cmds.emplace_back(ApiCmd::TerminalInput{PanelSide::Right, "ls\r"});
  cmds.emplace_back(ApiCmd::TerminalResize{PanelSide::Left, 24, 80});
  cmds.emplace_back(ApiCmd::TerminalExpand{PanelSide::Right, true});

  std::vector<std::shared_ptr<Dispatched>> results;
  std::vector<std::size_t> kinds;
  for (auto& c : cmds) {
    // The variant index is saved before the move so each handed-back command can be checked as the
    // same kind.
    kinds.push_back(c.index());
    results.push_back(dispatch(loop, b, std::move(c)));
  }
  loop.settle();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]->handed_back.has_value()) << i;
    EXPECT_EQ(results[i]->handed_back->index(), kinds[i]);
  }
  EXPECT_TRUE(b.calls.empty());
  // Nobody answered: the requesters still wait.
  for (const auto& w : watches) EXPECT_FALSE(w->done);
  EXPECT_FALSE(lw->done);
  // The payload is intact and the reply channel still live.
  auto& sort = results[3]->handed_back->as<ApiCmd::SetSort>();
  EXPECT_EQ(sort.column, "size");
  EXPECT_TRUE(sort.descending);
  (void)sort.reply.send(TextResult<void>());
  auto& input = results[7]->handed_back->as<ApiCmd::TerminalInput>();
  EXPECT_EQ(input.data, "ls\r");
  // Dropping a handed-back command closes its channel (the requester answers 503).
  results[4]->handed_back.reset();
  loop.settle();
  EXPECT_TRUE(watches[3]->done && watches[3]->value->has_value());
  EXPECT_TRUE(lw->done);
  EXPECT_FALSE(lw->value.has_value());
}

TEST(Dispatch, AnswerTimingAgainstSlowOperations) {
  Loop loop;
  FakeBackend b;
  // A held operation waits in the fake until release is called for it.
  b.hold("delete");
  b.hold("enter");
  auto [del_tx, del_rx] = reply_channel<void>();
  auto [ent_tx, ent_rx] = reply_channel<void>();
  auto del = watch(loop, std::move(del_rx));
  auto ent = watch(loop, std::move(ent_rx));
  auto dd = dispatch(loop, b, ApiCmd::Delete{PanelSide::Left, {"/x"}, std::move(del_tx)});
  auto de = dispatch(loop, b, ApiCmd::Enter{PanelSide::Left, "docs", std::move(ent_tx)});
  loop.settle();
  // The delete is answered while its operation still waits; the navigation is not.
  EXPECT_TRUE(del->done);
  EXPECT_TRUE(b.called("delete"));
  // The dispatch coroutine itself is not done, because the delete operation is still held.
  EXPECT_FALSE(dd->done);
  EXPECT_TRUE(b.called("enter"));
  EXPECT_FALSE(ent->done);
  b.release("enter");
  loop.settle();
  EXPECT_TRUE(ent->done && ent->value->has_value());
  b.release("delete");
  loop.settle();
  // Releasing the delete lets its dispatch finish; its answer went out long before.
  EXPECT_TRUE(dd->done);
}

TEST(Dispatch, GoneRequesterAndAbnormalEnd) {
  Loop loop;
  FakeBackend b;
  {
    // The requester left before the command ran: the operation still runs, its answer is dropped.
    auto [tx, rx] = reply_channel<void>();
    { auto drop = std::move(rx); }
    auto d = dispatch(loop, b, ApiCmd::Mkdir{PanelSide::Left, "n", std::move(tx)});
    loop.settle();
    EXPECT_TRUE(d->done);
    EXPECT_TRUE(b.called("mkdir"));
  }
  {
    // An operation that ends abnormally drops its reply unanswered.
    b.crash = {"activate_source", "rename"};
    auto [a_tx, a_rx] = reply_channel<void>();
    auto [r_tx, r_rx] = reply_channel<void>();
    auto a = watch(loop, std::move(a_rx));
    auto r = watch(loop, std::move(r_rx));
    auto da = dispatch(loop, b, ApiCmd::ActivateSource{PanelSide::Left, "root", std::move(a_tx)});
    auto dr = dispatch(loop, b, ApiCmd::Rename{PanelSide::Left, "/a", "b", std::move(r_tx)});
    loop.settle();
    EXPECT_TRUE(da->threw);
    EXPECT_TRUE(a->done);
    EXPECT_FALSE(a->value.has_value());
    // Already answered before it ran.
    EXPECT_TRUE(dr->threw);
    EXPECT_TRUE(r->value.has_value() && r->value->has_value());
  }
}

// Sends n CloseTab commands with ids 0 to n−1. Each send waits for room, and a false result means
// the queue no longer accepts commands, so the loop stops.
common::Task<void> send_all(CmdSender tx, int n, std::shared_ptr<int> sent) {
  for (int i = 0; i < n; ++i) {
    auto [r, rx] = reply_channel<void>();
    // The reply receiver from the channel is dropped straight away; only the queue's behaviour is
    // under test.
    ApiCmd cmd(ApiCmd::CloseTab{PanelSide::Left, static_cast<std::uint32_t>(i), std::move(r)});
    const bool queued = co_await tx.send(std::move(cmd));
    if (!queued) co_return;
    ++*sent;
  }
}

TEST(Dispatch, QueueHoldsSixtyFourAndKeepsOrder) {
  Loop loop;
  auto [tx, rx] = command_queue();
  auto sent = std::make_shared<int>(0);
  auto t = send_all(tx, 65, sent);
  asio::co_spawn(loop.ctx, std::move(t), asio::detached);
  // The queue's capacity is 64. The 65th send suspends, the first try_recv frees a slot, and the
  // next settle completes it. Ids come out in sending order.
  loop.settle();
  // The 65th waits for room rather than failing.
  EXPECT_EQ(*sent, 64);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->as<ApiCmd::CloseTab>().id, 0u);
  loop.settle();
  EXPECT_EQ(*sent, 65);
  for (std::uint32_t i = 1; i < 65; ++i) EXPECT_EQ(rx.try_recv()->as<ApiCmd::CloseTab>().id, i);
}

TEST(Dispatch, CommandLoopDropsHandedBackKinds) {
  Loop loop;
  FakeBackend b;
  auto [tx, rx] = command_queue();
  // The command loop receives and dispatches queued commands. A handed-back kind such as
  // ListWindows is dropped, which closes its reply channel, while GoUp reaches the backend and is
  // answered.
  auto lp = testing::run_command_loop(std::move(rx), b);
  asio::co_spawn(loop.ctx, std::move(lp), asio::detached);
  auto [lw_tx, lw_rx] = reply_channel<std::vector<std::string>>();
  auto [up_tx, up_rx] = reply_channel<void>();
  auto lw = watch(loop, std::move(lw_rx));
  auto up = watch(loop, std::move(up_rx));
  EXPECT_EQ(tx.try_send(ApiCmd::ListWindows{std::move(lw_tx)}), common::channel::TrySend::Ok);
  EXPECT_EQ(tx.try_send(ApiCmd::GoUp{PanelSide::Right, std::move(up_tx)}), common::channel::TrySend::Ok);
  loop.settle();
  EXPECT_TRUE(lw->done);
  EXPECT_FALSE(lw->value.has_value());
  EXPECT_TRUE(up->done && up->value->has_value());
  EXPECT_EQ(b.calls, (std::vector<Call>{{"go_up", {"right"}}}));
}

}  // namespace
}  // namespace panel_server
