// Helper of program_test (CrashesRestoreTheTerminal): a program on stdin/stdout that crashes in
// the way argv[1] names ("abort", "throw", "segv") when it receives the key "!".
#include <sys/mman.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "lib/term/program.hpp"

namespace {

class CrashModel : public kivo::term::Model {
 public:
  explicit CrashModel(std::string how) : how_(std::move(how)) {}
  kivo::term::Cmd Init() override { return {}; }
  kivo::term::Cmd Update(const kivo::term::Msg& msg) override {
    if (const auto* ws = std::get_if<kivo::term::WindowSizeMsg>(&msg)) size_ = *ws;
    const auto* k = std::get_if<kivo::term::KeyMsg>(&msg);
    if (k == nullptr || k->String() != "!") return {};
    if (how_ == "abort") std::abort();
    if (how_ == "throw") std::thread([] { throw std::runtime_error("boom"); }).join();
    if (how_ == "segv") {  // a real fault, not one the undefined-behaviour checker stops first
      void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    }
    return {};
  }
  kivo::term::Frame View() override { return {fmt::format("size {}x{}", size_.width, size_.height), "", true}; }

 private:
  std::string how_;
  kivo::term::WindowSizeMsg size_;
};

}  // namespace

int main(int argc, char** argv) {
  CrashModel m(argc > 1 ? argv[1] : "");
  kivo::term::Program p(m);
  (void)p.Run();
  return 0;
}
