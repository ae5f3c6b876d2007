#pragma once
// libcurl, loaded at run time. The plugin does not link libcurl: its dependency tree (TLS,
// HTTP/2, SSH, LDAP, Kerberos, ... some thirty shared objects) would otherwise be mapped and
// relocated at every process start, long before the first request, and for a process that
// may never make one. Instead the first Transport loads "libcurl.so.4" and looks up every
// entry point the client uses into one table, which then lives for the rest of the process
// (the library is never unloaded: libcurl keeps global state).
//
// The curl headers are still used for types and constants only; code in leclient calls
// libcurl exclusively through a CurlApi. Curl() may be called from any thread; the first call
// loads, later calls return the same result.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace leclient {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  void (*free)(void* p);
  const char* (*easy_strerror)(CURLcode code);

  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);

  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int extra_n,
                          int timeout_ms, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);

  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
  CURLSHcode (*share_cleanup)(CURLSH* share);

  CURLU* (*url)();
  void (*url_cleanup)(CURLU* u);
  CURLUcode (*url_set)(CURLU* u, CURLUPart part, const char* text, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* u, CURLUPart part, char** text, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);

  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);

  curl_version_info_data* (*version_info)(CURLversion age);
};

using CurlApiPtr = std::shared_ptr<const CurlApi>;

// The process's libcurl table, loaded and globally initialised on the first call. On failure
// the error reads "cannot load libcurl: <reason>" and every later call returns the same error.
base::Result<CurlApiPtr> Curl();

// Loads the library at `path` (a name for the dynamic loader or a file path) into a new table,
// without caching and without global initialisation. Curl() is this for "libcurl.so.4" plus
// curl_global_init; tests use it to see how unusable libraries are reported. A library that
// loads stays mapped for the rest of the process.
base::Result<CurlApiPtr> LoadCurl(const std::string& path);

}  // namespace leclient
