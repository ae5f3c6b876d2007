/*
 * These tests drive the emulator at three levels: the form decoder and Account called directly, an
 * in-process server reached over a loopback socket, and the separate le-emulator program. Server
 * tests start their own instance on an ephemeral port, change its behaviour through the admin
 * paths or direct setters, then send form POSTs and compare the answers with the account held in
 * memory. The fault, delay and request record live in that instance, so checks within one test
 * depend on the requests sent before them. Tests of answers that don't finish put the client on
 * its own thread, wait until the request is recorded, and only then call Stop and join.
 */
#include "tools/emulator/emulator.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

// posix_spawn takes the environment explicitly; handing it this one lets the child inherit the
// test's own.
extern char** environ;

namespace emulator {
namespace {

using Json = nlohmann::json;

// A failed start is recorded without ending the test, because a function returning a value can't
// use ASSERT. Callers therefore check the pointer for null before they use it.
std::unique_ptr<Emulator> MustStart(Options o = {}) {
  auto [emu, err] = Emulator::Start(std::move(o));
  EXPECT_FALSE(err) << err.Text();
  // A structured binding isn't moved implicitly on return, and a unique_ptr can't be copied, so
  // the move must be written out.
  return std::move(emu);
}

// Sends one API request and returns its parsed answer. A transport failure gives a null value.
// Exceptions are off in the parse, so a body such as "gateway" gives a discarded value instead of
// throwing, and callers expecting a 502 can ignore the result.
Json Post(httplib::Client& c, const std::string& body, int want_status = 200) {
  auto res = c.Post("/", body, "application/x-www-form-urlencoded");
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, want_status) << body;
  return Json::parse(res->body, nullptr, false);
}

TEST(DecodeForm, KeepsOrderAndDecodes) {
  // One body covers the edge cases: the empty pair in "&&" is dropped, a key without "=" gets an
  // empty value, "%2F" becomes "/", and the malformed "%zz" stays as it was sent.
  Fields f = DecodeForm("b=2&a=x+y%2Fz&empty=&novalue&&c=%zz");
  Fields want = {{"b", "2"}, {"a", "x y/z"}, {"empty", ""}, {"novalue", ""}, {"c", "%zz"}};
  EXPECT_EQ(f, want);
}

TEST(Account, AnswersEveryRequestKind) {
  // The first argument is the one user key accepted, which the "other" case below relies on; the
  // empty second one keeps the account in memory.
  Account a("key", "");
  Json set = Json::parse(a.Handle({{"request", "register"}, {"user_key", "key"}, {"name", "web"},
                                   {"hostname", "here"}}));
  ASSERT_EQ(set["response"], "ok");
  std::string hk = set["host_key"];
  EXPECT_EQ(set["host"]["key"], hk);
  EXPECT_EQ(set["host"]["hostname"], "here");

  Json log = Json::parse(a.Handle({{"request", "new_log"}, {"user_key", "key"}, {"host_key", hk},
                                   {"name", "app"}, {"retention", "1Y"}, {"source", "agent"},
                                   {"type", "apache"}, {"filename", "/f"}}));
  ASSERT_EQ(log["response"], "ok") << log.dump();
  std::string lk = log["log_key"];
  // A year counts as 365 days: 365 * 86400 * 1000 = 31536000000 ms.
  EXPECT_EQ(log["log"]["retention"], 31536000000);
  // The answer's "type" is expected to carry the "source" that was sent, while the "type" that was
  // sent ("apache") shows up as a non-empty "logtype".
  EXPECT_EQ(log["log"]["type"], "agent");
  EXPECT_FALSE(log["log"]["logtype"].get<std::string>().empty());

  struct Case {
    Fields fields;
    std::string response, reason;
  };
  // The cases run in order against one account. The log must survive the rm_log with the wrong
  // host for the next one to succeed, and the second rm_host fails because the first removed the
  // set. The get_log cases carry no user key and are still answered.
  const Case kCases[] = {
      {{{"request", "get_log"}, {"log_key", lk}}, "ok", ""},
      {{{"request", "get_log"}, {"log_key", "nope"}}, "error", "Log not found"},
      {{{"request", "set_log"}, {"user_key", "key"}, {"log_key", lk}, {"name", "n"}, {"retention", "soon"}},
       "error", "Invalid retention: soon"},
      {{{"request", "set_log"}, {"user_key", "key"}, {"log_key", lk}, {"name", "n"}, {"retention", "2W"},
        {"type", "no-such-type"}},
       "error", "Unknown log type: no-such-type"},
      {{{"request", "set_log"}, {"user_key", "key"}, {"log_key", lk}, {"name", "n"}, {"retention", "2W"}},
       "ok", ""},
      {{{"request", "set_host"}, {"user_key", "key"}, {"host_key", hk}, {"name", "web2"}}, "ok", ""},
      {{{"request", "list_logtypes_default"}, {"user_key", "key"}}, "ok", ""},
      {{{"request", "list_logtypes"}, {"user_key", "key"}}, "ok", ""},
      {{{"request", "get_user"}, {"user_key", "key"}, {"load_hosts", "1"}, {"load_logs", "1"}}, "ok", ""},
      {{{"request", "get_user"}, {"user_key", "other"}}, "error", "Invalid user key"},
      {{{"request", "rm_log"}, {"user_key", "key"}, {"host_key", "elsewhere"}, {"log_key", lk}},
       "error", "Log not found in this host"},
      {{{"request", "rm_log"}, {"user_key", "key"}, {"host_key", hk}, {"log_key", lk}}, "ok", ""},
      {{{"request", "rm_host"}, {"user_key", "key"}, {"host_key", hk}}, "ok", ""},
      {{{"request", "rm_host"}, {"user_key", "key"}, {"host_key", hk}}, "error", "Host not found"},
      {{{"request", "dance"}, {"user_key", "key"}}, "error", "Unknown request: dance"},
  };
  for (const Case& c : kCases) {
    Json r = Json::parse(a.Handle(c.fields));
    EXPECT_EQ(r["response"], c.response) << r.dump();
    // An empty reason in the table means the reason isn't compared, as in the "ok" cases.
    if (!c.reason.empty()) {
      EXPECT_EQ(r["reason"], c.reason) << r.dump();
    }
  }
  Json types = Json::parse(a.Handle({{"request", "list_logtypes"}, {"user_key", "key"}}));
  Json defaults = Json::parse(a.Handle({{"request", "list_logtypes_default"}, {"user_key", "key"}}));
  // The full list has to hold more than the defaults, so the two requests can't be answered from
  // the same list.
  EXPECT_GT(types["list"].size(), defaults["list"].size());
  // The rm_log and rm_host cases took away the only log and set created above.
  EXPECT_TRUE(a.LogSets().empty());
}

TEST(Account, PersistsToItsStateFile) {
  // The process id keeps test processes running at the same time off each other's file.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("le_emulator_state_" + std::to_string(getpid()) + ".json"))
                         .string();
  // An Account loads whatever its file holds, so a leftover from an earlier process with the same
  // id would add sets to the counts below.
  std::remove(path.c_str());
  std::string hk;
  {
    // The scope ends this account before the next one opens the path, so what the second one knows
    // can only come from the file.
    Account a("", path);
    hk = a.AddLogSet("web", "here");
    EmuLog l;
    l.name = "app";
    // Seven days in milliseconds: 7 * 86400 * 1000.
    l.retention = 604800000;
    ASSERT_FALSE(a.AddLog(hk, l).empty());
  }
  {
    Account b("", path);
    ASSERT_FALSE(b.load_error()) << b.load_error().Text();
    auto sets = b.LogSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].key, hk);
    EXPECT_EQ(sets[0].hostname, "here");
    ASSERT_EQ(sets[0].logs.size(), 1u);
    EXPECT_EQ(sets[0].logs[0].retention, 604800000);
  }
  {
    // A file that doesn't parse is reported through load_error() and doesn't make the constructor
    // throw.
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("{broken", f);
    std::fclose(f);
    Account c("", path);
    EXPECT_TRUE(c.load_error());
  }
  std::remove(path.c_str());
}

