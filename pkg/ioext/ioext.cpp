#include "pkg/ioext/ioext.hpp"

namespace kivo::ioext {

Writer StringWriter(std::string& out) {
  return [&out](std::string_view p) {
    out.append(p);
    return WriteResult{static_cast<int64_t>(p.size()), std::nullopt};
  };
}

WriteResult LimitWriter::Write(std::string_view p) {
  auto offered = static_cast<int64_t>(p.size());
  TotalSize += offered;
  int64_t room = N - wrote_;
  if (room <= 0) return WriteResult{offered, std::nullopt};
  if (offered > room) p = p.substr(0, static_cast<size_t>(room));
  WriteResult r = W(p);
  wrote_ += r.n;
  return r;
}

}  // namespace kivo::ioext
