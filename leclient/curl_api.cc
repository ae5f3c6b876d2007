/*
 * Opens libcurl with the dynamic loader, fills a table of function pointers from it and checks its
 * version before handing the table out. LoadCurl does this for a given path and closes the library
 * again on failure; Curl adds the global initialisation and keeps one result, good or bad, for the
 * process.
 */
#include "leclient/curl_api.h"

#include <dlfcn.h>

#include <memory>

#include <fmt/format.h>

namespace leclient {
namespace {

// The oldest libcurl with every entry point and option the transport uses
// (CURLOPT_PROTOCOLS_STR came last).
constexpr unsigned kMinVersion = 0x075500;  // 7.85.0

base::Error LoadError(const std::string& reason) {
  return base::Errorf("cannot load libcurl: {}", reason);
}

// Resolves `name` into `slot`; the cast from the loader's untyped pointer is the one place
// the table's signatures are taken on trust, so they mirror curl.h exactly.
template <class Fn>
bool Resolve(void* lib, const char* name, Fn& slot, std::string& missing) {
  // A missing symbol is added to `missing` and does not end the search, so one error can list them
  // all.
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

base::Result<CurlApiPtr> LoadCurl(const std::string& path) {
  // Clears an older loader error, so the text read after a failed dlopen belongs to this call.
  dlerror();
  // RTLD_NOW makes unresolved dependencies fail here and not at a first call; RTLD_LOCAL keeps
  // libcurl's symbols from satisfying those of libraries loaded later.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return {nullptr, LoadError(why ? why : fmt::format("\"{}\" could not be opened", path))};
  }

  auto api = std::make_shared<CurlApi>();
  std::string missing;
// The results are ignored because `missing` records each failure, and it is checked before any
// pointer is called.
#define LE_CURL_RESOLVE(field, symbol) Resolve(lib, #symbol, api->field, missing)
  LE_CURL_RESOLVE(global_init, curl_global_init);
  LE_CURL_RESOLVE(free, curl_free);
  LE_CURL_RESOLVE(easy_strerror, curl_easy_strerror);
  LE_CURL_RESOLVE(easy_init, curl_easy_init);
  LE_CURL_RESOLVE(easy_cleanup, curl_easy_cleanup);
  LE_CURL_RESOLVE(easy_setopt, curl_easy_setopt);
  LE_CURL_RESOLVE(easy_getinfo, curl_easy_getinfo);
  LE_CURL_RESOLVE(multi_init, curl_multi_init);
  LE_CURL_RESOLVE(multi_cleanup, curl_multi_cleanup);
  LE_CURL_RESOLVE(multi_add_handle, curl_multi_add_handle);
  LE_CURL_RESOLVE(multi_remove_handle, curl_multi_remove_handle);
  LE_CURL_RESOLVE(multi_perform, curl_multi_perform);
  LE_CURL_RESOLVE(multi_info_read, curl_multi_info_read);
  LE_CURL_RESOLVE(multi_poll, curl_multi_poll);
  LE_CURL_RESOLVE(multi_wakeup, curl_multi_wakeup);
  LE_CURL_RESOLVE(share_init, curl_share_init);
  LE_CURL_RESOLVE(share_setopt, curl_share_setopt);
  LE_CURL_RESOLVE(share_cleanup, curl_share_cleanup);
  LE_CURL_RESOLVE(url, curl_url);
  LE_CURL_RESOLVE(url_cleanup, curl_url_cleanup);
  LE_CURL_RESOLVE(url_set, curl_url_set);
  LE_CURL_RESOLVE(url_get, curl_url_get);
  LE_CURL_RESOLVE(url_strerror, curl_url_strerror);
  LE_CURL_RESOLVE(slist_append, curl_slist_append);
  LE_CURL_RESOLVE(slist_free_all, curl_slist_free_all);
  LE_CURL_RESOLVE(version_info, curl_version_info);
#undef LE_CURL_RESOLVE
  if (!missing.empty()) {
    dlclose(lib);
    return {nullptr, LoadError(fmt::format("\"{}\" lacks {}", path, missing))};
  }

  const curl_version_info_data* info = api->version_info(CURLVERSION_NOW);
  // The number holds one byte per part, 7.85.0 being 07, 55 and 00 in hex, so a plain comparison
  // orders versions.
  if (info == nullptr || info->version_num < kMinVersion) {
    // Copied into a string first, since `info` points into the library and is invalid after
    // dlclose.
    std::string have = info && info->version ? info->version : "unknown";
    dlclose(lib);
    return {nullptr, LoadError(fmt::format("\"{}\" is version {}; 7.85.0 or later is needed",
                                           path, have))};
  }
  // The library stays mapped for the rest of the process; the table may go.
  return {std::move(api), {}};
}

base::Result<CurlApiPtr> Curl() {
  // A local static is initialised once even when threads race, so global_init runs at most once
  // here and a failure is not retried.
  static const base::Result<CurlApiPtr> loaded = [] {
    auto r = LoadCurl("libcurl.so.4");
    if (r.err) return r;
    CURLcode rc = r.value->global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      return base::Result<CurlApiPtr>{
          nullptr, LoadError(fmt::format("initialisation failed: {}", r.value->easy_strerror(rc)))};
    }
    return r;
  }();
  return loaded;
}

}  // namespace leclient
