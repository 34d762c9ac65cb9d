/*
 * Opens libcurl at run time, copies its entry points into a table and counts users, so that the
 * library can be unloaded when the last one leaves. Each successful LoadFrom call adds one user
 * and returns a shared handle whose deleter calls release(); copies of that handle share the one
 * count. Loading and unloading run under a single mutex, but the call wrappers read the table
 * without it, so only a held handle keeps the table valid during a call.
 */
#include "lib/curl/curl.hpp"

#include <dlfcn.h>
#include <link.h>

#include <mutex>

#include <fmt/format.h>

#ifndef KIVO_CURL_SONAME
#define KIVO_CURL_SONAME "libcurl.so.4"
#endif

namespace kivo::curl {

// Carries no data: it gives the shared_ptr something to own, and the deleter does the real work.
struct Lease {};

namespace detail {

Api g_api{};

namespace {

// Guarded by mu. Whenever the mutex is free, lib is non-null exactly while users is above zero.
struct State {
  std::mutex mu;
  int users = 0;
  void* lib = nullptr;
};

State& state() {
  static auto* s = new State();  // never destroyed: a send may still hold a Handle at exit
  return *s;
}

template <class Fn>
bool resolve(void* lib, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(::dlsym(lib, name));
  // Keeps the first name that failed; later look-ups still run but do not replace it.
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's exit scan walks the thread-local blocks of every module a thread has touched and
// can fault on one that was unloaded (gnutls, com_err). Under the sanitizer such modules are
// pinned; curl itself and the rest still come and go.
void pinModulesWithThreadLocals() {
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          // The main program is listed with an empty name and is skipped. RTLD_NOLOAD touches only
          // modules already in memory, and RTLD_NODELETE makes them stay.
          if (info->dlpi_phdr[i].p_type == PT_TLS && info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
            ::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
          }
        }
        return 0;
      },
      nullptr);
}
#else
void pinModulesWithThreadLocals() {}
#endif

void release() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (--s.users > 0) return;
  // The clean-up function lives in the library, so it must run before dlclose. The table is then
  // cleared so that no pointer into unmapped code remains.
  g_api.global_cleanup();
  ::dlclose(s.lib);
  s.lib = nullptr;
  g_api = Api{};
}

}  // namespace

Result<Handle> LoadFrom(const char* soname) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.users == 0) {
    // RTLD_LOCAL: curl's own dependencies stay out of the process's symbol look-ups.
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // Read at once, since a later dl call can replace or clear the message.
      const char* why = ::dlerror();
      return Failf("cannot load the HTTP client library: {}", why != nullptr ? why : soname);
    }
    // Filled locally first, so a missing name or a failed set-up leaves g_api untouched.
    Api api{};
    std::string missing;
    resolve(lib, "curl_easy_init", api.easy_init, missing);
    resolve(lib, "curl_easy_cleanup", api.easy_cleanup, missing);
    resolve(lib, "curl_easy_perform", api.easy_perform, missing);
    resolve(lib, "curl_easy_setopt", api.easy_setopt, missing);
    resolve(lib, "curl_easy_getinfo", api.easy_getinfo, missing);
    resolve(lib, "curl_easy_strerror", api.easy_strerror, missing);
    resolve(lib, "curl_slist_append", api.slist_append, missing);
    resolve(lib, "curl_slist_free_all", api.slist_free_all, missing);
    resolve(lib, "curl_url", api.url, missing);
    resolve(lib, "curl_url_cleanup", api.url_cleanup, missing);
    resolve(lib, "curl_url_set", api.url_set, missing);
    resolve(lib, "curl_url_get", api.url_get, missing);
    resolve(lib, "curl_free", api.free, missing);
    resolve(lib, "curl_share_init", api.share_init, missing);
    resolve(lib, "curl_share_setopt", api.share_setopt, missing);
    resolve(lib, "curl_share_cleanup", api.share_cleanup, missing);
    resolve(lib, "curl_global_init", api.global_init, missing);
    resolve(lib, "curl_global_cleanup", api.global_cleanup, missing);
    if (!missing.empty()) {
      ::dlclose(lib);
      return Failf("cannot load the HTTP client library: {} has no {}", soname, missing);
    }
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      // Copied into a string because the text belongs to the library and may be unmapped by
      // dlclose.
      std::string why = api.easy_strerror(rc);
      ::dlclose(lib);
      return Failf("cannot initialise the HTTP client library: {}", why);
    }
    pinModulesWithThreadLocals();
    g_api = api;
    s.lib = lib;
  }
  ++s.users;
  return Handle(new Lease(), [](Lease* l) {
    delete l;
    release();
  });
}

}  // namespace detail

Result<Handle> Load() { return detail::LoadFrom(KIVO_CURL_SONAME); }

// Takes the lock, so it waits for a load or unload in progress and does not see it half done.
bool Loaded() {
  detail::State& s = detail::state();
  std::lock_guard lock(s.mu);
  return s.users > 0;
}

}  // namespace kivo::curl
