// Endpoint, trust, stop and sharing rules of the client's transport, against the emulator.

#include "leclient/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "leclient/test_fixture.h"
#include "tools/emulator/certs.h"

namespace leclient {
namespace {

using testing::EmulatorTest;
using testing::kAccountKey;
using testing::KindOf;
using testing::ScopedEnv;
using testing::StartEmulator;
using testing::TempFile;

TEST(EncodeForm, StandardFormEncoding) {
  struct Case {
    Form form;
    std::string want;
  };
  // The rows cover the form without fields, which gives an empty string, and a field with an empty
  // value, which keeps its "=". The newline must come out as "%0A" with its leading zero. In the
  // last row the bytes 0x42, 0x5F and 0x61 set the order, so upper case precedes "_" and lower
  // case follows it.
  const Case kCases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
      {{{"empty", ""}}, "empty="},
      {{{"x", "a b+c&d=e/f"}}, "x=a+b%2Bc%26d%3De%2Ff"},
      {{{"x", "-_.~AZaz09"}}, "x=-_.~AZaz09"},
      {{{"x", "\xc3\xa9\n%"}}, "x=%C3%A9%0A%25"},
      {{{"B", "1"}, {"a", "2"}, {"_", "3"}}, "B=1&_=3&a=2"},  // byte order
  };
  for (const Case& c : kCases) EXPECT_EQ(EncodeForm(c.form), c.want);
}

class EndpointTest : public EmulatorTest {
 protected:
  // Asks for a new client on each call, so the URL goes through the constructor's checks anew. The
  // result is the error of one read, empty when the read succeeded.
  base::Error ReadWith(const std::string& url) {
    ClientOptions o;
    o.api_url = url;
    return NewClient(kAccountKey, o)->LogType->ReadDefault({}).err;
  }
};

TEST_F(EndpointTest, PlainHttpOnlyToLoopback) {
  // The accepted rows use the emulator's real port, so they must complete a request and not merely
  // pass the check.
  const std::string port = std::to_string(emu_->port());
  struct Case {
    std::string url;
    bool refused;  // refused as a setting, before anything is sent
  };
  const Case kCases[] = {
      {"http://127.0.0.1:" + port + "/", false},
      {"http://localhost:" + port + "/", false},
      {"HTTP://LocalHost:" + port, false},
      {"http://127.0.0.1@example.com/", true},  // user information, then the real host
      {"http://127.0.0.1:" + port + "@example.com/", true},
      {"http://example.com/", true},
      {"http://127.0.0.1.example.com:" + port + "/", true},
      {"http://10.0.0.1/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"ftp://127.0.0.1:" + port + "/", true},
      {"file:///etc/passwd", true},
      {"127.0.0.1:" + port, true},  // no scheme
      {"not a url", true},
  };
  for (const Case& c : kCases) {
    // Empties the record, so the counts below belong to this row alone.
    emu_->ClearRequests();
    base::Error err = ReadWith(c.url);
    if (c.refused) {
      ASSERT_TRUE(err) << c.url;
      EXPECT_EQ(KindOf(err), ErrorKind::kSetting) << c.url;
      // The text must name the variable, so that the user knows which setting to correct.
      EXPECT_NE(err.Text().find("LOGENTRIES_API_URL"), std::string::npos) << err.Text();
      EXPECT_TRUE(emu_->Requests().empty()) << c.url;
    } else {
      EXPECT_FALSE(err) << c.url << ": " << err.Text();
      EXPECT_EQ(emu_->Requests().size(), 1u) << c.url;
    }
  }
  // Loopback IPv6 is accepted as a setting (nothing listens there, so the transfer fails).
  base::Error v6 = ReadWith("http://[::1]:" + port + "/");
  // No error is accepted as well, in case something does answer on that port. What must not come
  // back is a setting error.
  if (v6) {
    EXPECT_EQ(KindOf(v6), ErrorKind::kTransport) << v6.Text();
  }
}

TEST_F(EndpointTest, EnvironmentSettings) {
  {
    ScopedEnv url("LOGENTRIES_API_URL", emu_->url());
    ScopedEnv ca("LOGENTRIES_CA_FILE", "");  // empty counts as unset
    ClientOptions o = ClientOptions::FromEnvironment();
    EXPECT_EQ(o.api_url, emu_->url());
    EXPECT_EQ(o.ca_file, "");
    // No options are passed here, so the request can reach the emulator just by way of the
    // environment variable.
    EXPECT_FALSE(NewClient(kAccountKey)->LogType->Read({}).err);
    EXPECT_EQ(emu_->Requests().size(), 1u);
  }
  {
    // An unset variable leaves api_url empty; the default endpoint is filled in later, by the
    // Transport constructor.
    ScopedEnv url("LOGENTRIES_API_URL", std::nullopt);
    EXPECT_EQ(ClientOptions::FromEnvironment().api_url, "");
  }
}

TEST_F(EndpointTest, ProxiesIgnoredForLoopback) {
  // Nothing listens on the proxy's port: a request sent through it would fail.
  ScopedEnv http("http_proxy", "http://127.0.0.1:9");
  ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  // An exemption already set on the test machine would let the request through by itself and hide
  // a missing NOPROXY option, so both spellings are unset.
  ScopedEnv none("NO_PROXY", std::nullopt);
  ScopedEnv none_lower("no_proxy", std::nullopt);
  base::Error err = ReadWith(emu_->url());
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(EndpointTest, RedirectIsNotFollowed) {
  // The redirect points at a path the emulator answers normally; following it would succeed.
  emulator::Fault f;
  // A 307 keeps the method and the body, so a client that followed it would repeat the same POST
  // and get a normal answer.
  f.status = 307;
  f.location = emu_->url() + "elsewhere";
  f.body = "see elsewhere";
  emu_->SetFault("list_logtypes", f);
  base::Error err = client_->LogType->Read({}).err;
  // The redirect's body ends up in the error text, which shows that the 307 itself was handled as
  // the reply. The single request confirms that nothing was sent on.
  EXPECT_EQ(err.Text(), "Could not retrieve default log set info: see elsewhere");
  EXPECT_EQ(emu_->Requests().size(), 1u);
}

// ---- HTTPS ----------------------------------------------------------------------------

class HttpsTest : public ::testing::Test {
 protected:
  // Starts the emulator with TLS. The authority's certificate must be there, because the tests
  // hand it to the client as the CA file; a failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    emulator::Options o;
    o.tls = true;
    emu_ = StartEmulator(o);
    ASSERT_NE(emu_, nullptr);
    ASSERT_FALSE(emu_->ca_pem().empty());
  }
  // An empty ca_file leaves libcurl with the system's trust store, and an empty url means the
  // emulator's own.
  base::Error ReadWith(const std::string& ca_file, std::string url = {}) {
    ClientOptions o;
    o.api_url = url.empty() ? emu_->url() : url;
    o.ca_file = ca_file;
    return NewClient(kAccountKey, o)->LogType->ReadDefault({}).err;
  }
  std::unique_ptr<emulator::Emulator> emu_;
};

TEST_F(HttpsTest, TrustsTheGivenAuthority) {
  TempFile ca(emu_->ca_pem());
  base::Error err = ReadWith(ca.path());
  EXPECT_FALSE(err) << err.Text();
  // Host verification is on, so the certificate must also cover the name localhost and not just
  // the address in the emulator's URL.
  err = ReadWith(ca.path(), "https://localhost:" + std::to_string(emu_->port()) + "/");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(emu_->Requests().size(), 2u);
}

TEST_F(HttpsTest, UnknownAuthorityFailsVerification) {
  // Without a CA file the system's trust store applies, and it does not know the emulator's
  // authority.
  base::Error err = ReadWith("");
  ASSERT_TRUE(err);
  EXPECT_EQ(KindOf(err), ErrorKind::kTransport);
  EXPECT_NE(err.Text().find("certificate"), std::string::npos) << err.Text();

  // Another authority in the bundle is no better: there is no fallback.
  auto [other, oerr] = emulator::MakeThrowawayTls();
  ASSERT_FALSE(oerr);
  // This bundle is valid PEM and passes the constructor's check, so the failure has to come from
  // the TLS handshake.
  TempFile wrong(other.ca_cert_pem);
  err = ReadWith(wrong.path());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("certificate"), std::string::npos) << err.Text();
  // Verification fails during the handshake, before any HTTP bytes are sent, so the emulator has
  // no request to record.
  EXPECT_TRUE(emu_->Requests().empty());
}

TEST_F(HttpsTest, UnusableCaFileFailsEveryRequestUnsent) {
  TempFile empty("");
  TempFile not_pem("just text\n");
  struct Case {
    std::string path;
    std::string want;
  };
  // The first row fails on opening the file, the next two on the search for a certificate. For the
  // directory just the variable's name is expected, because the failure may show on opening or on
  // reading.
  const Case kCases[] = {
      {"/nonexistent/ca.pem", "LOGENTRIES_CA_FILE: cannot read \"/nonexistent/ca.pem\""},
      {empty.path(), "holds no PEM certificate"},
      {not_pem.path(), "holds no PEM certificate"},
      {"/", "LOGENTRIES_CA_FILE"},  // a directory
  };
  for (const Case& c : kCases) {
    for (int i = 0; i < 2; i++) {
      base::Error err = ReadWith(c.path);
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(KindOf(err), ErrorKind::kSetting) << c.path;
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    }
  }
  // The CA file is checked when the Transport is made, so none of these reads gets as far as a
  // connection.
  EXPECT_TRUE(emu_->Requests().empty());
}

// ---- Stop -----------------------------------------------------------------------------

class StopTest : public EmulatorTest {};

TEST_F(StopTest, StopEndsARequestInFlight) {
  emulator::Fault slow;
  // Much longer than the limits below, so the test cannot pass because the answer happened to
  // arrive.
  slow.delay = std::chrono::minutes(10);
  emu_->SetFault("get_log", slow);

  std::stop_source stop;
  base::Error err;
  auto started = std::chrono::steady_clock::now();
  // The thread writes err and the test reads it after join, so the two do not race.
  std::thread reader([&] { err = client_->Log->Read({"HS", "LK"}, stop.get_token()).err; });
  // The stop must come after the request has arrived. Earlier, Post would refuse it before
  // sending, and the test would cover the wrong path.
  ASSERT_TRUE(emu_->WaitForRequests(1, std::chrono::minutes(2)));
  stop.request_stop();
  reader.join();
  // Far below the service's delay: the request did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  ASSERT_TRUE(err);
  EXPECT_EQ(KindOf(err), ErrorKind::kTransport);
  EXPECT_NE(err.Text().find("stopped"), std::string::npos) << err.Text();

  // The client stays usable; the abandoned connection is not reused.
  emu_->ClearFaults();
  auto [log, again] = client_->Log->Read({"HS", "LK"});
  // This is the emulator's own answer for a log it does not have, so a complete reply came back
  // after the abandoned one.
  EXPECT_EQ(again.Text(), "failed to get log LK: Log not found");
}

TEST_F(StopTest, StoppedBeforeSendingSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  // Delete is a change request, yet it fails too: Post looks at the stop before it asks which kind
  // of request it has.
  base::Error err = client_->LogSet->Delete({"HS"}, stop.get_token());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("stopped"), std::string::npos) << err.Text();
  EXPECT_TRUE(emu_->Requests().empty());
}

