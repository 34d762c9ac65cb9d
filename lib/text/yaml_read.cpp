#include "lib/text/yaml_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace kivo::yaml {
namespace {

struct Refused {
  std::string text;
};

// Measures the document from the parser's events, the tree an alias-following reader would build:
// each alias counts the whole node it names. Anchors are numbered by the parser; one is known here
// only once its node has ended, so an alias inside its own anchor's node is a cycle.
class Measure final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Leaf(anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw Refused{fmt::format("yaml: line {}: an alias refers to the node that contains it", mark.line + 1)};
    }
    alias_nodes_ += it->second.size;
    if (alias_nodes_ > kMaxAliasNodes) {
      throw Refused{fmt::format("yaml: aliases expand to more than {} nodes", kMaxAliasNodes)};
    }
    Child(it->second);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Shape {
    std::size_t size = 1;  // nodes, this one included
    int height = 1;        // levels, this one included
  };
  struct Frame {
    YAML::anchor_t anchor;
    Shape shape;
  };

  void Leaf(YAML::anchor_t anchor) {
    Shape s;
    if (anchor != YAML::NullAnchor) anchors_[anchor] = s;
    Child(s);
  }
  void Open(YAML::anchor_t anchor) {
    stack_.push_back(Frame{anchor, Shape{}});
    if (static_cast<int>(stack_.size()) > kMaxDepth) TooDeep();
  }
  void Close() {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.anchor != YAML::NullAnchor) anchors_[f.anchor] = f.shape;
    Child(f.shape);
  }
  // A finished node (or an alias's copy of one) joins the node that is open.
  void Child(const Shape& s) {
    if (static_cast<int>(stack_.size()) + s.height > kMaxDepth) TooDeep();
    if (stack_.empty()) return;
    Shape& p = stack_.back().shape;
    p.size += s.size;
    if (s.height + 1 > p.height) p.height = s.height + 1;
  }
  [[noreturn]] static void TooDeep() {
    throw Refused{fmt::format("yaml: nested more than {} levels deep", kMaxDepth)};
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Shape> anchors_;
  std::size_t alias_nodes_ = 0;
};

Error errnoError(int err, const char* op, const std::string& path) {
  std::error_code ec(err, std::generic_category());
  std::string why = ec.message();  // the system's reason in lower case, as in every other file error
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return Error::from(ec, fmt::format("{} {}: {}", op, path, why));
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<YAML::Node> Load(std::string_view text) {
  try {
    {
      // The measuring pass sees events only, so a bomb is refused before any tree exists.
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      Measure m;
      parser.HandleNextDocument(m);
    }
    return YAML::Load(std::string(text));
  } catch (const Refused& r) {
    return Fail(Error::with(r.text, LimitError{}));
  } catch (const YAML::Exception& ex) {
    return Fail(ex.what());
  } catch (const std::bad_alloc&) {
    return Fail(Error::with("yaml: out of memory", LimitError{}));
  }
}

Result<std::string> ReadFile(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  // Looked at before opening: opening a FIFO or some devices would wait or act on its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT && missing) *missing = true;
    return Fail(errnoError(err, "open", path));
  }
  auto refuse = [&](const struct stat& s) -> std::optional<Error> {
    if (S_ISDIR(s.st_mode)) return std::nullopt;  // the read below reports it as before
    if (!S_ISREG(s.st_mode)) return Error::with(fmt::format("{}: not a regular file", path), LimitError{});
    if (s.st_size > kMaxFileBytes) {
      return Error::with(fmt::format("{}: file too large (more than {} bytes)", path, kMaxFileBytes), LimitError{});
    }
    return std::nullopt;
  };
  if (auto e = refuse(st)) return Fail(*e);
  // Non-blocking in case the path was swapped for a FIFO since the look; checked again below.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    int err = errno;
    if (err == ENOENT && missing) *missing = true;
    return Fail(errnoError(err, "open", path));
  }
  if (::fstat(f.fd, &st) != 0) return Fail(errnoError(errno, "stat", path));
  if (auto e = refuse(st)) return Fail(*e);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError(errno, "read", path));
    }
    if (n == 0) break;
    // A file that grows while it is read (or reports no size, as /proc does) meets the same bound.
    if (static_cast<std::int64_t>(out.size()) + n > kMaxFileBytes) {
      return Fail(Error::with(fmt::format("{}: file too large (more than {} bytes)", path, kMaxFileBytes), LimitError{}));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kivo::yaml
