#include "pkg/tui/tui.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pkg/tui/model.hpp"

namespace kivo::tui {

namespace {

constexpr auto kGather = std::chrono::milliseconds(2);
constexpr size_t kTrimAfter = 4096;

// The logger hook; holds the UI weakly so a UI that was never stopped can still go away.
class LogHook final : public log::Hook {
 public:
  explicit LogHook(std::weak_ptr<TUI> ui) : ui_(std::move(ui)) {}
  std::vector<log::Level> Levels() const override {
    return {std::begin(log::kAllLevels), std::end(log::kAllLevels)};
  }
  kivo::Status Fire(log::Record& record) override {
    if (auto ui = ui_.lock()) ui->Fire(record);
    return Ok();
  }

 private:
  std::weak_ptr<TUI> ui_;
};

// The plain line logger's output while the UI runs: each write is one warning line.
class stdLogWriter final : public log::Writer {
 public:
  explicit stdLogWriter(std::weak_ptr<TUI> ui) : ui_(std::move(ui)) {}
  kivo::Status Write(std::string_view bytes) override {
    auto ui = ui_.lock();
    if (!ui) return Ok();
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    log::Record r{std::chrono::system_clock::now(), log::Level::Warn, std::string(bytes), {}};
    ui->Fire(r);
    return Ok();
  }

 private:
  std::weak_ptr<TUI> ui_;
};

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

TUI::TUI(Config cfg, term::ProgramOptions options) {
  model_ = std::make_unique<Model>(std::move(cfg), &executing_);
  p_ = std::make_unique<term::Program>(*model_, options);
}

TUI::~TUI() = default;

std::shared_ptr<TUI> TUI::New(Config cfg) { return New(std::move(cfg), term::ProgramOptions{}); }

std::shared_ptr<TUI> TUI::New(Config cfg, term::ProgramOptions options) {
  return std::shared_ptr<TUI>(new TUI(std::move(cfg), options));
}

std::vector<log::Level> TUI::Levels() const { return {std::begin(log::kAllLevels), std::end(log::kAllLevels)}; }

void TUI::send(term::Msg msg) {
  {
    std::lock_guard lk(queue_mu_);
    queue_.push_back(std::move(msg));
  }
  // The one-slot poke: when it is already set the forwarder has not woken yet and will take this
  // event with the others.
  if (!queue_ready_.exchange(true)) queue_ready_.notify_one();
}

void TUI::SetInfo(Info info) { send(term::Msg{std::any(infoMsg{std::move(info)})}); }
void TUI::SetSettings(std::vector<Setting> settings) { send(term::Msg{std::any(settingsMsg{std::move(settings)})}); }
void TUI::SetNotes(std::vector<std::string> notes) { send(term::Msg{std::any(notesMsg{std::move(notes)})}); }
void TUI::OnRequest(EntryRef entry) { send(term::Msg{std::any(requestMsg{std::move(entry)})}); }
void TUI::OnSessionChange(std::string id) { send(term::Msg{std::any(sessionChangeMsg{std::move(id)})}); }
void TUI::OnSSHEvent(sshserver::Event event) {
  send(term::Msg{std::any(sshEventMsg{std::move(event), std::chrono::system_clock::now()})});
}

std::function<void(EntryRef)> TUI::OnRequestFunc() {
  return [self = shared_from_this()](EntryRef e) { self->OnRequest(std::move(e)); };
}
std::function<void(std::string)> TUI::OnSessionChangeFunc() {
  return [self = shared_from_this()](std::string id) { self->OnSessionChange(std::move(id)); };
}
std::function<void(sshserver::Event)> TUI::OnSSHEventFunc() {
  return [self = shared_from_this()](sshserver::Event e) { self->OnSSHEvent(std::move(e)); };
}

void TUI::Fire(const log::Record& record) {
  if (record.level == log::Level::Panic || record.level == log::Level::Fatal) {
    std::lock_guard lk(fatal_mu_);
    fatal_ = record.message;
  }
  send(term::Msg{std::any(logMsg{record.time, record.level, record.message, record.fields})});
}

void TUI::forward() {
  std::vector<term::Msg> taken;
  for (;;) {
    queue_ready_.wait(false);
    {
      std::lock_guard lk(done_mu_);
      if (done_) return;
    }
    // A burst (a log flood, a request storm) is gathered into one hand-over; the pause is far below
    // a frame, and producers poking meanwhile find the slot full and make no wake-up call.
    std::this_thread::sleep_for(kGather);
    queue_ready_.store(false);
    {
      std::lock_guard lk(queue_mu_);
      taken.swap(queue_);
    }
    // In order, waiting until the loop has taken them; once the program has ended they are dropped.
    const size_t burst = taken.size();
    (void)p_->SendAll(std::move(taken));
    taken = std::vector<term::Msg>();
    // After a large burst (a log flood), hand the freed event memory back to the system, so a
    // burst does not leave the process bigger for the rest of its run.
    if (burst >= kTrimAfter) ::malloc_trim(0);
  }
}

void TUI::Start() {
  if (started_.exchange(true)) return;
  auto self = shared_from_this();
  saved_output_ = log::GetOutput();
  saved_hooks_ = log::GetHooks();
  log::AddHook(std::make_shared<LogHook>(self));
  if (saved_output_ == log::Stderr() || saved_output_ == log::Stdout()) log::SetOutput(log::Discard());
  saved_plain_output_ = log::Plain().Output();
  saved_plain_flags_ = log::Plain().Flags();
  log::Plain().SetFlags(0);
  log::Plain().SetOutput(std::make_shared<stdLogWriter>(self));
  std::weak_ptr<TUI> weak = self;
  log::RegisterExitHandler([weak] {
    if (auto ui = weak.lock()) ui->onFatal();
  });
  running_.store(true);
  // Named so a profile (and the benchmark) can tell the UI's own threads apart.
  std::thread([self] {
    pthread_setname_np(pthread_self(), "tui-forward");
    self->forward();
  }).detach();
  std::thread([self] {
    pthread_setname_np(pthread_self(), "tui-loop");
    self->uiTask();
  }).detach();
}

void TUI::uiTask() {
  kivo::Status result = Ok();
  try {
    result = p_->Run();
  } catch (const std::exception& e) {
    result = Fail(e.what());
  } catch (...) {
    result = Fail("unknown failure");
  }
  running_.store(false);
  log::ReplaceHooks(saved_hooks_);
  log::SetOutput(saved_output_);
  log::Plain().SetOutput(saved_plain_output_);
  log::Plain().SetFlags(saved_plain_flags_);
  if (!result && !term::IsKilled(result.error())) log::Error("Terminal UI failed: {}", result.error().text());
  {
    std::lock_guard lk(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  // Wakes the forwarder so it sees `done` and ends.
  queue_ready_.store(true);
  queue_ready_.notify_one();
}

bool TUI::waitDone(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lk(done_mu_);
  if (!limit) {
    done_cv_.wait(lk, [&] { return done_; });
    return true;
  }
  return done_cv_.wait_for(lk, *limit, [&] { return done_; });
}

void TUI::Stop() {
  if (!started_.load()) return;
  p_->Quit();
  waitDone(std::nullopt);
}

void TUI::kill() {
  if (!running_.load()) return;
  p_->Kill();
  waitDone(std::chrono::seconds(2));
}

void TUI::onFatal() {
  if (!running_.load()) return;
  kill();
  std::lock_guard lk(fatal_mu_);
  if (!fatal_.empty()) WriteStderr(fatal_ + "\n");
}

}  // namespace kivo::tui
