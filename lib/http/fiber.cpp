#include "lib/http/fiber.hpp"

#include <boost/context/detail/fcontext.hpp>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <latch>
#include <map>
#include <thread>
#include <unordered_map>

#include "lib/log/log.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KIVO_FIBER_ASAN 1
#endif

namespace kivo::http::detail {

namespace bctx = boost::context::detail;

namespace {

// Handlers recurse (expression trees, directory walks); only the pages a fiber touches cost
// memory, so the reservation is generous.
#if defined(KIVO_FIBER_ASAN)
constexpr std::size_t kStackSize = 4 * 1024 * 1024;  // instrumented frames are larger
#else
constexpr std::size_t kStackSize = 1024 * 1024;
#endif
// Stacks kept per loop for reuse: a busy proxy holds a fiber per request in flight, and mapping a
// fresh stack for each one costs more than the request.
constexpr std::size_t kFreeStacks = 256;
// Of those, the ones whose pages stay resident: twice the most fibers the loop ran at once over
// the last period, at least kMinWarmStacks. Once a period shows fewer, the rest give their pages
// back (a fiber that went through a TLS handshake leaves tens of KiB behind), so the memory of a
// burst of long requests (watches, streams) is returned after they end, while a steady load keeps
// reusing warm stacks. When a loop cools many stacks at once, the heap gives back its free pages
// too: the connections of those requests freed theirs into it.
constexpr std::size_t kMinWarmStacks = 2;
constexpr auto kCoolPeriod = std::chrono::seconds(1);
constexpr std::size_t kTrimHeapAfter = 16;
// A loop that has run one fiber this long without coming back is taken as stuck in a blocking
// call: new connections go elsewhere.
constexpr auto kStuck = std::chrono::milliseconds(20);

struct Stack {
  void* base = nullptr;  // lowest address (the guard page)
  std::size_t size = 0;  // including the guard page
  void* top() const { return static_cast<char*>(base) + size; }
};

Stack newStack() {
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t size = kStackSize + static_cast<std::size_t>(page);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(p, static_cast<std::size_t>(page), PROT_NONE);  // overflow faults instead of corrupting
  return Stack{p, size};
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

struct Fiber {
  bctx::fcontext_t ctx = nullptr;  // where it resumes
  Stack stack;
  std::function<void()> fn;
  Loop* loop = nullptr;
  bool done = false;
#if defined(KIVO_FIBER_ASAN)
  void* fake_stack = nullptr;
#endif
};

namespace {

// One waiting party: a suspended fiber, or a callback run on the loop.
struct Waiter {
  Fiber* fiber = nullptr;
  std::function<void(bool)> cb;
  bool ready = false;
  int fd = -1;
  bool reading = false;
  bool timed = false;
  std::multimap<Clock::time_point, Waiter*>::iterator timer;
};

struct FdEntry {
  Waiter* rd = nullptr;
  Waiter* wr = nullptr;
  bool rd_ready = false;  // an edge came while nobody waited: the next wait returns at once
  bool wr_ready = false;
};

// Descriptors stay registered (edge-triggered) with one loop's epoll set between waits, so a wait
// costs no epoll_ctl. The table says which loop holds each number's registration. A descriptor
// that moves to another loop (a pooled upstream connection) is taken out of the old loop's set,
// or every answer on it would wake both loops; a closed number (ForgetFd) belongs to none, so a
// reused one is registered anew.
class FdOwners {
 public:
  static FdOwners& get() {
    static auto* g = new FdOwners();  // lives as long as the process
    return *g;
  }
  // False for a number beyond the table: such a descriptor is registered on every wait.
  bool owned(int fd, uint64_t loop) const {
    return inTable(fd) && __atomic_load_n(&owners_[fd], __ATOMIC_ACQUIRE) == loop;
  }
  // Registers `fd` with `ep` (loop `loop`), taking it out of its previous loop's set.
  bool take(int fd, uint64_t loop, int ep) {
    if (inTable(fd)) {
      uint64_t prev = __atomic_exchange_n(&owners_[fd], uint64_t{0}, __ATOMIC_ACQ_REL);
      if (prev != 0 && prev != loop) {
        std::lock_guard lk(mu_);
        if (auto it = sets_.find(prev); it != sets_.end()) ::epoll_ctl(it->second, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    // Adding reports the current state as an edge, so nothing that is ready already is missed.
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 && (errno != EEXIST || ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) != 0))
      return false;
    if (inTable(fd)) __atomic_store_n(&owners_[fd], loop, __ATOMIC_RELEASE);
    return true;
  }
  void forget(int fd) {
    if (inTable(fd)) __atomic_store_n(&owners_[fd], uint64_t{0}, __ATOMIC_RELEASE);
  }
  uint64_t addLoop(int ep) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    sets_.emplace(id, ep);
    return id;
  }
  // Called before the loop closes its epoll descriptor.
  void removeLoop(uint64_t id) {
    std::lock_guard lk(mu_);
    sets_.erase(id);
  }

 private:
  FdOwners() {
    rlimit rl{};
    std::size_t n = 1 << 16;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY) n = std::max<std::size_t>(n, rl.rlim_max);
    n = std::min<std::size_t>(n, std::size_t{1} << 22);
    // Untouched pages cost nothing: only numbers in use are ever written.
    void* p = ::mmap(nullptr, n * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      owners_ = static_cast<uint64_t*>(p);
      n_ = n;
    }
  }
  bool inTable(int fd) const { return fd >= 0 && static_cast<std::size_t>(fd) < n_; }

  uint64_t* owners_ = nullptr;
  std::size_t n_ = 0;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, int> sets_;  // loop -> its epoll descriptor
};

thread_local Loop* tl_loop = nullptr;

}  // namespace

class Loop {
 public:
  explicit Loop(std::latch& started) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    id_ = FdOwners::get().addLoop(ep_);
    thread_ = std::thread([this, &started] {
      tl_loop = this;
      started.count_down();
      run();
    });
  }
  ~Loop() {
    stop();
    for (auto& s : free_) ::munmap(s.base, s.size);
    FdOwners::get().removeLoop(id_);
    ::close(ep_);
    ::close(wake_);
  }

