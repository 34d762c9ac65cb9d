// `kivo postgres`: the tcp command with the PostgreSQL protocol handler, so the node reports each
// database session and query.
#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/tcp.hpp"

namespace kivo::cmd {

std::unique_ptr<cli::Command> postgresCommand() { return tcpFamilyCommand("postgres"); }

}  // namespace kivo::cmd
