// Runs the UI's request feed on this terminal (a tmux pane) the way http feeds it: a capture store
// of 100,000 entries, 8 threads calling OnRequest 100,000 times in all, then frames of the model
// with 1000 rows whose visible rows are looked up in the store. Writes its figures to --out and the
// rendered frame bytes to --frames-out (run.py replays them into a fresh pane for tmux's cost).
//   tui_panes_bench --out FILE --frames-out FILE [--filter TEXT] [--frames N]
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/term/render.hpp"
#include "pkg/httputil/history.hpp"
#include "pkg/tui/model.hpp"
#include "pkg/tui/tui.hpp"

using namespace kivo;

namespace {

constexpr int kEntries = 100000;
constexpr int kThreads = 8;

int64_t ThreadCPU() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// CPU of the UI's own threads (loop and forwarder), from /proc.
int64_t UICPU() {
  static const long tick = sysconf(_SC_CLK_TCK);
  int64_t ticks = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tui-loop" && name != "tui-forward") continue;
    std::ifstream stat(t.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto rest = s.substr(s.rfind(')') + 2);
    std::vector<std::string> f;
    size_t p = 0;
    while (f.size() < 15) {
      size_t sp = rest.find(' ', p);
      f.push_back(rest.substr(p, sp - p));
      p = sp + 1;
    }
    ticks += std::stoll(f[11]) + std::stoll(f[12]);
  }
  return ticks * 1000000000 / tick;
}

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Until the UI threads stop using CPU (the queue is drained and drawn).
void WaitIdle() {
  int64_t last = UICPU();
  int quiet = 0;
  while (quiet < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int64_t now = UICPU();
    quiet = now - last < 2000000 ? quiet + 1 : 0;
    last = now;
  }
}

std::shared_ptr<const httputil::Entry> MakeEntry(int i) {
  static const char* kMethods[] = {"GET", "POST", "GET", "PUT", "GET", "DELETE"};
  static const int kStatus[] = {200, 200, 201, 404, 200, 500, 304};
  auto e = std::make_shared<httputil::Entry>();
  e->ID = fmt::format("2{:026d}", i);
  e->Request.Method = kMethods[i % 6];
  e->Request.Path = fmt::format("/api/v1/items/{}", i);
  e->Request.RequestURI = fmt::format("/api/v1/items/{}?page={}&sort=name", i, i % 17);
  e->Response.StatusCode = kStatus[i % 7];
  e->Response.BodySize = 100 + (i * 37) % 50000;
  e->Duration = std::chrono::microseconds(200 + (i * 131) % 90000);
  e->CreateTime = text::Time::Now();
  return e;
}

struct Phase {
  // ns per OnRequest call, per thread; reserved before the baseline so the figures hold only the UI.
  std::vector<std::vector<int64_t>> lat;
  int64_t producers_cpu = 0;
  Phase() : lat(kThreads) {
    for (auto& l : lat) l.reserve(kEntries / kThreads + 1);
  }
};

// Each producer does what capture does per exchange: writes the entry to the store, then hands it
// to the UI (only the hand-off is timed).
void Ingest(tui::TUI& ui, httputil::RequestHistoryInterface& store, const std::vector<tui::EntryRef>& entries,
            int from, int to, Phase& out) {
  auto& lat = out.lat;
  std::atomic<int64_t> cpu{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      const int64_t c0 = ThreadCPU();
      for (int i = from + t; i < to; i += kThreads) {
        store.Write(entries[static_cast<size_t>(i)]);
        const auto a = std::chrono::steady_clock::now();
        ui.OnRequest(entries[static_cast<size_t>(i)]);
        lat[static_cast<size_t>(t)].push_back((std::chrono::steady_clock::now() - a).count());
      }
      cpu += ThreadCPU() - c0;
    });
  }
  for (auto& t : ts) t.join();
  out.producers_cpu += cpu.load();
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path, frames_path, filter;
  int frames = 2000;
  bool frames_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--out") out_path = val();
    else if (a == "--frames-out") frames_path = val();
    else if (a == "--filter") filter = val();
    else if (a == "--frames") frames = std::atoi(val().c_str());
    else if (a == "--frames-only") frames_only = true;  // no terminal needed (profiling)
  }
  std::vector<tui::EntryRef> entries;
  entries.reserve(kEntries + frames);
  for (int i = 0; i < kEntries + frames; ++i) entries.push_back(MakeEntry(i));
  auto store = httputil::NewRequestHistoryWithSize(kEntries);  // its ring is allocated here
  if (frames_only) {
    for (int i = 0; i < kEntries; ++i) store->Write(entries[static_cast<size_t>(i)]);
  }

  tui::Config cfg;
  cfg.Mode = tui::ModeRequests;
  cfg.Title = "kivo http";
  cfg.Capturing = true;
  cfg.Lookup = [store](const std::string& id) { return store->Get(id); };
  Phase ph;
  long rss0 = 0, rss1 = 0, rss2 = 0, rss1_trim = 0, rss2_trim = 0;
  int64_t ui_cpu = 0;
  if (!frames_only) {
  int keys[2];
  if (pipe(keys) != 0) return 1;
  auto ui = tui::TUI::New(cfg, term::ProgramOptions{.input_fd = keys[0], .output_fd = 1, .stderr_fd = 2});
  ui->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!filter.empty()) {
    std::string typed = "/" + filter + "\r";
    if (write(keys[1], typed.data(), typed.size()) < 0) return 1;
  }
  WaitIdle();
  malloc_trim(0);
  rss0 = RSSKiB();
  const int64_t ui0 = UICPU();
  Ingest(*ui, *store, entries, 0, kEntries / 10, ph);
  WaitIdle();
  rss1 = RSSKiB();
  malloc_trim(0);  // what live objects hold, without the heap kept from the queue's backlog
  rss1_trim = RSSKiB();
  Ingest(*ui, *store, entries, kEntries / 10, kEntries, ph);
  WaitIdle();
  rss2 = RSSKiB();
  malloc_trim(0);
  rss2_trim = RSSKiB();
  ui_cpu = UICPU() - ui0;
  ui->Stop();
  }

  // Frames: a model holding 1000 rows; each frame one new request arrives and the whole feed moves.
  std::atomic<bool> executing{false};
  // The model's own cost per request (Update, no drawing), on this thread.
  // Also the model's own memory at 10,000 and 100,000 requests (no queue in between).
  int64_t update_cpu = 0, update_filter_cpu = 0;
  long model_rss0 = 0, model_rss10 = 0, model_rss100 = 0;
  for (bool filtered : {false, true}) {
    malloc_trim(0);
    const long r0 = RSSKiB();
    tui::Model u(cfg, &executing);
    u.Update(term::Msg{term::WindowSizeMsg{100, 30}});
    if (filtered) {
      for (const char* k : {"/", "g", "e", "t"}) u.Update(term::Msg{term::KeyMsg{term::KeyType::Runes, k}});
      u.Update(term::Msg{term::KeyMsg{term::KeyType::Enter, ""}});
    }
    const int64_t c0 = ThreadCPU();
    for (int i = 0; i < kEntries; ++i) {
      u.Update(term::Msg{std::any(tui::requestMsg{entries[static_cast<size_t>(i)]})});
      if (!filtered && i + 1 == kEntries / 10) {
        const int64_t paused = ThreadCPU();
        malloc_trim(0);
        model_rss10 = RSSKiB();
        model_rss0 = r0;
        update_cpu -= ThreadCPU() - paused;
      }
    }
    (filtered ? update_filter_cpu : update_cpu) += ThreadCPU() - c0;
    if (!filtered) {
      malloc_trim(0);
      model_rss100 = RSSKiB();
    }
  }
  // Frames against the store as the ingest left it, then against one written in order.
  std::string recorded;
  auto run_frames = [&](std::shared_ptr<httputil::RequestHistoryInterface> st, bool record) {
    tui::Config c = cfg;
    c.Lookup = [st](const std::string& id) { return st->Get(id); };
    tui::Model m(c, &executing);
    m.Update(term::Msg{term::WindowSizeMsg{100, 30}});
    for (int i = kEntries - 1000; i < kEntries; ++i) {
      m.Update(term::Msg{std::any(tui::requestMsg{entries[static_cast<size_t>(i)]})});
    }
    term::Renderer r;
    int64_t cpu = 0;
    for (int f = 0; f < frames; ++f) {
      st->Write(entries[static_cast<size_t>(kEntries + f)]);  // captured first, as in the command
      m.Update(term::Msg{std::any(tui::requestMsg{entries[static_cast<size_t>(kEntries + f)]})});
      const int64_t c0 = ThreadCPU();
      const std::string bytes = r.Render(m.View().text, 100, 30);
      cpu += ThreadCPU() - c0;
      if (record) recorded += bytes;
    }
    return cpu;
  };
  const int64_t frame_cpu = run_frames(store, true);
  auto ordered = httputil::NewRequestHistoryWithSize(kEntries);
  for (int i = 0; i < kEntries; ++i) ordered->Write(entries[static_cast<size_t>(i)]);
  const int64_t frame_cpu_ordered = run_frames(ordered, false);
  std::ofstream(frames_path, std::ios::binary) << recorded;

  std::vector<int64_t> lat;
  for (auto& l : ph.lat) lat.insert(lat.end(), l.begin(), l.end());
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) lat.push_back(0);
  std::ofstream out(out_path + ".tmp");
  out << "onrequest_calls " << lat.size() << "\n"
      << "onrequest_p50_ns " << lat[lat.size() / 2] << "\n"
      << "onrequest_p99_ns " << lat[lat.size() * 99 / 100] << "\n"
      << "producers_cpu_ns " << ph.producers_cpu << "\n"
      << "ui_cpu_ns " << ui_cpu << "\n"
      << "rss_base_kib " << rss0 << "\nrss_10k_kib " << rss1 << "\nrss_100k_kib " << rss2 << "\n"
      << "rss_10k_trim_kib " << rss1_trim << "\nrss_100k_trim_kib " << rss2_trim << "\n"
      << "model_rss_base_kib " << model_rss0 << "\nmodel_rss_10k_kib " << model_rss10
      << "\nmodel_rss_100k_kib " << model_rss100 << "\n"
      << "update_cpu_ns " << update_cpu << "\nupdate_filter_cpu_ns " << update_filter_cpu << "\n"
      << "frames " << frames << "\nframe_cpu_ns " << frame_cpu << "\nframe_cpu_ordered_ns " << frame_cpu_ordered << "\nframe_bytes " << recorded.size() << "\n";
  out.close();
  std::filesystem::rename(out_path + ".tmp", out_path);
  return 0;
}
