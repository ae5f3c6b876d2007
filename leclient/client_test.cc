/*
 * Runs the client's Log, LogSet, LogType and User calls against an emulated service and pins what
 * they send and what they return. The emulator records requests and can answer one request kind
 * with a prepared fault, which stays in force for later requests of that kind until it is replaced
 * or cleared, so loops reset it before each row. The first tests check form bodies, error texts
 * and error kinds. The later ones check how a log set is picked from the account, the limits on
 * reply size and depth, and a full lifecycle without faults.
 */
#include "leclient/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "leclient/test_fixture.h"

namespace leclient {
namespace {

using testing::EmulatorTest;
using testing::kAccountKey;
using testing::KindOf;

// ---- What goes on the wire -------------------------------------------------------------

class FormTest : public EmulatorTest {};

// Bodies are compared as whole strings, so a field added, dropped or reordered fails its row.
// Empty values are still sent, as in "type=&", and user_key sorts last, which lets every row but
// "log read" end in the same suffix; that request carries no account key. A log set read sends the
// same body as a user read, because the set is picked from the reply and not by the service.
TEST_F(FormTest, EveryRequestSendsItsFieldsInNameOrder) {
  // A key needing escapes shows the encoding of user_key too.
  auto c = NewClient("k+y/1", Options());
  // In the key "+" becomes %2B and "/" becomes %2F, while a blank becomes "+", as "hs 1" does in
  // the first row. A bare "+" in the key would therefore be read back as a blank.
  const std::string user = "user_key=k%2By%2F1";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string body;
  };
  const Case kCases[] = {
      {"log create",
       [&] { c->Log->Create({"hs 1", "a&b", "-1", "token", "", "/var/log/x.log"}); },
       "filename=%2Fvar%2Flog%2Fx.log&host_key=hs+1&name=a%26b&request=new_log&retention=-1&"
       "source=token&type=&" + user},
      {"log read", [&] { c->Log->Read({"HS", "LK"}); }, "log_key=LK&request=get_log"},
      {"log update", [&] { c->Log->Update({"LK", "n", "", "api", "2W", ""}); },
       "filename=&log_key=LK&name=n&request=set_log&retention=2W&source=api&type=&" + user},
      {"log delete", [&] { c->Log->Delete({"HS", "LK"}); },
       "host_key=HS&log_key=LK&request=rm_log&" + user},
      {"log set create", [&] { c->LogSet->Create({"web", "nonlocation", "", "", ""}); },
       "distname=&distver=&hostname=nonlocation&name=web&request=register&system=&" + user},
      {"log set read", [&] { c->LogSet->Read({"", "web"}); },
       "id=varnel&load_alerts=0&load_hosts=1&load_logs=1&request=get_user&" + user},
      {"log set update", [&] { c->LogSet->Update({"HS", "web", "here"}); },
       "host_key=HS&hostname=here&name=web&request=set_host&" + user},
      {"log set delete", [&] { c->LogSet->Delete({"HS"}); }, "host_key=HS&request=rm_host&" + user},
      {"default log types", [&] { c->LogType->ReadDefault({}); },
       "id=varnel&request=list_logtypes_default&" + user},
      {"all log types", [&] { c->LogType->Read({}); }, "id=varnel&request=list_logtypes&" + user},
      {"user read", [&] { c->User->Read({}); },
       "id=varnel&load_alerts=0&load_hosts=1&load_logs=1&request=get_user&" + user},
  };
  for (const Case& k : kCases) {
    // Forgets the requests of the row before, so that got[0] below belongs to this call.
    emu_->ClearRequests();
    // The result is dropped: only the recorded request matters here, whether or not the service
    // accepts it.
    k.call();
    auto got = emu_->Requests();
    // Each call costs exactly one request. The assertion also ends the test before got[0] is read
    // from an empty list.
    ASSERT_EQ(got.size(), 1u) << k.what;
    EXPECT_EQ(got[0].body, k.body) << k.what;
    EXPECT_EQ(got[0].method, "POST") << k.what;
    EXPECT_EQ(got[0].path, "/") << k.what;
    EXPECT_EQ(got[0].content_type, "application/x-www-form-urlencoded") << k.what;
  }
}

// ---- Refusals and status errors --------------------------------------------------------

class ErrorTest : public EmulatorTest {};

// A 200 reply that is not "ok" must give a refusal quoting the reply's reason, and the other
// statuses here a status error quoting the body. Creates and updates name their object by the
// caller's name, and log reads by the key. Deletes use the key in the reply for a refusal, hence
// FROMREPLY, but the caller's key for a status error, whose body need not be JSON.
TEST_F(ErrorTest, TextsOfRefusalsAndStatusErrors) {
  struct Case {
    const char* kind;   // request kind the fault applies to
    int status;
    std::string body;
    std::function<base::Error()> call;
    std::string want;
    ErrorKind want_kind;
  };
  auto& c = client_;
  const std::string refused = R"({"response":"error","reason":"quota exceeded"})";
  // A refusal without a readable reason ends right after the colon, as for the HTML body with
  // status 200. The reply {"response":"OK"} in capitals is a refusal as well, with nothing to
  // quote.
  const Case kCases[] = {
      {"new_log", 200, refused, [&] { return c->Log->Create({"HS", "app", "-1", "token", "", ""}).err; },
       "failed to create log app: quota exceeded", ErrorKind::kRefusal},
      {"new_log", 200, "<html>oops</html>", [&] { return c->Log->Create({"HS", "app", "-1", "token", "", ""}).err; },
       "failed to create log app: ", ErrorKind::kRefusal},
      {"new_log", 500, "broken", [&] { return c->Log->Create({"HS", "app", "-1", "token", "", ""}).err; },
       "Could not retrieve log app: broken", ErrorKind::kStatus},
      {"get_log", 200, refused, [&] { return c->Log->Read({"HS", "LK"}).err; },
       "failed to get log LK: quota exceeded", ErrorKind::kRefusal},
      {"get_log", 502, "bad gateway", [&] { return c->Log->Read({"HS", "LK"}).err; },
       "Could not retrieve log LK: bad gateway", ErrorKind::kStatus},
      {"set_log", 200, refused, [&] { return c->Log->Update({"LK", "app", "", "token", "1M", ""}).err; },
       "failed to update log app: quota exceeded", ErrorKind::kRefusal},
      {"set_log", 400, "no", [&] { return c->Log->Update({"LK", "app", "", "token", "1M", ""}).err; },
       "Could not retrieve log app: no", ErrorKind::kStatus},
      {"rm_log", 200, R"({"response":"error","reason":"busy","log_key":"FROMREPLY"})",
       [&] { return c->Log->Delete({"HS", "LK"}); }, "failed to delete log FROMREPLY: busy", ErrorKind::kRefusal},
      {"rm_log", 404, "gone away", [&] { return c->Log->Delete({"HS", "LK"}); },
       "failed to delete log LK: gone away", ErrorKind::kStatus},
      {"register", 200, refused, [&] { return c->LogSet->Create({"web", "x", "", "", ""}).err; },
       "failed to create log web: quota exceeded", ErrorKind::kRefusal},
      {"register", 503, "later", [&] { return c->LogSet->Create({"web", "x", "", "", ""}).err; },
       "Could not retrieve log web: later", ErrorKind::kStatus},
      {"set_host", 200, refused, [&] { return c->LogSet->Update({"HS", "web", "x"}).err; },
       "failed to update log set web: quota exceeded", ErrorKind::kRefusal},
      {"set_host", 500, "internal\nerror", [&] { return c->LogSet->Update({"HS", "web", "x"}).err; },
       "Could not retrieve log set web: internal\nerror", ErrorKind::kStatus},
      {"rm_host", 200, R"({"response":"nope","reason":"r","host_key":"FROMREPLY"})",
       [&] { return c->LogSet->Delete({"HS"}); }, "failed to delete log set FROMREPLY: r", ErrorKind::kRefusal},
      {"rm_host", 410, "gone", [&] { return c->LogSet->Delete({"HS"}); },
       "failed to delete log set HS: gone", ErrorKind::kStatus},
      {"list_logtypes_default", 200, refused, [&] { return c->LogType->ReadDefault({}).err; },
       "failed to retrieve default log type list: quota exceeded", ErrorKind::kRefusal},
      {"list_logtypes_default", 500, "x", [&] { return c->LogType->ReadDefault({}).err; },
       "Could not retrieve default log set info: x", ErrorKind::kStatus},
      {"list_logtypes", 200, R"({"response":"OK"})", [&] { return c->LogType->Read({}).err; },
       "failed to retrieve default log type list: ", ErrorKind::kRefusal},
      {"list_logtypes", 500, "y", [&] { return c->LogType->Read({}).err; },
       "Could not retrieve default log set info: y", ErrorKind::kStatus},
      {"get_user", 503, "down", [&] { return c->User->Read({}).err; },
       "Could not retrieve account info: down", ErrorKind::kStatus},
      {"get_user", 503, "down", [&] { return c->LogSet->Read({"HS", "web"}).err; },
       "Could not retrieve account info: down", ErrorKind::kStatus},
      // A redirect is not followed: it is a status error like any other.
      {"get_log", 302, "moved", [&] { return c->Log->Read({"HS", "LK"}).err; },
       "Could not retrieve log LK: moved", ErrorKind::kStatus},
  };
  for (const Case& k : kCases) {
    // Drops the fault of the row before, so only this row's request kind gets a prepared reply.
    emu_->ClearFaults();
    emulator::Fault f;
    f.status = k.status;
    f.body = k.body;
    // The redirect points back at the emulator itself, so a client that followed it would leave a
    // second request on record and fail the count below.
    if (k.status == 302) f.location = emu_->url();
    emu_->SetFault(k.kind, f);
    emu_->ClearRequests();
    base::Error err = k.call();
    // Stops before the kind is taken from an error that is not set.
    ASSERT_TRUE(err) << k.kind << " " << k.status;
    EXPECT_EQ(err.Text(), k.want) << k.kind << " " << k.status;
    EXPECT_EQ(KindOf(err), k.want_kind) << k.kind << " " << k.status;
    // One request and no more: a 502 or 503 is not tried again, and the 302 is not followed.
    EXPECT_EQ(emu_->Requests().size(), 1u) << k.kind << " " << k.status;
  }
}

// A long body or reason is quoted up to 4 KiB, cut at a character boundary, with the count of
// the bytes left out.
TEST_F(ErrorTest, ErrorTextsQuoteAtMost4KiB) {
  // Leaves room for one byte under the limit of 4096, so the two-byte character put after it would
  // be split. That text has 4095 + 2 + 2 = 4099 bytes; the quote ends at 4095, and the character
  // and "zz" make up the 4 bytes counted as left out.
  const std::string a4095(4095, 'a');
  struct Case {
    bool refusal;
    std::string text;  // the body, or the reason of a refusal
    std::string want;  // after the error's prefix
  };
  // The limit counts the quoted text alone, not the prefix before it. At 4096 bytes the quote is
  // complete and has no suffix, at 4097 one byte is missing, and 10000 bytes leave 10000 - 4096 =
  // 5904.
  const Case kCases[] = {
      {false, std::string(4096, 'b'), std::string(4096, 'b')},
      {false, std::string(4097, 'b'), std::string(4096, 'b') + "\u2026 (1 more bytes)"},
      {false, std::string(10000, 'b'), std::string(4096, 'b') + "\u2026 (5904 more bytes)"},
      // A two-byte character across the cut is left out whole.
      {false, a4095 + "\u00e9" + "zz", a4095 + "\u2026 (4 more bytes)"},
      {true, std::string(5000, 'r'), std::string(4096, 'r') + "\u2026 (904 more bytes)"},
  };
  for (const Case& c : kCases) {
    // Marks a failing row by its length, since the text itself runs to thousands of bytes.
    SCOPED_TRACE(c.text.size());
    emu_->ClearFaults();
    if (c.refusal) {
      Fault("set_log", 200, nlohmann::json{{"response", "error"}, {"reason", c.text}}.dump());
    } else {
      Fault("set_log", 500, c.text);
    }
    base::Error err = client_->Log->Update({"LK", "app", "", "token", "1M", ""}).err;
    // The two prefixes tell the sources apart: a refusal quotes only the decoded reason, a status
    // error the whole body.
    const std::string prefix = c.refusal ? "failed to update log app: " : "Could not retrieve log app: ";
    EXPECT_EQ(err.Text(), prefix + c.want);
  }
}

// Creates and reads must hand back an object with a usable key, so an "ok" without one is reported
// as a refusal. The rows separate two failures. Either there is no object, which includes a bare
// string under "log" and a lone "log_key", or the object has no key, which includes the number 7
// and an empty string.
TEST_F(ErrorTest, OkReplyWithoutItsObjectIsARefusal) {
  struct Case {
    const char* kind;
    std::string body;
    std::function<base::Error()> call;
    std::string want;
  };
  auto& c = client_;
  auto create = [&] { return c->Log->Create({"HS", "app", "-1", "token", "", ""}).err; };
  auto read = [&] { return c->Log->Read({"HS", "LK"}).err; };
  auto set_create = [&] { return c->LogSet->Create({"web", "x", "", "", ""}).err; };
  const Case kCases[] = {
      {"new_log", R"({"response":"ok","log_key":"LK"})", create, "failed to create log app: the reply holds no log"},
      {"new_log", R"({"response":"ok","log":{"name":"app"}})", create,
       "failed to create log app: the reply's log has no key"},
      {"new_log", R"({"response":"ok","log":{"key":7}})", create,
       "failed to create log app: the reply's log has no key"},
      {"get_log", R"({"response":"ok"})", read, "failed to get log LK: the reply holds no log"},
      {"get_log", R"({"response":"ok","log":"LK"})", read, "failed to get log LK: the reply holds no log"},
      {"get_log", R"({"response":"ok","log":{"key":""}})", read, "failed to get log LK: the reply's log has no key"},
      {"register", R"({"response":"ok","host_key":"HS"})", set_create,
       "failed to create log web: the reply holds no log set"},
      {"register", R"({"response":"ok","host":{}})", set_create,
       "failed to create log web: the reply's log set has no key"},
  };
  for (const Case& k : kCases) {
    emu_->ClearFaults();
    Fault(k.kind, 200, k.body);
    base::Error err = k.call();
    ASSERT_TRUE(err) << k.body;
    EXPECT_EQ(err.Text(), k.want) << k.body;
    // The kind stays a refusal although the service said "ok", so callers need no further kind for
    // an incomplete reply.
    EXPECT_EQ(KindOf(err), ErrorKind::kRefusal) << k.body;
  }
}

// The service has applied an update it answers "ok"; the object in the reply is optional.
TEST_F(ErrorTest, OkUpdateRepliesNeedNoObject) {
  // AddLogSet and AddLog return the new entries' keys, which the updates below pass as a real
  // caller would.
  const std::string set = emu_->account().AddLogSet("web", "x");
  emulator::EmuLog l;
  l.name = "app";
  const std::string log = emu_->account().AddLog(set, l);
  struct Case {
    const char* kind;
    std::string body;
  };
  // These are shapes that a create or a read turns down in the test above: no object, a string in
  // its place, a lone key, an empty object. An update accepts them because its caller already
  // holds the key.
  const Case kCases[] = {
      {"set_log", R"({"response":"ok"})"},
      {"set_log", R"({"response":"ok","log":"LK"})"},
      {"set_host", R"({"response":"ok","host_key":"HS"})"},
      {"set_host", R"({"response":"ok","host":{}})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.body);
    emu_->ClearFaults();
    Fault(k.kind, 200, k.body);
    // Wrapped in a std::string so that the characters are compared; == on the bare pointer and the
    // literal would compare addresses.
    if (std::string(k.kind) == "set_log") {
      EXPECT_FALSE(client_->Log->Update({log, "app", "", "token", "1M", ""}).err);
    } else {
      EXPECT_FALSE(client_->LogSet->Update({set, "web", "x"}).err);
    }
  }
  // A refusal is still one.
  Fault("set_log", 200, R"({"response":"error","reason":"Log not found"})");
  // Dropping the need for an object must not hide a real refusal: the "response" is still checked
  // and the reason quoted.
  EXPECT_EQ(client_->Log->Update({log, "app", "", "token", "1M", ""}).err.Text(),
            "failed to update log app: Log not found");
}

// IsNotFound needs both a refusal and a reason that says so. The test changes one of these at a
// time: the right answer first, then the words with the wrong kind, then the right kind with other
// words, and finally errors that never came from a reply.
TEST_F(ErrorTest, NotFoundOnlyForARefusalSayingSo) {
  // The service's own answer for an unknown log.
  auto [log, err] = client_->Log->Read({"HS", "no-such-log"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to get log no-such-log: Log not found");
  EXPECT_TRUE(IsNotFound(err));

  // A proxy's or router's 404 says "not found" too, but is no answer about the log.
  Fault("get_log", 404, "404 page not found");
  auto [log2, err2] = client_->Log->Read({"HS", "LK"});
  ASSERT_TRUE(err2);
  // Makes sure the words really are in the text, so the check that follows proves that the error's
  // kind decides and not the wording alone.
  EXPECT_NE(err2.Text().find("not found"), std::string::npos);
  EXPECT_FALSE(IsNotFound(err2));

  // Refusals for other reasons do not count either.
  Fault("get_log", 200, R"({"response":"error","reason":"rate limited"})");
  EXPECT_FALSE(IsNotFound(client_->Log->Read({"HS", "LK"}).err));

  // Nor does a transport failure.
  std::string url = emu_->url();
  client_.reset();  // closes its kept-alive connection, so the server stops at once
  emu_->Stop();
  ClientOptions o;
  // The address was copied before the emulator stopped, so this client connects to a port where
  // nothing answers. It has to be a new client, since client_ is empty from the reset on.
  o.api_url = url;
  auto [log3, err3] = NewClient(kAccountKey, o)->Log->Read({"HS", "LK"});
  ASSERT_TRUE(err3);
  EXPECT_EQ(KindOf(err3), ErrorKind::kTransport);
  EXPECT_FALSE(IsNotFound(err3));
  // A plain error with fitting words does not count either, as no refusal by the service stands
  // behind it.
  EXPECT_FALSE(IsNotFound(base::Error::New("log not found")));
}

TEST_F(ErrorTest, AccountKeyNeverInErrorTexts) {
  const std::string key = kAccountKey;
  // The body echoes the key as a proxy or service might, and a status error quotes the body, so
  // the mask has to be applied to the quote.
  Fault("get_log", 500, "bad request: user_key=" + key + " rejected");
  auto [log, err] = client_->Log->Read({"HS", "LK"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find(key), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("[account key]"), std::string::npos) << err.Text();

  // This reply has no "host_key", and a refused delete names the set by the reply, so the expected
  // text has nothing between "log set " and the colon. The reason is masked just as a body is.
  Fault("rm_host", 200, R"({"response":"error","reason":"key )" + key + R"( is revoked"})");
  base::Error del = client_->LogSet->Delete({"HS"});
  EXPECT_EQ(del.Text(), "failed to delete log set : key [account key] is revoked");
}

// The key in every form a reply may echo it in: raw, percent-encoded with either hex case
// (blanks as "+" or "%20"), JSON-escaped. A short key is masked only where it stands alone.
TEST_F(ErrorTest, AccountKeyMaskedInEveryEncoding) {
  struct Case {
    std::string key, body, want;
  };
  const std::string key = "k/y+z =q";
  // The fourth row mixes %2f and %2B in one text, so comparing against one fully upper-case and
  // one fully lower-case form would not be enough. In the short-key row "ab" stays inside "table"
  // and "cab" but is masked after "%41", because the digits of an escape do not join it to a word.
  // The eight-character key is masked even between "x" and "y".
  const Case kCases[] = {
      {key, "bad " + key + ".", "bad [account key]."},
      {key, "user_key=k%2Fy%2Bz+%3Dq&x=1", "user_key=[account key]&x=1"},
      {key, "user_key=k%2fy%2bz+%3dq", "user_key=[account key]"},
      {key, "user_key=k%2fy%2Bz%20%3Dq", "user_key=[account key]"},
      {key, R"({"user_key":"k\/y+z =q"})", R"({"user_key":"[account key]"})"},
      {key, R"({"user_key":"k\u002fy\u002Bz =q"})", R"({"user_key":"[account key]"})"},
      {key, "twice: " + key + key, "twice: [account key][account key]"},
      // A short key is masked only where it stands alone.
      {"ab", "table ab cab ab. %41ab", "table [account key] cab [account key]. %41[account key]"},
      {"ab", "abc xab", "abc xab"},
      {"7c1e9b20", "x7c1e9b20y", "x[account key]y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    // The mask depends on the key the client was built with, so each row needs its own client. The
    // prepared replies are sent whatever key the request carries.
    auto client = NewClient(c.key, Options());
    Fault("get_log", 500, c.body);
    EXPECT_EQ(client->Log->Read({"HS", "LK"}).err.Text(), "Could not retrieve log LK: " + c.want);
    // The same in a refusal's reason, and in a refused account read's reason.
    Fault("get_log", 200, nlohmann::json{{"response", "error"}, {"reason", c.body}}.dump());
    // Writing the row's text through JSON escapes its backslashes once more, and reading the reply
    // undoes that. The reason is then the same text as the raw body above, so the same expectation
    // holds.
    EXPECT_EQ(client->Log->Read({"HS", "LK"}).err.Text(), "failed to get log LK: " + c.want);
    Fault("get_user", 200, nlohmann::json{{"response", "error"}, {"reason", c.body}}.dump());
    // Goes through LogSet's Read because User's Read returns a refused reply as a value and would
    // give no error text to check.
    EXPECT_EQ(client->LogSet->Read({"HS", ""}).err.Text(), "failed to read account: " + c.want);
  }
}

// ---- The account read behind LogSetClient.Read -----------------------------------------

class LogSetReadTest : public EmulatorTest {};

// A key, when given, is the sole criterion and the name is ignored; the name counts only when the
// key is empty. Falling back to the name would tie a caller that holds a deleted set's key to a
// different set.
TEST_F(LogSetReadTest, AKeyMatchesOnlyItsSetAndANameOnlyWithoutAKey) {
  std::string alpha = emu_->account().AddLogSet("alpha", "here");
  std::string beta1 = emu_->account().AddLogSet("beta", "one");
  std::string beta2 = emu_->account().AddLogSet("beta", "two");
  struct Case {
    std::string key, name, want;  // want empty: no such log set
  };
  // Two sets share the name "beta", so the rows can tell the first match by name from the exact
  // match by key. In the last row "alpha" does exist, and the read must still report the set as
  // missing.
  const Case kCases[] = {
      {"", "beta", beta1},        // by name alone: the first in the account wins
      {beta2, "", beta2},         // by key alone
      {beta2, "alpha", beta2},    // the key decides, wherever another set of the name sits
      {beta2, "beta", beta2},     // a later set is never re-keyed to an earlier namesake
      {"gone", "alpha", ""},      // a key no set has: gone, whatever the name
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key + "/" + c.name);
    auto [set, err] = client_->LogSet->Read({c.key, c.name});
    if (c.want.empty()) {
      EXPECT_TRUE(IsNoSuchLogSet(err)) << err.Text();
      EXPECT_EQ(set, nullptr);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // The key is compared and not the name, since both "beta" sets would pass a check by name.
    EXPECT_EQ(set->Key, c.want);
  }
  auto [set, err] = client_->LogSet->Read({alpha, ""});
  ASSERT_FALSE(err);
  EXPECT_EQ(set->Location, "here");
  EXPECT_EQ(set->Name, "alpha");

  auto [none, missing] = client_->LogSet->Read({"nope", "nothing"});
  // With both a key and a name given, the text names the key, the one the search went by.
  EXPECT_EQ(missing.Text(), "No such log set with key nope");
  EXPECT_TRUE(IsNoSuchLogSet(missing));
  EXPECT_EQ(none, nullptr);
}

TEST_F(LogSetReadTest, EmptyTextsNeverMatch) {
  // A set without a key would hand the caller an empty ID; a request without a key must not
  // match it, nor a set without a name match a request without one.
  Fault("get_user", 200, R"({"response":"ok","hosts":[{"key":"","name":"web"},
      {"key":"k2","name":""},{"key":"k3","name":"web"}]})");
  // Passes over the first entry, which has the right name but an empty key, and the second, which
  // has no name, and so arrives at k3.
  auto [set, err] = client_->LogSet->Read({"", "web"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(set->Key, "k3");
  EXPECT_EQ(set->Location, "");  // no "hostname" in the reply
  // The fault still applies, so this searches the same three entries. Two empty texts match
  // neither the empty key of the first nor the empty name of the second.
  EXPECT_TRUE(IsNoSuchLogSet(client_->LogSet->Read({"", ""}).err));
}

TEST_F(LogSetReadTest, RefusedOrUnreadableAccountIsNotAMissingSet) {
  // The set does exist, so "no such log set" would be a false answer in the reads below; each must
  // say that the account could not be read.
  emu_->account().AddLogSet("web", "x");
  // The wrong key: the service refuses the account read.
  ClientOptions o = Options();
  auto wrong = NewClient("revoked-key", o);
  auto [set, err] = wrong->LogSet->Read({"", "web"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to read account: Invalid user key");
  EXPECT_FALSE(IsNoSuchLogSet(err));

  // The account read itself still hands back whatever a 200 reply said.
  auto [user, uerr] = wrong->User->Read({});
  // User's Read does not judge the "response" field, which leaves the refusal to its caller.
  // LogSet's Read does judge it, as the same client shows above.
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(user->Response, "error");
  EXPECT_EQ(user->ResponseReason, "Invalid user key");

  struct Case {
    const char* body;
    std::string want;
  };
  // The reason is quoted when there is one, otherwise the "response" value itself. Only the last
  // row counts as an account that was read: its list is empty, so the set is truly missing, and
  // the extra "HOSTS" does not displace "hosts".
  const Case kCases[] = {
      {"<html>maintenance</html>", "failed to read account: the reply is not a JSON object"},
      {R"({"response":"error"})", "failed to read account: the service answered \"error\""},
      {R"({"response":"error","reason":"Account suspended"})", "failed to read account: Account suspended"},
      // Without an "ok" or without a list of sets, the reply says nothing about the set.
      {R"({"hosts":[]})", "failed to read account: the reply has no \"response\""},
      {R"({})", "failed to read account: the reply has no \"response\""},
      {R"({"response":"ok"})", "failed to read account: the reply has no list of log sets (\"hosts\")"},
      {R"({"response":"ok","hosts":{"key":"k"}})",
       "failed to read account: the reply has no list of log sets (\"hosts\")"},
      {R"({"response":"ok","hosts":"k"})",
       "failed to read account: the reply has no list of log sets (\"hosts\")"},
      {R"({"response":"ok","hosts":[],"HOSTS":null})", "No such log set with key k"},
  };
  for (const Case& c : kCases) {
    Fault("get_user", 200, c.body);
    base::Error read = client_->LogSet->Read({"k", "web"}).err;
    EXPECT_EQ(read.Text(), c.want) << c.body;
    // The lookup of a log's set reads the account the same way.
    base::Error held = client_->LogSet->KeyOfSetHolding("l").err;
    // Both calls must agree on whether the account was readable. Texts are compared only for
    // unreadable accounts, because a missing set is described by its key in one call and looked up
    // by a log in the other.
    EXPECT_EQ(IsNoSuchLogSet(held), IsNoSuchLogSet(read)) << held.Text();
    if (!IsNoSuchLogSet(read)) {
      EXPECT_EQ(held.Text(), c.want);
    }
  }
}

// ---- Bounded replies --------------------------------------------------------------------

class LimitTest : public EmulatorTest {};

// The client stops reading a reply over 16 MiB and names its size; a reply of exactly 16 MiB
// is read.
TEST_F(LimitTest, RepliesOver16MiBAreRefused) {
  emulator::Fault f;
  f.body_mib = 16;
  emu_->SetFault("list_logtypes", f);
  auto [types, err] = client_->LogType->Read({});
  // Cuts the message short, since a failure here could carry a very long text.
  ASSERT_FALSE(err) << err.Text().substr(0, 200);
  EXPECT_FALSE(types.empty());

  // The size limit comes before the status: 17 MiB, or 17 * 1048576 = 17825792 bytes, gives the
  // same error for a success and for a 500.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    f.body_mib = 17;
    f.status = status == 200 ? 0 : status;
    emu_->SetFault("list_logtypes", f);
    base::Error big = client_->LogType->Read({}).err;
    ASSERT_TRUE(big);
    // Shows that no part of the huge body is quoted beyond a short message.
    EXPECT_LT(big.Text().size(), 400u);
    EXPECT_NE(big.Text().find("larger than the 16 MiB limit (17825792 bytes)"), std::string::npos)
        << big.Text().substr(0, 400);
    // A transport error even with status 500, because the reply was not taken in full and so
    // cannot be judged as a status error.
    EXPECT_EQ(KindOf(big), ErrorKind::kTransport);
  }
}

// Replies nested deeper than 512 levels are refused before they are read; 512 levels are read.
TEST_F(LimitTest, DeeplyNestedRepliesAreRefused) {
  emulator::Fault f;
  f.nest = 511;  // "apps" sits inside the reply's own object: 512 levels
  emu_->SetFault("get_user", f);
  auto [user, err] = client_->User->Read({});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(user->Response, "ok");
  // The deep value arrives as a single element of Apps; its inner levels are not spread out.
  EXPECT_EQ(user->Apps.size(), 1u);

  // With the reply's own object, 512 makes 513 levels, the first depth over the limit. The second
  // depth is one at which a reader that recurses once per level could exhaust its stack.
  for (int levels : {512, 100000}) {
    SCOPED_TRACE(levels);
    f.nest = levels;
    emu_->SetFault("get_user", f);
    EXPECT_EQ(client_->LogSet->Read({"k", ""}).err.Text(),
              "failed to read account: the reply is nested deeper than 512 levels");
    emu_->SetFault("list_logtypes", f);
    EXPECT_EQ(client_->LogType->Read({}).err.Text(),
              "failed to retrieve default log type list: the reply is nested deeper than 512 levels");
  }
}

// ---- Whole operations against the emulator ---------------------------------------------

class RoundTripTest : public EmulatorTest {};

// The steps build on each other and must stay in this order: each uses keys returned by an earlier
// one, and the deletions come last.
TEST_F(RoundTripTest, LogSetAndLogLifecycle) {
  auto [set, err] = client_->LogSet->Create({"web", "nonlocation", "", "", ""});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(set->Key.empty());
  EXPECT_EQ(set->Location, "nonlocation");

  auto [updated, uerr] = client_->LogSet->Update({set->Key, "web2", "dc1"});
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(updated->Name, "web2");
  EXPECT_EQ(updated->Location, "dc1");

  auto [log, lerr] = client_->Log->Create({set->Key, "access", "31536000000", "syslog", "nginx", "/var/log/a"});
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_FALSE(log->Token.empty());
  // The retention is sent as text and returned as a number. This one does not fit in 32 bits, so
  // it also checks that the field is wide enough.
  EXPECT_EQ(log->Retention, 31536000000);
  EXPECT_EQ(log->Source, "syslog");
  EXPECT_EQ(log->Filename, "/var/log/a");

  auto [defaults, derr] = client_->LogType->ReadDefault({});
  ASSERT_FALSE(derr) << derr.Text();
  auto [all, aerr] = client_->LogType->Read({});
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_LT(defaults.size(), all.size());
  bool known = false;
  // The log was created with the type "nginx" but comes back with a type key, so the loop looks
  // for the default type that has both that key and that shortcut.
  for (const LogType& t : defaults) known |= t.Key == log->Type && t.Shortcut == "nginx";
  EXPECT_TRUE(known) << log->Type;

  auto [changed, cerr] = client_->Log->Update({log->Key, "access2", "", "api", "2W", ""});
  ASSERT_FALSE(cerr) << cerr.Text();
  // Reads the log again instead of trusting the update's result, since an update may succeed
  // without returning the object.
  auto [read, rerr] = client_->Log->Read({set->Key, log->Key});
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(read->Name, "access2");
  // "2W" comes back in milliseconds: 14 * 24 * 3600 * 1000 = 1209600000.
  EXPECT_EQ(read->Retention, 1209600000);
  EXPECT_EQ(read->Source, "api");
  // An empty field in an update clears the stored value; it does not mean "leave unchanged".
  EXPECT_EQ(read->Type, "");

  auto [found, ferr] = client_->LogSet->Read({set->Key, ""});
  ASSERT_FALSE(ferr) << ferr.Text();
  ASSERT_EQ(found->Logs.size(), 1u);
  EXPECT_EQ(found->Logs[0].Key, log->Key);

  // Deleting from a set the log is not in is refused.
  auto other = emu_->account().AddLogSet("other", "");
  // Has to run before the real deletion, or the refusal could just as well be due to the log being
  // gone. The delete calls return an error, so true means refused.
  EXPECT_TRUE(client_->Log->Delete({other, log->Key}));
  EXPECT_FALSE(client_->Log->Delete({set->Key, log->Key}));
  EXPECT_TRUE(IsNotFound(client_->Log->Read({set->Key, log->Key}).err));
  EXPECT_FALSE(client_->LogSet->Delete({set->Key}));
  // Once deleted, the set is missing from an account that can still be read, the one case
  // IsNoSuchLogSet stands for.
  EXPECT_TRUE(IsNoSuchLogSet(client_->LogSet->Read({set->Key, ""}).err));
}

}  // namespace
}  // namespace leclient