// Stop and a change request: one that has not started fails at once, unsent; one in flight
// runs to its end, so its outcome is known.
TEST_F(StopTest, AChangeRequestInFlightRunsToItsEnd) {
  emulator::Fault slow;
  // Long enough for the stop to arrive while the request is still waiting, short enough to let the
  // request finish.
  slow.delay = std::chrono::milliseconds(300);
  emu_->SetFault("register", slow);
  std::stop_source stop;
  base::Result<std::shared_ptr<LogSet>> created;
  std::thread creator([&] { created = client_->LogSet->Create({"web", "x", "", "", ""}, stop.get_token()); });
  ASSERT_TRUE(emu_->WaitForRequests(1, std::chrono::minutes(2)));
  stop.request_stop();
  creator.join();
  // The stop was requested before the answer came, so success here means that the change request
  // ignored it.
  ASSERT_FALSE(created.err) << created.err.Text();
  ASSERT_EQ(emu_->account().LogSets().size(), 1u);
  // The key the client returned must be the one the emulator stored, which shows that the reply
  // was read to its end.
  EXPECT_EQ(created.value->Key, emu_->account().LogSets()[0].key);

  // After the stop, no request starts.
  base::Error later = client_->LogSet->Create({"db", "x", "", "", ""}, stop.get_token()).err;
  // This wording comes from the check at the top of Post, so the second request failed before it
  // took a handle. The count below stays at one for the same reason.
  EXPECT_NE(later.Text().find("stopped before it was sent"), std::string::npos) << later.Text();
  EXPECT_EQ(emu_->Requests().size(), 1u);
}