  void stop() {
    if (!thread_.joinable()) return;
    post([this] { stopping_ = true; });
    thread_.join();
  }

  // Runs `fn` on the loop thread, outside any fiber. Only the post that finds the queue empty wakes
  // the loop: the ones after it are taken by the same run (a feed watcher releasing a batch of
  // captures posts one resume per capture).
  void post(std::function<void()> fn) {
    bool first;
    {
      std::lock_guard lk(mu_);
      first = posted_.empty();
      posted_.push_back(std::move(fn));
    }
    if (!first) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Loop thread only.
  void spawn(std::function<void()> fn) {
    auto* f = new Fiber;
    f->fn = std::move(fn);
    f->loop = this;
    if (!free_.empty()) {
      f->stack = free_.back();
      free_.pop_back();
      if (free_.size() < cold_) {
        cold_ = free_.size();  // it was a cold one
      } else {
        --warm_;
      }
    } else {
      f->stack = newStack();
    }
    f->ctx = bctx::make_fcontext(f->stack.top(), f->stack.size, &Loop::entry);
    ++live_;
    peak_ = std::max(peak_, live_);
    ready_.push_back(f);
  }

  bool stuck() const {
    int64_t since = busy_since_.load(std::memory_order_relaxed);
    return since != 0 && nowNs() - since > std::chrono::duration_cast<std::chrono::nanoseconds>(kStuck).count();
  }

  Fiber* current() const { return current_; }

  // Suspends the current fiber until something puts it back on the ready queue.
  void suspend() {
    [[maybe_unused]] Fiber* f = current_;
#if defined(KIVO_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&f->fake_stack, sched_bottom_, sched_size_);
#endif
    bctx::transfer_t t = bctx::jump_fcontext(sched_ctx_, nullptr);
#if defined(KIVO_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(f->fake_stack, &sched_bottom_, &sched_size_);
#endif
    sched_ctx_ = t.fctx;
  }

  void makeReady(Fiber* f) { ready_.push_back(f); }

  // Queues `w` for its descriptor and deadline. Returns true instead, queuing nothing, when the
  // descriptor may be ready already (an edge came since the last wait, or epoll refuses it):
  // the caller retries its I/O call.
  bool addWaiter(Waiter* w, Clock::time_point deadline) {
    if (w->fd >= 0) {
      if (static_cast<std::size_t>(w->fd) >= fds_.size()) fds_.resize(std::max<std::size_t>(w->fd + 1, fds_.size() * 2));
      FdEntry& e = fds_[w->fd];
      if (!watch(w->fd, e)) return true;
      bool& flag = w->reading ? e.rd_ready : e.wr_ready;
      if (flag) {
        flag = false;
        return true;
      }
      Waiter*& slot = w->reading ? e.rd : e.wr;
      // Two waiters in one direction is a caller's mistake; the first retries rather than hangs.
      if (Waiter* old = slot) {
        slot = nullptr;
        wake(old, true);
      }
      slot = w;
    }
    if (deadline != Clock::time_point::max()) {
      w->timed = true;
      w->timer = timers_.emplace(deadline, w);
    }
    return false;
  }

 private:
  static void entry(bctx::transfer_t t) {
    Loop* l = tl_loop;
    Fiber* f = l->current_;
    l->sched_ctx_ = t.fctx;
#if defined(KIVO_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &l->sched_bottom_, &l->sched_size_);
#endif
    try {
      f->fn();
    } catch (const std::exception& e) {
      log::Error("http: uncaught exception on an I/O fiber: {}", e.what());
    } catch (...) {
      log::Error("http: uncaught exception on an I/O fiber");
    }
    f->fn = nullptr;
    f->done = true;
#if defined(KIVO_FIBER_ASAN)
    __sanitizer_start_switch_fiber(nullptr, l->sched_bottom_, l->sched_size_);  // this stack ends
#endif
    bctx::jump_fcontext(l->sched_ctx_, nullptr);
  }

  void resume(Fiber* f) {
    current_ = f;
    busy_since_.store(nowNs(), std::memory_order_relaxed);
#if defined(KIVO_FIBER_ASAN)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f->stack.base, f->stack.size);
#endif
    bctx::transfer_t t = bctx::jump_fcontext(f->ctx, nullptr);
#if defined(KIVO_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    busy_since_.store(0, std::memory_order_relaxed);
    current_ = nullptr;
    f->ctx = t.fctx;
    if (f->done) {
      release(f->stack);
      delete f;
      --live_;
    }
  }

  void release(Stack s) {
#if defined(KIVO_FIBER_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(s.base, s.size);
#endif
    if (free_.size() < kFreeStacks) {
      free_.push_back(s);
      ++warm_;
      if (warm_ > kMinWarmStacks && cool_at_ == Clock::time_point::max()) cool_at_ = Clock::now() + kCoolPeriod;
    } else {
      ::munmap(s.base, s.size);
    }
  }

  // At the end of a period: the oldest warm stacks beyond what the period needed give their pages
  // back. Another period follows while more are warm than the fibers now running need.
  void cool() {
    const std::size_t target = std::max(kMinWarmStacks, 2 * peak_);
    std::size_t cooled = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    while (warm_ > target && cold_ < free_.size()) {
      const Stack& c = free_[cold_++];
      ::madvise(static_cast<char*>(c.base) + page, c.size - static_cast<std::size_t>(page), MADV_DONTNEED);
      --warm_;
      ++cooled;
    }
    peak_ = live_;
    cool_at_ = warm_ > std::max(kMinWarmStacks, 2 * peak_) ? Clock::now() + kCoolPeriod : Clock::time_point::max();
#if defined(__GLIBC__)
    if (cooled >= kTrimHeapAfter) ::malloc_trim(0);
#endif
  }

  // Makes sure `fd` is in this loop's epoll set, edge-triggered for both directions. False when
  // epoll refuses it (a regular file): the waiter goes on and finds out from its I/O call.
  bool watch(int fd, FdEntry& e) {
    if (FdOwners::get().owned(fd, id_)) return true;
    if (!FdOwners::get().take(fd, id_, ep_)) return false;
    e.rd_ready = e.wr_ready = false;
    return true;
  }

  void wake(Waiter* w, bool ready) {
    if (w->timed) {
      timers_.erase(w->timer);
      w->timed = false;
    }
    w->ready = ready;
    if (w->fiber) {
      ready_.push_back(w->fiber);
      return;
    }
    auto cb = std::move(w->cb);
    delete w;
    try {
      cb(ready);
    } catch (const std::exception& e) {
      log::Error("http: I/O callback failed: {}", e.what());
    }
  }

  void dispatch(int fd, uint32_t events) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= fds_.size()) return;
    FdEntry& e = fds_[fd];
    bool in = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    bool out = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
    Waiter* rd = nullptr;
    Waiter* wr = nullptr;
    if (in) {
      rd = e.rd;
      e.rd = nullptr;
      e.rd_ready = rd == nullptr;
    }
    if (out) {
      wr = e.wr;
      e.wr = nullptr;
      e.wr_ready = wr == nullptr;
    }
    if (rd) wake(rd, true);
    if (wr) wake(wr, true);
  }

