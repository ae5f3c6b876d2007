/*
 * Checks the reply reader through its public functions, with literal JSON bodies as input and the
 * filled records as output. The cases cover key matching, the nesting limit, embedded records,
 * lists, wrongly typed values, missing nested objects and unreadable bodies. Together they pin
 * down how far a bad value reaches: a bad field costs only itself, while a bad body empties the
 * whole record. Tests share no state, and the table-driven ones print the failing body or a part
 * of it.
 */
#include "leclient/reply_reader.h"

#include <gtest/gtest.h>

namespace leclient {
namespace {

TEST(ReplyReader, MatchesKeysWithoutRegardToCase) {
  LogCreateResponse r;
  // Every key is spelled in a case other than the reader's at least in part, except "follow", at
  // both the top level and inside the nested log.
  ASSERT_TRUE(ReadReply(R"({"RESPONSE":"ok","Reason":"why","LOG_KEY":"k1",
      "Log":{"NAME":"web","Key":"k1","ToKen":"t","Retention":604800000,"TYPE":"syslog",
             "LogType":"lt","FileName":"/f","Created":7,"follow":"true","OBJECT":"log"}})",
                        r));
  EXPECT_EQ(r.Response, "ok");
  EXPECT_EQ(r.ResponseReason, "why");
  EXPECT_EQ(r.Key, "k1");
  ASSERT_NE(r.Log, nullptr);
  EXPECT_EQ(r.Log->Name, "web");
  EXPECT_EQ(r.Log->Key, "k1");
  EXPECT_EQ(r.Log->Token, "t");
  EXPECT_EQ(r.Log->Retention, 604800000);
  EXPECT_EQ(r.Log->Source, "syslog");  // the reply's "type" is the source
  EXPECT_EQ(r.Log->Type, "lt");        // and its "logtype" the type key
  EXPECT_EQ(r.Log->Filename, "/f");
  EXPECT_EQ(r.Log->Created, 7);
  EXPECT_EQ(r.Log->Follow, "true");
  EXPECT_EQ(r.Log->Object, "log");  // embedded record read at the log's level
}

// Nesting is counted without recursion, ignoring brackets inside strings.
TEST(ReplyReader, RefusesNestingDeeperThan512) {
  // Builds arrays one inside another, so nested(2) is [[]].
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string body;
    bool readable;
  };
  // The enclosing object counts as a level: 511 arrays make 512 and pass, 512 make 513 and are
  // refused. The 2000 brackets sit inside a string that ends with an escaped quote, so they add
  // nothing. The last body is never closed, yet must already be refused for its depth.
  const Case kCases[] = {
      {R"({"response":"ok","apps":)" + nested(511) + "}", true},
      {R"({"response":"ok","apps":)" + nested(512) + "}", false},
      {R"({"response":"ok","apps":)" + nested(200000) + "}", false},
      {R"({"response":"ok","reason":")" + std::string(2000, '[') + R"(\"","apps":[]})", true},
      {std::string(100000, '{'), false},
  };
  for (const Case& c : kCases) {
    // Cut to 40 characters because the largest body runs to over 400000.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(NestedTooDeep(c.body), !c.readable);
    UserReadResponse r;
    EXPECT_EQ(ReadReply(c.body, r), c.readable);
    // A refused body leaves Response empty although its "ok" stands before the deep part.
    EXPECT_EQ(r.Response, c.readable ? "ok" : "");
  }
}

TEST(ReplyReader, OwnWorkerWinsOverEmbeddedResponse) {
  LogCreateResponse create;
  ASSERT_TRUE(ReadReply(R"({"worker":"w1","id":"i"})", create));
  EXPECT_EQ(create.Worker, "w1");
  // The qualified name is needed to reach the embedded field, which the record's own Worker hides.
  EXPECT_EQ(create.ApiResponse::Worker, "");
  EXPECT_EQ(create.Id, "i");

  // A reply without a worker field of its own leaves it to the embedded response.
  LogReadResponse read;
  ASSERT_TRUE(ReadReply(R"({"worker":"w2"})", read));
  EXPECT_EQ(read.Worker, "w2");
}