// ---- The stall guard ------------------------------------------------------------------

class StallTest : public EmulatorTest {
 protected:
  // Keeps the fixture's other options and replaces the timeout, which sets both the connect and
  // the stall limit.
  std::shared_ptr<Client> Guarded(const std::string& timeout) {
    ClientOptions o = Options();
    o.api_timeout = timeout;
    return NewClient(kAccountKey, o);
  }
};

// A transfer that receives nothing for the guard's time fails, whether the service never
// answers, stops half-way through a body, or never ends a chunked one.
TEST_F(StallTest, ATransferWithoutDataFails) {
  // One client serves all the rows, so the later ones also show that it still works after a
  // transfer was abandoned.
  auto client = Guarded("0.3");
  struct Case {
    const char* what;
    emulator::Fault fault;
  };
  emulator::Fault silent, half, endless;
  silent.delay = std::chrono::minutes(10);
  half.stall_half = true;
  endless.chunked_endless = true;
  const Case kCases[] = {{"silent", silent}, {"half", half}, {"endless", endless}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    emu_->SetFault("list_logtypes", c.fault);
    auto started = std::chrono::steady_clock::now();
    base::Error err = client->LogType->Read({}).err;
    // Well under the silent fault's ten minutes, with plenty of room above the 0.3 s guard for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
    ASSERT_TRUE(err);
    // The whole text is compared, so the time must appear as "0.3", formatted back from 300 ms.
    EXPECT_EQ(err.Text(), "request to " + emu_->url() + " failed: no data from the service for 0.3 s");
  }
}

