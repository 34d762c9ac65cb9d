// libcurl loaded on first use. Commands that make no request load none of curl's libraries
// (TLS stacks, Kerberos, LDAP, IDN: ~30 objects and their relocations), and a process drops them
// again once the last Handle is gone, so an idle tunnel does not keep them mapped.
//
// <curl/curl.h> is included for its types and constants only: nothing links libcurl. The
// functions below may be called only while the caller holds a Handle.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "lib/base/error.hpp"

namespace kivo::curl {

struct Lease;
// Keeps the library loaded and globally initialised while any copy lives.
using Handle = std::shared_ptr<Lease>;

// Loads libcurl (the first Handle) or shares the loaded one. Fails with the loader's reason when
// the library or one of its entry points is missing.
Result<Handle> Load();

// True while some Handle keeps the library loaded.
bool Loaded();

namespace detail {

struct Api {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLcode (*global_init)(long);
  void (*global_cleanup)();
};

// Filled while the library is loaded.
extern Api g_api;

// Load() with another library name (tests: what a missing library reports).
Result<Handle> LoadFrom(const char* soname);

}  // namespace detail

inline CURL* easy_init() { return detail::g_api.easy_init(); }
inline void easy_cleanup(CURL* h) { detail::g_api.easy_cleanup(h); }
inline CURLcode easy_perform(CURL* h) { return detail::g_api.easy_perform(h); }
template <class T>
CURLcode easy_setopt(CURL* h, CURLoption opt, T value) {
  return detail::g_api.easy_setopt(h, opt, value);
}
template <class T>
CURLcode easy_getinfo(CURL* h, CURLINFO info, T* out) {
  return detail::g_api.easy_getinfo(h, info, out);
}
inline const char* easy_strerror(CURLcode rc) { return detail::g_api.easy_strerror(rc); }
inline curl_slist* slist_append(curl_slist* l, const char* s) { return detail::g_api.slist_append(l, s); }
inline void slist_free_all(curl_slist* l) { detail::g_api.slist_free_all(l); }
inline CURLU* url() { return detail::g_api.url(); }
inline void url_cleanup(CURLU* u) { detail::g_api.url_cleanup(u); }
inline CURLUcode url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
  return detail::g_api.url_set(u, part, text, flags);
}
inline CURLUcode url_get(const CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return detail::g_api.url_get(u, part, out, flags);
}
inline void free(void* p) { detail::g_api.free(p); }
inline CURLSH* share_init() { return detail::g_api.share_init(); }
template <class T>
CURLSHcode share_setopt(CURLSH* sh, CURLSHoption opt, T value) {
  return detail::g_api.share_setopt(sh, opt, value);
}
inline CURLSHcode share_cleanup(CURLSH* sh) { return detail::g_api.share_cleanup(sh); }

}  // namespace kivo::curl