TEST(ReplyReader, ListsByFoldedName) {
  LogTypeListResponse types;
  ASSERT_TRUE(ReadReply(R"({"response":"ok","list":[
      {"title":"A","desc":"d","key":"k","shortcut":"a","object":"logtype"}, 5, {"key":"k2"}]})",
                        types));
  // The bare 5 keeps its slot, so the positions still match those in the reply.
  ASSERT_EQ(types.List.size(), 3u);
  EXPECT_EQ(types.List[0].Title, "A");
  EXPECT_EQ(types.List[0].Description, "d");
  EXPECT_EQ(types.List[0].Shortcut, "a");
  EXPECT_EQ(types.List[0].Object, "logtype");
  EXPECT_EQ(types.List[1].Key, "");  // an element of the wrong type reads as empty
  EXPECT_EQ(types.List[2].Key, "k2");

  UserReadResponse user;
  // Both levels use the key "logs": within a host it fills log records, at the top level it fills
  // raw values. The "apps" elements have three different types and must all be kept.
  ASSERT_TRUE(ReadReply(R"({"response":"ok","user_key":"u","apps":[1,"x",{"a":null}],
      "logs":[],"hosts":[{"key":"h","name":"n","distver":"1","distname":"deb","c":12,
        "logs":[{"key":"l1"},{"key":"l2"}]},{"key":"h2","name":"m","hostname":"loc"}]})",
                        user));
  EXPECT_EQ(user.UserKey, "u");
  ASSERT_EQ(user.LogSets.size(), 2u);
  EXPECT_EQ(user.LogSets[0].Location, "");  // no "hostname": empty location
  EXPECT_EQ(user.LogSets[0].Distver, "1");
  EXPECT_EQ(user.LogSets[0].Distname, "deb");
  EXPECT_EQ(user.LogSets[0].C, 12);
  ASSERT_EQ(user.LogSets[0].Logs.size(), 2u);
  EXPECT_EQ(user.LogSets[0].Logs[1].Key, "l2");
  EXPECT_EQ(user.LogSets[1].Location, "loc");
  ASSERT_EQ(user.Apps.size(), 3u);
  EXPECT_EQ(user.Apps[1], "x");
  EXPECT_TRUE(user.Logs.empty());
}

TEST(ReplyReader, WrongTypeZeroesOnlyThatField) {
  struct Case {
    const char* log;
    std::string name;
    int64_t retention;
  };
  // 9223372036854775808 is one past the int64 maximum and reads as 0, whereas -1 is in range and
  // kept. The nulls give empty and 0 only because the fields start that way.
  const Case kCases[] = {
      {R"({"name":5,"retention":1209600000})", "", 1209600000},
      {R"({"name":"a","retention":"1209600000"})", "a", 0},
      {R"({"name":"a","retention":1.5})", "a", 0},
      {R"({"name":"a","retention":9223372036854775808})", "a", 0},  // past int64
      {R"({"name":"a","retention":-1})", "a", -1},
      {R"({"name":"a","retention":31536000000})", "a", 31536000000},
      {R"({"name":null,"retention":null})", "", 0},
      {R"({"name":["a"],"retention":{"x":1}})", "", 0},
      {R"({"name":"a","NAME":"b"})", "b", 0},  // the later key wins
  };
  for (const Case& c : kCases) {
    LogReadResponse r;
    // Puts the log between an unknown key and "reason", to show that reading goes on past both.
    std::string body = std::string(R"({"response":"ok","unknown":{"deep":[1]},"log":)") + c.log +
                       R"(,"reason":"kept"})";
    ASSERT_TRUE(ReadReply(body, r)) << c.log;
    // Wrong types inside the log do not make the log itself null.
    ASSERT_NE(r.Log, nullptr) << c.log;
    EXPECT_EQ(r.Log->Name, c.name) << c.log;
    EXPECT_EQ(r.Log->Retention, c.retention) << c.log;
    EXPECT_EQ(r.Response, "ok") << c.log;
    EXPECT_EQ(r.ResponseReason, "kept") << c.log;
  }
}

TEST(ReplyReader, NestedObjectAbsentOrWrongTypeIsNull) {
  // In order: absent, a string, an array and a null. None of them makes the body unreadable.
  for (const char* body : {R"({"response":"ok"})", R"({"response":"ok","log":"x"})",
                           R"({"response":"ok","log":[]})", R"({"response":"ok","log":null})"}) {
    LogReadResponse r;
    ASSERT_TRUE(ReadReply(body, r)) << body;
    EXPECT_EQ(r.Log, nullptr) << body;
    EXPECT_EQ(r.Response, "ok") << body;
  }
  LogSetCreateResponse set;
  ASSERT_TRUE(ReadReply(R"({"host":{"key":"h","Logs":[]},"host_key":"h","agent_key":"a"})", set));
  ASSERT_NE(set.LogSet, nullptr);
  EXPECT_EQ(set.LogSet->Key, "h");
  EXPECT_EQ(set.HostKey, "h");
  EXPECT_EQ(set.AgentKey, "a");
}

TEST(ReplyReader, UnreadableBodyLeavesEverythingEmpty) {
  // Some of these are valid JSON but not objects; the last two are a good object cut short and one
  // followed by extra text.
  for (const char* body : {"", "not json", "<html>502</html>", "[1,2]", "\"ok\"", "null",
                           R"({"response":"ok")", R"({"response":"ok"} trailing)"}) {
    LogDeleteResponse r;
    // Stale values are set beforehand to prove that the record is reset even when nothing can be
    // read.
    r.Response = "stale";
    r.Key = "stale";
    EXPECT_FALSE(ReadReply(body, r)) << body;
    EXPECT_EQ(r.Response, "") << body;
    EXPECT_EQ(r.Key, "") << body;
  }
}

}  // namespace
}  // namespace leclient
