// `kivo redis`: the tcp command with the Redis protocol handler, so the node reports each
// database session and command.
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/tcp.hpp"

namespace kivo::cmd {

std::unique_ptr<cli::Command> redisCommand() { return tcpFamilyCommand("redis"); }

}  // namespace kivo::cmd