  void expire() {
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Waiter* w = timers_.begin()->second;
      timers_.erase(timers_.begin());
      w->timed = false;
      if (w->fd >= 0) {
        if (static_cast<std::size_t>(w->fd) < fds_.size()) {
          FdEntry& e = fds_[w->fd];
          if (e.rd == w) e.rd = nullptr;
          if (e.wr == w) e.wr = nullptr;
        }
      }
      wake(w, false);
    }
  }

  void runPosted() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
  }

  void run() {
    epoll_event evs[256];
    for (;;) {
      runPosted();
      while (!ready_.empty()) {
        Fiber* f = ready_.front();
        ready_.pop_front();
        resume(f);
      }
      if (stopping_ && live_ == 0) break;
      int timeout = -1;
      auto next = std::min(cool_at_, timers_.empty() ? Clock::time_point::max() : timers_.begin()->first);
      if (next != Clock::time_point::max()) {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        timeout = d <= 0 ? 0 : static_cast<int>(std::min<int64_t>(d, 1'000'000));
      }
      int n = ::epoll_wait(ep_, evs, 256, timeout);
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.fd == wake_) {
          uint64_t v;
          (void)!::read(wake_, &v, sizeof v);
          continue;
        }
        dispatch(evs[i].data.fd, evs[i].events);
      }
      expire();
      if (cool_at_ != Clock::time_point::max() && cool_at_ <= Clock::now()) cool();
    }
    tl_loop = nullptr;
  }

  int ep_ = -1;
  int wake_ = -1;
  uint64_t id_ = 0;  // in FdOwners
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  std::deque<Fiber*> ready_;
  std::multimap<Clock::time_point, Waiter*> timers_;
  std::vector<FdEntry> fds_;  // by descriptor number
  std::vector<Stack> free_;
  // free_[0, cold_) have given their pages back; the rest are warm (`warm_` of them).
  std::size_t cold_ = 0;
  std::size_t warm_ = 0;
  std::size_t peak_ = 0;  // most fibers at once since the last cool()
  Clock::time_point cool_at_ = Clock::time_point::max();
  bctx::fcontext_t sched_ctx_ = nullptr;
  Fiber* current_ = nullptr;
  std::atomic<int64_t> busy_since_{0};
  bool stopping_ = false;
  std::size_t live_ = 0;
