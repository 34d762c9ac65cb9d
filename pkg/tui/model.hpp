// The screen model: the state of the full-screen view, changed only on the UI loop.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/term/program.hpp"
#include "lib/term/reader.hpp"
#include "lib/term/style.hpp"
#include "pkg/tui/tui.hpp"

namespace kivo::tui {

// ---- events of the queue ----
struct infoMsg {
  Info info;
};
struct settingsMsg {
  std::vector<Setting> settings;
};
struct notesMsg {
  std::vector<std::string> notes;
};
struct requestMsg {
  EntryRef entry;
};
struct sessionChangeMsg {
  std::string id;
};
struct sshEventMsg {
  sshserver::Event event;
  std::chrono::system_clock::time_point at;
};
struct logMsg {
  std::chrono::system_clock::time_point time;
  log::Level level = log::Level::Info;
  std::string message;
  log::Fields fields;
};

// ---- the model's own events ----
struct statusMsg {
  bool connected = false;
  std::string url;
  std::string banner;
};
struct replayDoneMsg {
  kivo::Status err;
};
struct execDoneMsg {
  std::string action;  // "QR code" or "Watch"
  kivo::Status err;
};
struct toastExpiredMsg {
  int id = 0;
};

struct styles {
  term::Style title, label, url, dim, ok, warn, bad, banner;
};
styles newStyles(bool no_colors);

struct logLine {
  std::chrono::system_clock::time_point time;
  log::Level level = log::Level::Info;
  std::string message;
};

enum panel : int { panelMain = 0, panelLogs = 1, panelDetails = 2 };

inline constexpr size_t kMaxLogLines = 500;
inline constexpr auto kPollInterval = std::chrono::milliseconds(500);
inline constexpr auto kToastTime = std::chrono::seconds(2);

class Model : public term::Model {
 public:
  Model(Config c, std::atomic<bool>* executing_flag);

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  term::Frame View() override;

  // Layout pieces (view.cpp).
  std::vector<std::string> headerLines() const;
  std::vector<std::string> hintLines() const;
  std::vector<std::string> hints() const;
  int bodyHeight() const;
  int feedHeight() const;
  std::string rule() const;
  std::string fit(std::string_view text) const;
  std::string levelLabel(log::Level level) const;
  void writeLogLines(std::string& out, const std::vector<const logLine*>& lines, int n) const;
  void writeTunnel(std::string& out) const;

  // Actions.
  term::Cmd handleKey(const term::KeyMsg& key);
  term::Cmd handleFilterKey(const term::KeyMsg& key);
  term::Cmd quitCmd();
  term::Cmd showToast(std::string text);
  term::Cmd open(const std::string& address);
  term::Cmd showQR();
  term::Cmd pollStatus() const;
  void addLog(std::chrono::system_clock::time_point time, log::Level level, std::string message,
              const log::Fields& fields);
  void setFilter(std::string text);

  // Fields, in the order the screen description gives them.
  Config cfg;
  styles st;
  int width = 0, height = 0;
  Info info;
  bool connected = false;
  std::string url;
  std::string banner;
  std::vector<std::string> notes;
  std::vector<Setting> settings;
  std::string issue;
  // Request feed cursor; the feed's rows and their filtering come with the feed pane.
  int selected = 0;
  int offset = 0;
  bool follow = true;
  std::string filter;
  bool filterEditing = false;
  std::atomic<bool>* executing;
  std::deque<logLine> logs;
  panel pnl = panelMain;
  std::string toast;
  int toastID = 0;
  bool quit = false;
  bool qrShown = false;
};

// The QR screen: run with the terminal handed back.
class qrScreen : public term::ExecCommand {
 public:
  qrScreen(std::string url, std::function<void(int, const std::string&)> render)
      : url_(std::move(url)), render_(std::move(render)) {}
  void SetStdin(int fd) override { stdin_ = fd; }
  void SetStdout(int fd) override { stdout_ = fd; }
  void SetStderr(int) override {}
  kivo::Status Run() override;
  // Ends a pending read (the UI is being stopped or killed).
  void Cancel() override;

 private:
  std::string url_;
  std::function<void(int, const std::string&)> render_;
  int stdin_ = 0, stdout_ = 1;
  std::mutex mu_;
  bool cancelled_ = false;
  term::CancelReader* reader_ = nullptr;
};

}  // namespace kivo::tui
