// Handler chains: a list of link constructors applied around a final handler. A chain is a value;
// Append gives a new chain and leaves the one it was called on as it was.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/http/http.hpp"

namespace kivo::quilt {

// Builds one link around the next handler.
using Constructor = std::function<Result<http::Handler>(http::Handler next)>;

class Chain {
 public:
  Chain() = default;
  explicit Chain(std::vector<Constructor> constructors) : constructors_(std::move(constructors)) {}

  // A new chain: this chain's constructors followed by `more`.
  Chain Append(std::vector<Constructor> more) const;
  Chain Append(Constructor c) const { return Append(std::vector<Constructor>{std::move(c)}); }

  // Wraps `final` (the process-wide router when empty), the last constructor innermost, so the
  // first one added is the outermost handler. The first constructor that fails stops the walk and
  // its error is returned unchanged; as the walk runs inside out, that is the later link's error.
  Result<http::Handler> Then(http::Handler final) const;

  std::size_t Size() const { return constructors_.size(); }

 private:
  std::vector<Constructor> constructors_;
};

}  // namespace kivo::quilt