#if defined(KIVO_FIBER_ASAN)
  const void* sched_bottom_ = nullptr;
  std::size_t sched_size_ = 0;
#endif
};

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Returns once every loop thread runs: a caller that forks right after (a death test) must not
  // catch a thread half-way through its start, holding the allocator's locks.
  std::latch started(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>(started));
  started.wait();
}

Runtime::~Runtime() { Stop(); }

void Runtime::Spawn(std::function<void()> fn) {
  Loop* target;
  {
    std::lock_guard lk(mu_);
    std::size_t n = loops_.size();
    std::size_t pick = next_ % n;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (next_ + k) % n;
      if (!loops_[i]->stuck()) {
        pick = i;
        break;
      }
    }
    next_ = pick + 1;
    target = loops_[pick].get();
  }
  target->post([target, fn = std::move(fn)]() mutable { target->spawn(std::move(fn)); });
}

void Runtime::Stop() {
  for (auto& l : loops_) l->stop();
}

bool OnFiber() { return tl_loop != nullptr && tl_loop->current() != nullptr; }

void Go(std::function<void()> fn) {
  if (tl_loop == nullptr) {
    std::thread(std::move(fn)).detach();
    return;
  }
  tl_loop->spawn(std::move(fn));
}

namespace {

Status pollWait(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (d <= 0) return Fail(MakeError(ErrorKind::Timeout, "i/o timeout"));
      ms = static_cast<int>(std::min<int64_t>(d + 1, 1'000'000'000));
    }
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return Ok();
    if (rc < 0 && errno != EINTR) return Fail(Error::from(std::error_code(errno, std::system_category())));
  }
}

}  // namespace

