// The screen model: the state of the full-screen view, changed only on the UI loop.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/term/program.hpp"
#include "lib/term/reader.hpp"
#include "lib/term/style.hpp"
#include "pkg/httputil/entry.hpp"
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

// ---- request feed (feed.cpp) ----

// One feed row, built once from a captured entry; the entry itself stays in the capture store.
struct requestRow {
  std::string id;
  std::chrono::system_clock::time_point at;
  std::string method;  // one line
  std::string uri;     // request URI, else path; one line
  int status = 0;
  std::chrono::nanoseconds duration{0};
  int64_t size = 0;
  // "method uri status" in lower case, so filtering a thousand rows formats nothing.
  std::string search;

  bool matches(std::string_view filter) const;
  // `lowered` is already in lower case.
  bool matchesLower(std::string_view lowered) const;
};
requestRow newRequestRow(const httputil::Entry& e);

struct stats {
  long long total = 0;
  long long clientErr = 0;
  long long serverErr = 0;
  std::deque<std::chrono::nanoseconds> durations;          // the last 500, oldest first
  std::deque<std::chrono::system_clock::time_point> recent;  // not older than 60 s, in order added

  void add(std::chrono::system_clock::time_point at, int status, std::chrono::nanoseconds duration);
  void prune(std::chrono::system_clock::time_point now);
  int perMinute(std::chrono::system_clock::time_point now);
  std::chrono::nanoseconds percentile(double p) const;
};

inline constexpr size_t kMaxRequestRows = 1000;
inline constexpr size_t kMaxDurations = 500;

// ---- request details (details.cpp) ----

std::vector<std::string> renderDetails(const httputil::Entry& e, int width, const styles& st);
std::vector<std::string> formatHeaders(const std::optional<std::map<std::string, std::vector<std::string>>>& headers,
                                       const styles& st);
std::string formatBody(std::string_view body, int64_t size, std::string_view content_type,
                       std::string_view encoding, const styles& st);
inline constexpr size_t kMaxDetailBody = 65536;

// ---- database sessions (sessions.cpp) ----

struct sessionsState {
  std::vector<tcputil::SessionDetails> list;  // newest first
  std::string selected;
  int offset = 0;
  std::vector<tcputil::SessionEventRef> events;  // of the selected session, oldest first
  int eventSel = 0;
  bool eventFollow = true;
  int eventOffset = 0;  // lines, not events
  bool focusEvents = false;
  bool maps = false;  // counts and seen exist (after the first refresh)
  std::map<std::string, int> counts;
  std::map<std::string, int> seen;
};

// Compiled keyword pattern and word (upper case) -> colour text.
struct keywordTable;
const keywordTable& sqlKeywords();
const keywordTable& redisKeywords();
// The first 8 bytes of an id, cut back to a character boundary.
std::string shortID(std::string_view id);
// The copyable query of an event, or empty.
std::string eventQuery(const tcputil::SessionEvent& ev);

// ---- SSH sessions (ssh.cpp) ----

struct sshRow {
  sshserver::Event event;
  std::chrono::system_clock::time_point at;
  bool active = false;
};

struct sshState {
  std::deque<sshRow> rows;  // newest first
  int selected = 0;
  int offset = 0;
  bool follow = true;
};

inline constexpr size_t kMaxSSHRows = 500;

// A prepared child run with the terminal released: the screen is cleared before and after it, so
// neither the UI's last frame nor the child's output is left behind.
class clearedProcess : public term::ExecCommand {
 public:
  explicit clearedProcess(std::shared_ptr<term::ExecCommand> cmd) : cmd(std::move(cmd)) {}
  void SetStdin(int fd) override { cmd->SetStdin(fd); }
  void SetStdout(int fd) override {
    stdout_ = fd;
    cmd->SetStdout(fd);
  }
  void SetStderr(int fd) override { cmd->SetStderr(fd); }
  kivo::Status Run() override;
  // Stopping the UI while the child runs ends the child.
  void Cancel() override { cmd->Cancel(); }

  std::shared_ptr<term::ExecCommand> cmd;

 private:
  int stdout_ = 1;
};

// Local time of day "15:04:05".
std::string clockText(std::chrono::system_clock::time_point t);
// Lower case, code point by code point.
std::string lowerText(std::string_view s);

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
  int headerLineCount() const;  // == headerLines().size()
  int hintLineCount() const;    // == hintLines().size()
  int noteLineCount() const;    // == noteLines().size()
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
  term::Cmd replay(EntryRef entry);

  // Request feed (feed.cpp).
  void addRequest(const EntryRef& entry);
  void refilter();
  void scrollToSelected();
  const requestRow* selectedRow() const;
  EntryRef lookup(const std::string& id) const;
  std::string statsLine() const;
  std::string feedRule() const;
  void writeRequests(std::string& out) const;
  std::string requestLine(const requestRow& row, bool is_selected) const;
  term::Cmd handleFeedKey(const std::string& name);

  // Request details (details.cpp).
  term::Cmd openDetails();
  const std::vector<std::string>& detailContent();
  void scrollDetails(int delta);
  void writeDetails(std::string& out);
  term::Cmd handleDetailsKey(const std::string& name);

  // Database sessions (sessions.cpp).
  void refreshSessions(const std::string& id);
  void selectSession(const std::string& id);
  void loadSessionEvents();
  term::Cmd handleSessionsKey(const std::string& name);
  std::string sessionsStatsLine() const;
  void writeSessions(std::string& out);
  std::vector<std::string> sessionLines(int width, int h);
  std::vector<std::string> eventLines(int width, int h);
  std::string eventText(const tcputil::SessionEvent& ev) const;
  std::string highlight(std::string_view text) const;
  int sessionIndex() const;
  bool unread(const std::string& id) const;

  // SSH sessions (ssh.cpp).
  void addSSHEvent(const sshserver::Event& ev, std::chrono::system_clock::time_point at);
  term::Cmd handleSSHKey(const std::string& name);
  term::Cmd watchSelected();
  std::string sshStatsLine() const;
  std::vector<std::string> noteLines() const;
  int sshFeedHeight() const;
  void writeSSH(std::string& out);
  std::string sshLine(const sshRow& row, bool cursor) const;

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
  // Newest first. `visible` points into `requests` (a deque keeps its elements in place when rows
  // come and go at the ends); with no filter it holds every row.
  std::deque<requestRow> requests;
  std::deque<const requestRow*> visible;
  int selected = 0;
  int offset = 0;
  bool follow = true;
  std::string filter;
  bool filterEditing = false;
  tui::stats stats;
  EntryRef detail;
  std::optional<std::vector<std::string>> detailLines;
  int detailOffset = 0;
  sessionsState sessions;
  sshState ssh;
  std::atomic<bool>* executing;
  std::deque<logLine> logs;
  panel pnl = panelMain;
  std::string toast;
  int toastID = 0;
  bool quit = false;
  bool qrShown = false;

 private:
  struct layoutCache {
    std::string banner;
    int banner_width = -1, banner_lines = 0;
    std::vector<std::string> notes;
    int notes_width = -1, note_lines = 0;
  };
  mutable layoutCache layout_;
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
