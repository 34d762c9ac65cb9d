#include "cmd/kivo/tunnel_run.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "lib/log/log.hpp"
#include "lib/text/duration.hpp"
#include "pkg/retry/retry.hpp"

namespace kivo::cmd {
namespace {

// Start-up runs code and reads constants from all over the binary (the command tree, flags, the
// API client), and every page it touched stays mapped, with its neighbours. Once a tunnel is up
// it only forwards: drop our own read-only segments' mappings. The pages stay in the page cache;
// what the tunnel still runs is mapped again on first use, page by page (no neighbours mapped
// along, which would bring most of start-up's pages back).
void dropStartupPages() {
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) -> int {
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
          uintptr_t from = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
          uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
          if (to <= from) continue;
          ::madvise(reinterpret_cast<void*>(from), to - from, MADV_RANDOM);
          ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        }
        return 1;  // the first object is the program itself
      },
      nullptr);
}

}  // namespace

void WaitEvents::ServerError(Error err) {
  {
    std::lock_guard lock(mu_);
    if (!server_error_) server_error_ = std::move(err);
  }
  wake_.request_stop();
}

std::optional<Error> WaitEvents::TakeServerError() {
  std::lock_guard lock(mu_);
  return std::exchange(server_error_, std::nullopt);
}

namespace {

class clientAttemptImpl final : public TunnelAttempt {
 public:
  explicit clientAttemptImpl(std::shared_ptr<client::Client> c) : c_(std::move(c)) {}
  void Run(std::stop_token ctx) override { sig_ = c_->Run(std::move(ctx)); }
  std::optional<client::RunSignals::Event> Next(std::stop_token wake) override {
    if (!sig_) return client::RunSignals::Event{client::RunSignals::Kind::Done, {}};
    return sig_->Next(std::move(wake));
  }
  void Stop() override { c_->Stop(); }
  void WaitDone() override {
    if (sig_) sig_->WaitDone();
  }

 private:
  std::shared_ptr<client::Client> c_;
  std::optional<client::RunSignals> sig_;
};

// Wakes one wait for the client's hand-overs when the stop queue or the runner offers a stop.
// The offers are taken by the waiter, not here.
class StopWatch {
 public:
  explicit StopWatch(TunnelRun& run) : run_(run) {
    auto wake = wake_;
    run_.stop->OnOffer([wake]() mutable { wake.request_stop(); });
    if (run_.serviceStop) run_.serviceStop->OnOffer([wake]() mutable { wake.request_stop(); });
  }
  ~StopWatch() {
    run_.stop->OnOffer(nullptr);
    if (run_.serviceStop) run_.serviceStop->OnOffer(nullptr);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  std::stop_token token() const { return wake_.get_token(); }

 private:
  TunnelRun& run_;
  std::stop_source wake_;
};

// Ends the attempt's client: cancel its context, stop it, wait for its loop.
void endAttempt(std::stop_source& ctx, TunnelAttempt& attempt) {
  ctx.request_stop();
  attempt.Stop();
  attempt.WaitDone();
}

}  // namespace

std::unique_ptr<TunnelAttempt> clientAttempt(std::shared_ptr<client::Client> c) {
  return std::make_unique<clientAttemptImpl>(std::move(c));
}

Result<std::shared_ptr<client::Client>> newTunnelClient(client::Options o) {
  auto owned = std::make_shared<client::Options>(std::move(o));
  auto made = client::NewClient(*owned);
  if (!made) return Fail(made.error());
  // The options go when the client goes.
  return std::shared_ptr<client::Client>(made->release(), [owned](client::Client* c) { delete c; });
}

std::optional<Error> runTunnelAttempts(TunnelRun& run) {
  retry::SimpleBackOff backoff(run.minDelay, run.maxDelay);
  auto backoffWait = run.backoffWait;
  if (!backoffWait) {
    backoffWait = [stop = run.stop](std::chrono::nanoseconds delay) {
      return stop->WaitFor(std::chrono::ceil<std::chrono::milliseconds>(delay)).has_value();
    };
  }
  bool first = true;
  for (;;) {
    std::unique_ptr<TunnelAttempt> attempt = run.newAttempt();
    if (first) {
      first = false;
      if (run.firstAttempt) run.firstAttempt();
    }
    std::stop_source ctx;
    attempt->Run(ctx.get_token());
    if (run.afterRun) run.afterRun();

    std::optional<Error> failure;
    for (;;) {
      std::optional<client::RunSignals::Event> ev;
      {
        StopWatch watch(run);
        ev = attempt->Next(watch.token());
      }
      if (!ev) {
        if (run.stop->WaitFor(std::chrono::milliseconds(0))) break;
        if (run.serviceStop && run.serviceStop->Take()) {
          log::Info("Service stopped");
          break;
        }
        continue;
      }
      if (ev->kind == client::RunSignals::Kind::Ready) {
        if (backoff.HasAttempts()) log::Info("Connection established");
        backoff.Reset();
        // What the connect calls freed stays with the allocator (a worker's whole arena among
        // it); a tunnel now mostly waits, so hand it back (about 0.3 MB of an idle kivo tcp).
        ::malloc_trim(0);
        dropStartupPages();
        continue;
      }
      // The client's loop only ends by itself on an error; a bare end is taken as a stop.
      if (ev->kind == client::RunSignals::Kind::Error) failure = std::move(ev->error);
      break;
    }

    endAttempt(ctx, *attempt);
    if (!failure) return std::nullopt;
    if (client::IsErrTunnelAlreadyActive(*failure) || client::IsPermanentError(*failure)) return failure;

    auto delay = backoff.Backoff();
    log::Error("{}, retrying in {}", failure->text(), text::FormatDuration(delay));
    // The runner's stop request is not watched here: the next attempt's wait takes it.
    if (backoffWait(delay)) return std::nullopt;
  }
}

void finishTunnelRun(TunnelRun& run, const std::optional<Error>& final) {
  if (run.stopLocal) run.stopLocal();
  if (run.ui) run.ui->Stop();
  if (final) log::Fatal("{}", final->text());
  log::Info("Bye");
  if (run.serviceStopped) run.serviceStopped->Give();
}

void runTunnelLoop(TunnelRun& run) {
  auto final = runTunnelAttempts(run);
  finishTunnelRun(run, final);
}

}  // namespace kivo::cmd
