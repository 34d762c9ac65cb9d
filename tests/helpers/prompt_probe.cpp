// Test helper: the dialog helpers of the command layer behind two small commands, so the
// end-to-end tests can drive them in a terminal.
//
//   prompt_probe confirm [-y] TITLE        prints "confirmed" on success
//   prompt_probe select TITLE OPTION...    prints "selected: <option>"
//
// A failure is printed as "Error: <text>" on standard error with status 1. With
// PROMPT_PROBE_FATAL_MS set, another thread writes a fatal record after that many milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "cmd/kivo/prompt.hpp"
#include "lib/log/log.hpp"

using namespace kivo;

int main(int argc, char** argv) {
  if (const char* ms = std::getenv("PROMPT_PROBE_FATAL_MS")) {
    std::thread([delay = std::atoi(ms)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      log::Fatal("background failure");
    }).detach();
  }
  auto root = std::make_unique<cli::Command>();
  root->use = "prompt_probe";
  root->silence_errors = true;
  root->silence_usage = true;

  auto yes = std::make_shared<bool>(false);
  auto confirm_cmd = std::make_unique<cli::Command>();
  confirm_cmd->use = "confirm TITLE";
  confirm_cmd->args = cli::ExactArgs(1);
  cmd::addYesFlag(*confirm_cmd, yes.get());
  confirm_cmd->run = [yes](cli::Command& c, const cli::Args& args) -> Status {
    if (auto st = cmd::requireYes(c, *yes); !st) return st;
    if (auto st = cmd::confirm(*yes, args[0]); !st) return st;
    std::printf("confirmed\n");
    return Ok();
  };
  root->AddCommand(std::move(confirm_cmd));

  auto select_cmd = std::make_unique<cli::Command>();
  select_cmd->use = "select TITLE OPTION...";
  select_cmd->args = cli::MinimumNArgs(2);
  select_cmd->run = [](cli::Command&, const cli::Args& args) -> Status {
    auto chosen = cmd::selectOption(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    if (!chosen) return Fail(chosen.error());
    std::printf("selected: %s\n", chosen->c_str());
    return Ok();
  };
  root->AddCommand(std::move(select_cmd));

  auto st = root->Execute(cli::Args(argv + 1, argv + argc));
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
