// Loading libcurl at run time: the process table, and how unusable libraries are reported,
// both by the loader and by every request of a transport built without one.

#include "leclient/curl_api.h"

#include <gtest/gtest.h>

#include "leclient/test_fixture.h"
#include "leclient/transport.h"

namespace leclient {
namespace {

using testing::KindOf;

TEST(Curl, LoadsOnceAndWorks) {
  auto [api, err] = Curl();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(Curl().value, api) << "a second call must return the same table";

  const curl_version_info_data* info = api->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_GE(info->version_num, 0x075500u);

  // The table's entries really are libcurl's: a URL round trip and an slist.
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api->url(), api->url_cleanup);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(api->url_set(u.get(), CURLUPART_URL, "HTTPS://Example.COM:8443/a", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(api->url_get(u.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "Example.COM");
  api->free(host);
  curl_slist* list = api->slist_append(nullptr, "A: 1");
  list = api->slist_append(list, "B: 2");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->data, "B: 2");
  api->slist_free_all(list);
  EXPECT_STREQ(api->easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(Curl, UnusableLibrariesAreNamedInTheError) {
  struct Case {
    std::string path;
    std::vector<std::string> want;  // parts of the error text
  };
  const Case kCases[] = {
      // dlopen's own reason, which names the file.
      {"libleclient-no-such-curl.so.4", {"libleclient-no-such-curl.so.4"}},
      {"/nonexistent/libcurl.so.4", {"/nonexistent/libcurl.so.4"}},
      // A real library that is not libcurl: every missing entry point is listed.
      {"libz.so.1", {"\"libz.so.1\" lacks ", "curl_global_init", "curl_easy_setopt",
                     "curl_multi_poll", "curl_url_strerror"}},
  };
  for (const Case& c : kCases) {
    auto [api, err] = LoadCurl(c.path);
    EXPECT_EQ(api, nullptr) << c.path;
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.Text().rfind("cannot load libcurl: ", 0), 0u) << err.Text();
    for (const std::string& part : c.want) {
      EXPECT_NE(err.Text().find(part), std::string::npos) << err.Text() << " lacks " << part;
    }
  }
}

TEST(Curl, TransportWithoutLibcurlFailsEveryRequestUnsent) {
  auto load = LoadCurl("libleclient-no-such-curl.so.4");
  ASSERT_TRUE(load.err);
  ClientOptions o;
  o.api_url = "http://127.0.0.1:1/";
  Transport t(o, load);
  for (int i = 0; i < 2; ++i) {
    auto [reply, err] = t.Post({{"request", "get_user"}}, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), load.err.Text());
    EXPECT_EQ(KindOf(err), ErrorKind::kTransport);
    EXPECT_EQ(reply.status, 0);
  }
}

}  // namespace
}  // namespace leclient
