// The node's host keys as the connect answer announces them, and the check that holds the node
// to them.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/ssh/keys.hpp"
#include "pkg/api/records.hpp"

namespace kivo::client {

// Parses each key line in order; one bad line fails the whole load.
Result<std::vector<ssh::PublicKey>> LoadAuthorizedHostKeys(const std::vector<api::NodeHostKey>& keys);

// Accepts a presented key only when its wire form equals one of `keys`.
std::function<Status(std::string_view host, const ssh::PublicKey& key)> CreateHostKeyCallback(
    std::vector<ssh::PublicKey> keys);

}  // namespace kivo::client