// A change request whose reply never comes may have been carried out: its error names the
// object so the user can look for it. A read's error says nothing of the kind.
TEST_F(StallTest, AnUnansweredChangeSaysTheObjectMayExist) {
  auto client = Guarded("0.3");
  emulator::Fault half;
  // The service stops in the middle of its reply, so the request itself has gone out whole. That
  // is what makes Post report kNoReply instead of an ordinary transport error.
  half.stall_half = true;
  struct Case {
    const char* kind;
    std::function<base::Error()> call;
    std::string want;
  };
  const std::string stalled = "failed: no data from the service for 0.3 s";
  // Each want is the text after the stall message. Creating, updating and deleting have their own
  // wording, and the read at the end expects nothing more.
  const Case kCases[] = {
      {"register", [&] { return client->LogSet->Create({"web", "x", "", "", ""}).err; },
       "; log set web may exist in the account now"},
      {"new_log", [&] { return client->Log->Create({"HS", "app", "-1", "token", "", ""}).err; },
       "; log app may exist in the account now"},
      {"set_log", [&] { return client->Log->Update({"LK", "app", "", "token", "1M", ""}).err; },
       "; log app may have been changed in the account"},
      {"rm_host", [&] { return client->LogSet->Delete({"HS"}); },
       "; log set HS may be gone from the account"},
      {"get_log", [&] { return client->Log->Read({"HS", "LK"}).err; }, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    // Removes the last row's fault, so just the request under test stalls.
    emu_->ClearFaults();
    emu_->SetFault(c.kind, half);
    base::Error err = c.call();
    ASSERT_TRUE(err);
    const std::string text = err.Text();
    EXPECT_NE(text.find(stalled), std::string::npos) << text;
    // Compares everything after the stall message, so extra text fails the row as well; for the
    // read this proves that no hint was added.
    EXPECT_EQ(text.substr(text.find(stalled) + stalled.size()), c.want);
  }
}

TEST_F(StallTest, TimeoutFromTheEnvironment) {
  {
    ScopedEnv timeout("LOGENTRIES_API_TIMEOUT", "0.25");
    EXPECT_EQ(ClientOptions::FromEnvironment().api_timeout, "0.25");
  }
  // "0" and "-1" are below the minimum and "soon" is not a number. "1e9" does parse, but exceeds
  // the limit of 86400 seconds.
  for (const char* bad : {"0", "-1", "soon", "1e9"}) {
    SCOPED_TRACE(bad);
    base::Error err = Guarded(bad)->LogType->Read({}).err;
    ASSERT_TRUE(err);
    EXPECT_EQ(KindOf(err), ErrorKind::kSetting);
    EXPECT_EQ(err.Text(), std::string("LOGENTRIES_API_TIMEOUT must be a number of seconds from 0.001 "
                                      "to 86400, not \"") + bad + "\"");
  }
  // A bad timeout is found in the constructor, so none of the four clients sent a request.
  EXPECT_TRUE(emu_->Requests().empty());
}

// ---- Many threads, one client ---------------------------------------------------------

class SharingTest : public EmulatorTest {};

TEST_F(SharingTest, ManyThreadsShareOneClient) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::string set = emu_->account().AddLogSet("shared", "");
  // The worker threads count their failures here, and the main thread checks the sum once after
  // they have ended.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Each name occurs once, so a reply that reached the wrong thread would show up as a
        // different name in the read below.
        std::string name = "log-" + std::to_string(t) + "-" + std::to_string(i);
        auto [log, err] = client_->Log->Create({set, name, "-1", "token", "json", ""});
        if (err) {
          failures++;
          // Without a created log there is no key to read. The skipped requests also make the
          // total below come out short.
          continue;
        }
        auto [read, rerr] = client_->Log->Read({set, log->Key});
        if (rerr || read->Name != name) failures++;
        if (client_->LogType->ReadDefault({}).err) failures++;
        if (client_->LogSet->Read({set, ""}).err) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight threads of six rounds with four requests each make 192. An exact match means that no
  // request was lost or sent twice.
  EXPECT_EQ(emu_->Requests().size(), static_cast<size_t>(kThreads * kRounds * 4));
  auto sets = emu_->account().LogSets();
  ASSERT_EQ(sets.size(), 1u);
  // One log per round gives 48, all in the single set made at the start.
  EXPECT_EQ(sets[0].logs.size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace leclient
