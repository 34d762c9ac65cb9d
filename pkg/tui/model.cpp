/*
 * Turns events into state changes of the full-screen view and returns commands for the toolkit to
 * run. Update is the entry point: it matches a message by type, changes fields and returns one
 * command, which may be empty or a batch. Delayed work comes back as another message, so a status
 * poll, toast timer, replay or QR run ends in Update again. Polling keeps itself going: Init
 * starts one timer, and handling its result starts the next. The shared executing flag is set
 * before the QR screen runs and cleared when its result arrives.
 */
#include "pkg/tui/model.hpp"

#include <unistd.h>

#include <algorithm>

#include "lib/term/style.hpp"

namespace kivo::tui {

using term::Cmd;
using term::Msg;

styles newStyles(bool no_colors) {
  if (no_colors) {
    styles s;
    s.title = term::Style{true, -1};
    return s;
  }
  return styles{
      .title = {true, -1},
      .label = {false, 8},
      .url = {false, 6},
      .dim = {false, 8},
      .ok = {false, 2},
      .warn = {false, 3},
      .bad = {false, 1},
      .banner = {false, 4},
  };
}

// The styles read cfg, not the moved-from c, so cfg must stay declared before st in the class. The
// flag is not owned and must outlive the model.
Model::Model(Config c, std::atomic<bool>* executing_flag)
    : cfg(std::move(c)), st(newStyles(cfg.NoColors)), executing(executing_flag) {}

Cmd Model::Init() { return pollStatus(); }

Cmd Model::pollStatus() const {
  // Runs on the toolkit's timer thread: the callbacks must be safe on any thread.
  auto status = cfg.Status;
  // The callbacks are copied so the timer's closure holds no pointer to the model, whose fields
  // belong to the UI loop.
  auto banner_fn = cfg.Banner;
  return term::Tick(kPollInterval, [status, banner_fn](std::chrono::system_clock::time_point) -> Msg {
    statusMsg m;
    if (status) std::tie(m.connected, m.url) = status();
    if (banner_fn) m.banner = banner_fn();
    return Msg{std::any(std::move(m))};
  });
}

Cmd Model::Update(const Msg& msg) {
  Cmd cmd;
  if (const auto* k = std::get_if<term::KeyMsg>(&msg)) {
    cmd = handleKey(*k);
  } else if (const auto* ws = std::get_if<term::WindowSizeMsg>(&msg)) {
    width = ws->width;
    height = ws->height;
    detailLines.reset();
  } else if (const auto* s = term::UserMsg<statusMsg>(msg)) {
    // Only the change from disconnected to connected clears the issue; a warning logged while
    // connected survives later polls.
    if (s->connected && !connected) issue.clear();
    connected = s->connected;
    // An empty address or banner means no news, so the last known one stays through a disconnect.
    if (!s->url.empty()) url = s->url;
    if (!s->banner.empty()) banner = s->banner;
    cmd = pollStatus();
    if (cfg.AutoQR && !qrShown && connected && !url.empty()) {
      // Set before the screen opens, so later polls and reconnects do not open it again.
      qrShown = true;
      cmd = term::Batch(cmd, showQR());
    }
  } else if (const auto* i = term::UserMsg<infoMsg>(msg)) {
    info = i->info;
  } else if (const auto* se = term::UserMsg<settingsMsg>(msg)) {
    settings = se->settings;
  } else if (const auto* n = term::UserMsg<notesMsg>(msg)) {
    notes = n->notes;
  } else if (const auto* l = term::UserMsg<logMsg>(msg)) {
    addLog(l->time, l->level, l->message, l->fields);
  } else if (const auto* r = term::UserMsg<replayDoneMsg>(msg)) {
    cmd = r->err ? showToast("Request replayed") : showToast("Replay failed: " + sanitizeLine(r->err.error().text()));
  } else if (const auto* e = term::UserMsg<execDoneMsg>(msg)) {
    executing->store(false);
    // A true Status means success, which gives no toast here.
    if (!e->err) cmd = showToast(e->action + " failed: " + sanitizeLine(e->err.error().text()));
  } else if (const auto* t = term::UserMsg<toastExpiredMsg>(msg)) {
    if (t->id == toastID) toast.clear();
  } else if (const auto* rq = term::UserMsg<requestMsg>(msg)) {
    addRequest(rq->entry);
  } else if (const auto* sc = term::UserMsg<sessionChangeMsg>(msg)) {
    refreshSessions(sc->id);
  } else if (const auto* ss = term::UserMsg<sshEventMsg>(msg)) {
    addSSHEvent(ss->event, ss->at);
  }
  scrollToSelected();
  return cmd;
}

void Model::addLog(std::chrono::system_clock::time_point time, log::Level level, std::string message,
                   const log::Fields& fields) {
  // Fields come sorted by key (byte order) from the logger's map.
  for (const auto& [key, value] : fields) {
    message += ' ';
    message += key;
    message += '=';
    message += value.Text();
  }
  // Escape sequences must go first: sanitizeLine replaces the ESC byte, and Strip could then no
  // longer recognise them.
  std::string text = sanitizeLine(term::Strip(message));
  // Lower level values are more severe, so this takes warnings and errors. It copies text before
  // the next line moves it.
  if (level <= log::Level::Warn) issue = text;
  logs.push_back(logLine{time, level, std::move(text)});
  while (logs.size() > kMaxLogLines) logs.pop_front();
}

Cmd Model::showToast(std::string text) {
  toast = std::move(text);
  // The timer carries this number, and Update clears the toast only if it is still the latest.
  // With toasts 1 and 2, timer 1 finds toastID at 2 and does nothing.
  const int id = ++toastID;
  return term::Tick(std::chrono::duration_cast<std::chrono::milliseconds>(kToastTime),
                    [id](std::chrono::system_clock::time_point) { return Msg{std::any(toastExpiredMsg{id})}; });
}

Cmd Model::open(const std::string& address) {
  if (address.empty() || !cfg.OpenURL) return Cmd();
  if (auto st_open = cfg.OpenURL(address); !st_open) {
    return showToast("Failed to open browser: " + sanitizeLine(st_open.error().text()));
  }
  return showToast("Opened " + sanitizeLine(address));
}

Cmd Model::quitCmd() {
  // A repeated quit returns the command again but runs the callback once.
  if (!quit) {
    quit = true;
    if (cfg.Quit) cfg.Quit();
  }
  return term::Quit();
}

Cmd Model::replay(EntryRef entry) {
  if (!cfg.Replay) return Cmd();
  if (!entry) return showToast("Request details are no longer in the inspector history");
  auto fn = cfg.Replay;
  Cmd run = term::Background([fn, entry]() -> std::optional<Msg> { return Msg{std::any(replayDoneMsg{fn(entry)})}; });
  return term::Batch(showToast("Replaying " + sanitizeLine(entry->Request.Method + " " + entry->Request.Path) + "…"),
                     std::move(run));
}

void Model::setFilter(std::string text) {
  filter = std::move(text);
  refilter();
  selected = 0;
  offset = 0;
  follow = true;
}

Cmd Model::handleFilterKey(const term::KeyMsg& key) {
  const std::string name = key.String();
  if (name == "esc") {
    filterEditing = false;
    setFilter("");
  } else if (name == "enter") {
    filterEditing = false;
  } else if (name == "backspace") {
    if (!filter.empty()) {
      // Remove the last character, not the last byte.
      size_t cut = filter.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(filter[cut]) & 0xC0) == 0x80) --cut;
      // For "ab é" (5 bytes) cut starts at 4 on a continuation byte, steps back to 3 where é
      // begins, and "ab " remains.
      setFilter(filter.substr(0, cut));
    }
  } else if (key.type == term::KeyType::Runes || key.type == term::KeyType::Space) {
    setFilter(filter + sanitizeLine(key.text));
  }
  return Cmd();
}