TEST(Emulator, AdminEndpointSetsFaultsAndListsRequests) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  httplib::Client c("127.0.0.1", emu->port());

  // ASSERT_TRUE inside the lambda returns from the lambda only; the test goes on after a failed
  // call.
  auto set = [&](const Json& fault) {
    auto res = c.Post("/_emulator/fault", fault.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << fault.dump();
  };
  set({{"request", "get_log"}, {"status", 503}, {"body", "down"}});
  auto res = c.Post("/", "request=get_log&log_key=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "down");

  set({{"request", "*"}, {"refuse", true}, {"reason", "nope"}});
  // list_logtypes has no fault of its own at this point, so the "*" fault applies to it.
  Json refused = Post(c, "request=list_logtypes");
  EXPECT_EQ(refused["response"], "error");
  EXPECT_EQ(refused["reason"], "nope");

  set({{"request", "list_logtypes"}, {"not_json", true}});
  res = c.Post("/", "request=list_logtypes", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_TRUE(Json::parse(res->body, nullptr, false).is_discarded());

  set({{"request", "list_logtypes"}});  // clears that kind; "*" still refuses
  EXPECT_EQ(Post(c, "request=list_logtypes")["reason"], "nope");

  // Without "request" there is no kind to set the fault for, so the call is rejected.
  auto bad = c.Post("/_emulator/fault", "{\"status\":1}", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  auto list = c.Get("/_emulator/requests");
  ASSERT_TRUE(list);
  Json requests = Json::parse(list->body);
  // One get_log and three list_logtypes. Requests answered by a fault are recorded too, while the
  // admin calls in between are not.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["body"], "request=get_log&log_key=x");
  // Fields are [key, value] pairs in the order sent, so [1][1] is the value of log_key.
  EXPECT_EQ(requests[0]["fields"][1][1], "x");
  EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");

  // The reset has to drop both the record and the "*" fault; the last check would still be refused
  // if the fault remained.
  ASSERT_TRUE(c.Post("/_emulator/reset", "", "application/json"));
  EXPECT_TRUE(emu->Requests().empty());
  EXPECT_EQ(Post(c, "request=list_logtypes")["response"], "ok");
}

// The raw reply to a request written by hand, up to the server's close.
std::string RawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // Reads until the peer closes, so the request must carry "Connection: close"; on a connection
  // kept alive this loop would go on waiting after the reply was complete.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(Emulator, ResetNeedsNoBody) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  Fault f;
  f.refuse = true;
  emu->SetFault("*", f);
  // An hour makes a delay that outlives the reset obvious: the client below would give up waiting
  // for its answer. Admin calls aren't held up by it, so the reset itself gets through.
  emu->SetDelay(std::chrono::hours(1));
  // No body and no length, as `curl -X POST` sends it.
  std::string reply = RawExchange(
      emu->port(), "POST /_emulator/reset HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  httplib::Client c("127.0.0.1", emu->port());
  EXPECT_EQ(Post(c, "request=list_logtypes")["response"], "ok");  // neither refused nor delayed
}

TEST(Emulator, DelayAndRequestCount) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  httplib::Client c("127.0.0.1", emu->port());
  auto admin = [&](const std::string& path, const Json& body) {
    auto res = c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res);
    return res ? res->status : 0;
  };
  EXPECT_EQ(admin("/_emulator/delay", {{"ms", 60}}), 200);
  // A negative delay is rejected and must leave the 60 ms in force, as the timing below shows.
  EXPECT_EQ(admin("/_emulator/delay", {{"ms", -1}}), 400);
  auto started = std::chrono::steady_clock::now();
  Post(c, "request=list_logtypes");
  Post(c, "request=get_log&log_key=x");
  // Two requests one after the other at 60 ms each take at least 120 ms. Only the lower bound is
  // checked, so a slow machine can't fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(120));
  EXPECT_EQ(admin("/_emulator/delay", {{"ms", 0}}), 200);
  Post(c, "request=list_logtypes");

  auto count = c.Get("/_emulator/count");
  ASSERT_TRUE(count);
  // The three posts above make one get_log and two list_logtypes; the admin calls aren't counted.
  EXPECT_EQ(Json::parse(count->body),
            (Json{{"requests", 3}, {"kinds", {{"get_log", 1}, {"list_logtypes", 2}}}}));
  EXPECT_EQ(emu->RequestCount(), 3u);
  ASSERT_TRUE(c.Post("/_emulator/reset", "", "application/json"));
  EXPECT_EQ(Json::parse(c.Get("/_emulator/count")->body)["requests"], 0);
}

// Objects created or changed under a lag stay out of reads: a number of reads, or a time.
TEST(Emulator, LagKeepsNewObjectsOutOfReads) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  httplib::Client c("127.0.0.1", emu->port());
  ASSERT_TRUE(c.Post("/_emulator/lag", Json{{"reads", 2}}.dump(), "application/json"));
  // Added directly to the account while the lag is set, yet the first read below shows it: the lag
  // holds back changes made by API requests, not those made through AddLogSet.
  const std::string earlier = emu->account().AddLogSet("earlier", "");
  std::string set = Post(c, "request=register&name=web")["host_key"];
  // The set is still hidden from reads here, but new_log finds it by its key all the same.
  std::string log = Post(c, "request=new_log&host_key=" + set + "&name=app&retention=1W")["log_key"];
  auto listed = [&] {
    std::vector<std::string> keys;
    const Json user = Post(c, "request=get_user&load_hosts=1&load_logs=1");
    for (const Json& h : user["hosts"]) {
      keys.push_back(h["key"]);
      for (const Json& l : h["logs"]) keys.push_back(l["key"]);
    }
    return keys;
  };
  EXPECT_EQ(listed(), std::vector<std::string>{earlier});
  EXPECT_EQ(listed(), std::vector<std::string>{earlier});
  // The set shows from its third read on; the log was shown to no read yet.
  EXPECT_EQ(listed(), (std::vector<std::string>{earlier, set}));
  EXPECT_EQ(listed(), (std::vector<std::string>{earlier, set}));
  // Reads that hid the set didn't count for the log inside it. The log's own two misses are
  // therefore reads 3 and 4, and it appears in the fifth.
  EXPECT_EQ(listed(), (std::vector<std::string>{earlier, set, log}));

  // This replaces the earlier lag as a whole: "reads" isn't given, so from here on only the time
  // counts.
  ASSERT_TRUE(c.Post("/_emulator/lag", Json{{"ms", 300}}.dump(), "application/json"));
  Post(c, "request=set_log&log_key=" + log + "&name=app2&retention=1W");
  // A lagging change hides the whole log; the read doesn't fall back to the old name.
  EXPECT_EQ(Post(c, "request=get_log&log_key=" + log)["reason"], "Log not found");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Post(c, "request=get_log&log_key=" + log)["log"]["name"], "app2");

  ASSERT_TRUE(c.Post("/_emulator/lag", Json{{"reads", 100}}.dump(), "application/json"));
  Post(c, "request=set_log&log_key=" + log + "&name=app3&retention=1W");
  // Makes the change visible at once, without the 100 reads it would otherwise be left out of.
  emu->account().ShowAll();
  EXPECT_EQ(Post(c, "request=get_log&log_key=" + log)["log"]["name"], "app3");
}

