// The field-list macros of the record files: one list per record serves reading and writing.
#pragma once

#include <concepts>
#include <type_traits>

#include "pkg/api/codec.hpp"

namespace kivo::api {

inline constexpr codec::Omit kOmit = codec::Omit::Empty;

// V is the codec's Reader or Writer, and R is T or const T. The constraint ties each Fields to its
// own record; without it every expansion would define the same template.
#define KIVO_FIELDS(T)                                  \
  template <class V, class R>                           \
    requires std::same_as<std::remove_const_t<R>, T>    \
  void Fields(V& v, R& r)

// Needs KIVO_FIELDS(T) before it in the same namespace. Writing visits a const record and reading
// a mutable one, and #T puts the record's name into read errors.
#define KIVO_RECORD_IMPL(T)                                                              \
  void to_json(json::Json& j, const T& r) {                                              \
    codec::Writer w(j);                                                                  \
    Fields(w, r);                                                                        \
  }                                                                                      \
  Status FromJSON(const json::Json& j, T& r) {                                           \
    return codec::ReadRecord(j, #T, [&](codec::Reader& rd) { Fields(rd, r); });          \
  }

}  // namespace kivo::api