// The order of the checks sets priority. Ctrl+c works everywhere, and the open filter line comes
// next so that letters such as l or Q are typed, not run as shortcuts.
Cmd Model::handleKey(const term::KeyMsg& key) {
  const std::string name = key.String();
  if (name == "ctrl+c") return quitCmd();
  if (filterEditing) return handleFilterKey(key);
  // Other keys fall through, so the shortcuts and the mode's own keys still work from the log
  // panel.
  if (pnl == panelLogs && (name == "l" || name == "esc" || name == "q")) {
    pnl = panelMain;
    return Cmd();
  }
  if (pnl == panelDetails) return handleDetailsKey(name);
  if (name == "i") return info.InspectAddr.empty() ? Cmd() : open("http://" + info.InspectAddr);
  if (name == "l") {
    pnl = panelLogs;
    return Cmd();
  }
  if (name == "Q") return showQR();
  if (name == "c") {
    if (url.empty()) return Cmd();
    return term::Batch(term::SetClipboard(url), showToast("URL copied to clipboard"));
  }
  switch (cfg.Mode) {
    case ModeRequests: return handleFeedKey(name);
    case ModeSessions: return handleSessionsKey(name);
    case ModeSSH: return handleSSHKey(name);
    case ModeTCP: break;  // no keys of its own
  }
  return Cmd();
}

Cmd Model::showQR() {
  if (!cfg.QRCode) return Cmd();
  if (url.empty()) return showToast("QR code is available once the tunnel is connected");
  // Set only after both early returns, because nothing would clear it if no screen ran.
  executing->store(true);
  auto screen = std::make_shared<qrScreen>(url, cfg.QRCode);
  return term::Exec(screen, [](const kivo::Status& result) {
    return std::optional<Msg>(Msg{std::any(execDoneMsg{"QR code", result})});
  });
}

}  // namespace kivo::tui