TEST(Emulator, FaultsShapeTheAccountsAnswer) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  httplib::Client c("127.0.0.1", emu->port());
  auto set_fault = [&](Json fault) {
    auto res = c.Post("/_emulator/fault", fault.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << fault.dump();
  };
  std::string set = Post(c, "request=register&name=web")["host_key"];

  // The inner braces make a one-element JSON array, the form "omit" takes.
  set_fault({{"request", "set_host"}, {"omit", {"host"}}});
  Json updated = Post(c, "request=set_host&host_key=" + set + "&name=web2");
  EXPECT_EQ(updated["response"], "ok");
  EXPECT_FALSE(updated.contains("host"));
  EXPECT_EQ(emu->account().LogSets()[0].name, "web2");  // carried out

  set_fault({{"request", "get_user"}, {"replace", {{"hosts", "none"}}}});
  EXPECT_EQ(Post(c, "request=get_user&load_hosts=1")["hosts"], "none");
  set_fault({{"request", "get_user"}, {"nest", 100000}});
  // Uses the client directly because the check below needs the body's text, not a parsed value.
  auto deep = c.Post("/", "request=get_user&load_hosts=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(deep);
  EXPECT_NE(deep->body.find("\"apps\":" + std::string(100000, '[') + std::string(100000, ']')),
            std::string::npos);

  set_fault({{"request", "list_logtypes"}, {"body_mib", 2}});
  auto big = c.Post("/", "request=list_logtypes", "application/x-www-form-urlencoded");
  ASSERT_TRUE(big);
  // The padding brings the body up to the size given and isn't added on top of it: 2 << 20 =
  // 2097152 bytes in all.
  EXPECT_EQ(big->body.size(), size_t{2} << 20);
  EXPECT_EQ(Json::parse(big->body)["response"], "ok");  // padded with blanks, still JSON

  // A replaced answer: the request is carried out only with "apply".
  set_fault({{"request", "register"}, {"status", 502}, {"body", "gateway"}});
  Post(c, "request=register&name=lost", 502);
  set_fault({{"request", "register"}, {"status", 502}, {"body", "gateway"}, {"apply", true}});
  Post(c, "request=register&name=kept", 502);
  auto sets = emu->account().LogSets();
  // The two sets are the one registered at the start, now "web2", and "kept". "lost" got the same
  // 502 but left no trace in the account.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].name, "kept");

  // A fault for a number of requests ends by itself.
  set_fault({{"request", "list_logtypes"}, {"refuse", true}, {"times", 2}});
  EXPECT_EQ(Post(c, "request=list_logtypes")["response"], "error");
  EXPECT_EQ(Post(c, "request=list_logtypes")["response"], "error");
  EXPECT_EQ(Post(c, "request=list_logtypes")["response"], "ok");

  // "replace" has to be an object, since its keys are set one by one in the answer.
  auto bad = c.Post("/_emulator/fault", Json{{"request", "x"}, {"replace", 3}}.dump(), "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// A stalled answer sends half its body and then nothing, until the emulator stops.
TEST(Emulator, StalledAnswersSendHalfTheirBody) {
  for (const char* how : {"stall_half", "chunked_endless"}) {
    SCOPED_TRACE(how);
    // Each kind of stall needs a fresh emulator, because Stop is what ends the stall.
    auto emu = MustStart();
    ASSERT_NE(emu, nullptr);
    httplib::Client c("127.0.0.1", emu->port());
    ASSERT_TRUE(c.Post("/_emulator/fault", Json{{"request", "list_logtypes"}, {how, true}}.dump(),
                       "application/json"));
    std::string received;
    // RawExchange returns only when the connection closes, which here takes the Stop below, so it
    // needs its own thread. `received` belongs to that thread until the join.
    std::thread client([&, port = emu->port()] {
      // The length must match the body exactly: "request=" is 8 bytes and "list_logtypes" 13,
      // which makes 21.
      received = RawExchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: 21\r\n\r\nrequest=list_logtypes");
    });
    // Stopping before the request has arrived would leave no half answer to look at.
    ASSERT_TRUE(emu->WaitForRequests(1, std::chrono::minutes(1)));
    // The request is recorded before its answer goes out, so the first half gets some time to
    // reach the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    emu->Stop();  // ends the stall; the connection closes
    client.join();
    // The account can still be asked after Stop, and calling it directly goes around the fault.
    // This gives the full answer whose halves are searched for below.
    const std::string whole = emu->account().Handle({{"request", "list_logtypes"}});
    ASSERT_NE(received.find("\r\n\r\n"), std::string::npos) << received;
    const std::string body = received.substr(received.find("\r\n\r\n") + 4);
    // Searching for the halves, not comparing whole bodies, lets one check serve both kinds: a
    // chunked body also has size lines around its data.
    EXPECT_EQ(body.find(whole.substr(whole.size() / 2)), std::string::npos) << "the whole body came";
    EXPECT_NE(body.find(whole.substr(0, whole.size() / 2)), std::string::npos) << body;
    if (std::string(how) == "stall_half") {
      // The header announces the full length although only half of it was sent, so a client can
      // tell that the body is cut off.
      EXPECT_NE(received.find("Content-Length: " + std::to_string(whole.size())), std::string::npos);
    } else {
      EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos);
    }
  }
}

TEST(Emulator, AdminAddsObjectsStraightIntoTheAccount) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  httplib::Client c("127.0.0.1", emu->port());
  auto set = c.Post("/_emulator/log_set", Json{{"name", "ops"}, {"hostname", "dc"}}.dump(), "application/json");
  ASSERT_TRUE(set);
  std::string set_key = Json::parse(set->body)["key"];
  auto log = c.Post("/_emulator/log",
                    Json{{"logset_key", set_key}, {"name", "mine"}, {"retention", 604800000}}.dump(),
                    "application/json");
  ASSERT_TRUE(log);
  std::string log_key = Json::parse(log->body)["key"];
  // The keys answered over HTTP must be the ones stored in the account, with the log placed inside
  // the set that was named.
  auto sets = emu->account().LogSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].key, set_key);
  EXPECT_EQ(sets[0].hostname, "dc");
  ASSERT_EQ(sets[0].logs.size(), 1u);
  EXPECT_EQ(sets[0].logs[0].key, log_key);
  EXPECT_EQ(sets[0].logs[0].retention, 604800000);
  EXPECT_TRUE(emu->Requests().empty());  // no API request was made

  auto orphan = c.Post("/_emulator/log", Json{{"logset_key", "nope"}, {"name", "x"}}.dump(), "application/json");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->status, 400);
}

