// Errors are values: one type with a cause chain, carried in tl::expected.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace kivo {

// An error's text is complete at every layer ("Failed to listen: address in use"); the layers
// below stay reachable so callers can ask what kind of failure it was (find<T>, is_code).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error that carries a typed value (a service error record, a sentinel kind, an errno code).
  // Its text is the one given.
  template <class T>
  static Error with(std::string text, T value) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<const Holder<T>>(std::move(value));
    return e;
  }

  // From a std::error_code: the text is the code's message, the code stays searchable.
  static Error from(std::error_code ec) { return with(ec.message(), ec); }
  static Error from(std::error_code ec, std::string text) { return with(std::move(text), ec); }

  const std::string& text() const { return text_; }
  const std::string& message() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // "<prefix>: <this text>", with this error as the cause.
  Error wrap(std::string_view prefix) const& {
    Error e(fmt::format("{}: {}", prefix, text_));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }
  // Any text built around this error (the cause need not be at the end).
  Error wrap_as(std::string text) const& {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }

  // The first payload of type T in the chain, outermost first.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_) {
        if (auto* h = dynamic_cast<const Holder<T>*>(e->payload_.get())) return &h->value;
      }
    }
    return nullptr;
  }
  template <class T>
  bool has() const {
    return find<T>() != nullptr;
  }
  // True when an std::error_code equal to `ec` (or matching an error condition) is in the chain.
  template <class Code>
  bool is_code(Code code) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_) {
        if (auto* h = dynamic_cast<const Holder<std::error_code>*>(e->payload_.get())) {
          if (h->value == code) return true;
        }
      }
    }
    return false;
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };

  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const HolderBase> payload_;
};

template <class T = void>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
template <class... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline Status Ok() { return {}; }

}  // namespace kivo