Status WaitFd(int fd, short events, Clock::time_point deadline) {
  if (!OnFiber()) return pollWait(fd, events, deadline);
  if (deadline != Clock::time_point::max() && deadline <= Clock::now())
    return Fail(MakeError(ErrorKind::Timeout, "i/o timeout"));
  Loop* l = tl_loop;
  Waiter w;
  w.fiber = l->current();
  w.fd = fd;
  w.reading = (events & POLLIN) != 0;
  if (l->addWaiter(&w, deadline)) return Ok();
  l->suspend();
  if (!w.ready) return Fail(MakeError(ErrorKind::Timeout, "i/o timeout"));
  return Ok();
}

bool WatchReadable(int fd, Clock::time_point deadline, std::function<void(bool)> cb) {
  auto w = std::make_unique<Waiter>();
  w->fd = fd;
  w->reading = true;
  if (tl_loop->addWaiter(w.get(), deadline)) return true;
  w->cb = std::move(cb);
  w.release();  // the loop deletes it once it calls back
  return false;
}

void ForgetFd(int fd) { FdOwners::get().forget(fd); }

void SleepUntil(Clock::time_point t) {
  if (!OnFiber()) {
    std::this_thread::sleep_until(t);
    return;
  }
  Loop* l = tl_loop;
  Waiter w;
  w.fiber = l->current();
  (void)l->addWaiter(&w, t);  // no descriptor: never ready at once
  l->suspend();
}

void Event::Set() {
  std::lock_guard lk(mu_);
  if (set_) return;
  set_ = true;
  if (fiber_) {
    Fiber* f = fiber_;
    Loop* l = loop_;
    l->post([l, f] { l->makeReady(f); });
  }
  cv_.notify_all();
}

void Event::Wait() {
  if (!OnFiber()) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return set_; });
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (set_) return;
    fiber_ = tl_loop->current();
    loop_ = tl_loop;
  }
  // A Set from now on posts the resume, which the loop runs only after this fiber suspended.
  tl_loop->suspend();
  std::lock_guard lk(mu_);  // Set may still be on its way out
}

namespace {

class BlockingPool {
 public:
  static BlockingPool& get() {
    static auto* p = new BlockingPool();  // lives as long as the process
    return *p;
  }
  void run(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
    if (idle_ == 0 && threads_ < kMax) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  static constexpr int kMax = 4;
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return !q_.empty(); });
      --idle_;
      auto fn = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

void RunBlocking(const std::function<void()>& fn) {
  if (!OnFiber()) {
    fn();
    return;
  }
  Event done;
  BlockingPool::get().run([&] {
    fn();
    done.Set();
  });
  done.Wait();
}

}  // namespace kivo::http::detail