TEST(Emulator, StopCutsDelaysShort) {
  auto emu = MustStart();
  ASSERT_NE(emu, nullptr);
  Fault slow;
  slow.delay = std::chrono::hours(1);
  emu->SetFault("get_log", slow);
  // The call blocks until the answer is cut short, so it runs on its own thread. Its result is
  // ignored because only the return of Stop matters here.
  std::thread client([port = emu->port()] {
    httplib::Client c("127.0.0.1", port);
    c.Post("/", "request=get_log&log_key=x", "application/x-www-form-urlencoded");
  });
  // Makes sure there is a delayed request for Stop to interrupt; without the wait, Stop could find
  // the server idle and the test would prove nothing.
  ASSERT_TRUE(emu->WaitForRequests(1, std::chrono::minutes(2)));
  emu->Stop();  // returns only once the delayed handler has ended
  client.join();
}

// The program: one line naming where it listens, then a clean exit on SIGTERM.
TEST(Program, PrintsWhereItListensAndStopsOnSignal) {
  // The program is looked up beside the running test binary, so the working directory doesn't
  // matter.
  std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "le-emulator").string();
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the pipe's write end becomes standard output, and the read end, which only the
  // parent uses, is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {exe, "--tls", "--port", "0"};
  // posix_spawn wants a null-terminated array of mutable pointers. These point into the strings of
  // `args`, which must stay alive and unchanged until the call returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end too, the read below would never see end of file if the
  // program died before printing its line.
  close(out[1]);

  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  ASSERT_EQ(line.rfind("listening on https://127.0.0.1:", 0), 0u) << line;
  EXPECT_EQ(line.back(), '/');

  // The line has been read, so the program got as far as announcing its address before the signal
  // is sent.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells a handled signal from the default action: a process killed by SIGTERM hasn't exited in
  // this sense and would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace emulator
