/*
 * Grows handler chains by copying their constructor lists, and wraps a final handler from the last
 * constructor to the first.
 */
#include "pkg/quilt/quilt.hpp"

#include "lib/http/router.hpp"

namespace kivo::quilt {

Chain Chain::Append(std::vector<Constructor> more) const {
  std::vector<Constructor> all;
  all.reserve(constructors_.size() + more.size());
  all.insert(all.end(), constructors_.begin(), constructors_.end());
  for (auto& c : more) all.push_back(std::move(c));
  return Chain(std::move(all));
}

Result<http::Handler> Chain::Then(http::Handler final) const {
  http::Handler h = final ? std::move(final) : http::DefaultRouter().AsHandler();
  for (auto it = constructors_.rbegin(); it != constructors_.rend(); ++it) {
    // The handler is moved into the constructor, so h must be assigned again before its next use.
    auto next = (*it)(std::move(h));
    if (!next) return tl::unexpected(next.error());
    h = std::move(*next);
  }
  return h;
}

}  // namespace kivo::quilt
