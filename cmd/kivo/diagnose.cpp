// `kivo diagnose`: can this machine reach the service, and where does it break.
#include <iostream>
#include <memory>
#include <string>

#include "cmd/kivo/commands.hpp"
#include "cmd/kivo/logging.hpp"
#include "cmd/kivo/settings.hpp"
#include "pkg/diagnose/diagnose.hpp"

namespace kivo::cmd {

namespace {

// The sorted lines of a report; an empty report still ends its section with an empty line.
void printReport(const diagnose::Report& report) {
  std::string text;
  for (const auto& line : report.Lines()) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  std::cout << text << "\n";
}

Status diagnoseCommandRun() {
  diagnose::Diagnose d;
  d.Timeout = std::chrono::seconds(5);
  d.Remotes = {{"Google", "https://www.google.com"}, {"Cloudflare", "https://www.cloudflare.com"}};

  std::cout << "Please wait, testing connectivity..." << std::endl;
  auto http = d.DoHTTPWithAPI(settings().api_addr);
  std::cout << "\nTLS connectivity:\n";
  printReport(http);

  std::cout << "DNS:" << std::endl;
  for (const auto& s : d.DoDNS()) std::cout << "  " << s.Host << ": " << s.String() << "\n";
  std::cout.flush();

  auto tcp = d.DoTCP();
  std::cout << "TCP connectivity:\n";
  printReport(tcp);
  std::cout.flush();
  return Ok();
}

}  // namespace

std::unique_ptr<cli::Command> diagnoseCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "diagnose";
  cmd->short_help = "Diagnose connection issues";
  cmd->long_help = "Diagnose connection issues\n\nFind more information at: " + docsPage("guides/troubleshooting");
  cmd->group_id = "other";
  cmd->pre_run = analyticsPreRun;
  cmd->run = [](cli::Command&, const cli::Args&) {
    SetupLogger();
    return diagnoseCommandRun();
  };
  return cmd;
}

}  // namespace kivo::cmd
