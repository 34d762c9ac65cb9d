/*
 * Requests arrive as length-prefixed packets and leave as reply packets appended to the caller's
 * buffer. Feed cuts the byte stream into packets, keeps what it cannot answer yet in pending_, and
 * hands each body to Answer. Answer insists on INIT first, then passes READ to Read, which fills
 * the caller's buffer in place, and other types to Handle1, which returns its reply as a string.
 * Open files and directories live in handles_ under names that OPEN and OPENDIR give out and later
 * requests quote. A failed request becomes a status reply and the stream goes on; a failed Status
 * means the stream itself is broken.
 */
#include "lib/sftp/sftp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "lib/ssh/wire.hpp"

namespace kivo::sftp {

namespace {

// The first byte of a packet body. Values below 100 and EXTENDED are requests, except VERSION,
// which is the reply to INIT; the rest are replies.
enum : uint8_t {
  INIT = 1, VERSION = 2, OPEN = 3, CLOSE = 4, READ = 5, WRITE = 6, LSTAT = 7, FSTAT = 8, SETSTAT = 9,
  FSETSTAT = 10, OPENDIR = 11, READDIR = 12, REMOVE = 13, MKDIR = 14, RMDIR = 15, REALPATH = 16, STAT = 17,
  RENAME = 18, READLINK = 19, SYMLINK = 20, STATUS = 101, HANDLE = 102, DATA = 103, NAME = 104, ATTRS = 105,
  EXTENDED = 200, EXTENDED_REPLY = 201,
};
enum : uint32_t {
  FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3, FX_FAILURE = 4, FX_BAD_MESSAGE = 5,
  FX_OP_UNSUPPORTED = 8,
};
// Bits of the flags word that opens an attribute block. A set bit means that its fields follow, in
// the order in which ReadAttrs takes them.
enum : uint32_t { A_SIZE = 1, A_UIDGID = 2, A_PERMISSIONS = 4, A_ACMODTIME = 8, A_EXTENDED = 0x80000000u };
enum : uint32_t { P_READ = 1, P_WRITE = 2, P_APPEND = 4, P_CREAT = 8, P_TRUNC = 0x10, P_EXCL = 0x20 };
// Checked before a file or directory is opened, so a refused request leaves no descriptor behind.
constexpr size_t kMaxHandles = 1024;
constexpr int kDirBatch = 100;

const char* StatusText(uint32_t code) {
  switch (code) {
    case FX_OK: return "Success";
    case FX_EOF: return "End of file";
    case FX_NO_SUCH_FILE: return "No such file";
    case FX_PERMISSION_DENIED: return "Permission denied";
    case FX_BAD_MESSAGE: return "Bad message";
    case FX_OP_UNSUPPORTED: return "Operation unsupported";
    default: return "Failure";
  }
}

// Version 3 has few codes, so several causes share one: ENOTDIR and EBADF both become
// FX_NO_SUCH_FILE, and an unlisted value such as ENOSPC becomes FX_FAILURE. Zero maps to FX_OK,
// which lets callers report success and failure through one expression.
uint32_t FromErrno(int e) {
  switch (e) {
    case 0: return FX_OK;
    case ENOENT: case ENOTDIR: case EBADF: case ELOOP: return FX_NO_SUCH_FILE;
    case EPERM: case EACCES: case EFAULT: return FX_PERMISSION_DENIED;
    case ENAMETOOLONG: case EINVAL: return FX_BAD_MESSAGE;
    case ENOSYS: return FX_OP_UNSUPPORTED;
    default: return FX_FAILURE;
  }
}

std::string Packet(ssh::Writer&& w) {
  std::string body = w.take();
  std::string out(4, '\0');
  // The length does not count its own four bytes: a 9-byte body gets the prefix 9 and makes a
  // packet of 13 bytes.
  ssh::put_u32(out.data(), static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string StatusPacket(uint32_t id, uint32_t code) {
  // The last string fills the language tag field that ends a version 3 status.
  return Packet(std::move(ssh::Writer().u8(STATUS).u32(id).u32(code).string(StatusText(code)).string("")));
}
// The default argument reads errno at the moment of the call, so nothing that may change errno can
// stand between the failed system call and a call that omits it. Where other work comes first, the
// caller saves the value and passes it.
std::string Errno(uint32_t id, int e = errno) { return StatusPacket(id, FromErrno(e)); }

void Put(Buffer& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The flags word must announce exactly the fields written after it, because the client finds its
// way through the block by these bits. Version 3 times are 32-bit seconds, hence the narrowing.
void PutAttrs(ssh::Writer& w, const struct stat& st) {
  w.u32(A_SIZE | A_UIDGID | A_PERMISSIONS | A_ACMODTIME);
  w.u64(static_cast<uint64_t>(st.st_size));
  w.u32(st.st_uid).u32(st.st_gid);
  w.u32(st.st_mode);
  w.u32(static_cast<uint32_t>(st.st_atime)).u32(static_cast<uint32_t>(st.st_mtime));
}

// A field without its bit in flags stays zero, so test the bit and not the value: size 0 with
// A_SIZE set is a request to empty the file.
struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0, perms = 0, atime = 0, mtime = 0;
};

// The fields carry no tags and must be read in this order. Returns false if the block ends early,
// in which case the values in `a` must not be used.
bool ReadAttrs(ssh::Reader& r, Attrs& a) {
  a.flags = r.u32();
  if (a.flags & A_SIZE) a.size = r.u64();
  if (a.flags & A_UIDGID) {
    a.uid = r.u32();
    a.gid = r.u32();
  }
  if (a.flags & A_PERMISSIONS) a.perms = r.u32();
  if (a.flags & A_ACMODTIME) {
    a.atime = r.u32();
    a.mtime = r.u32();
  }
  if (a.flags & A_EXTENDED) {
    uint32_t n = r.u32();
    // Extended pairs are read past and dropped. The ok() test ends the loop once the data runs
    // out, however large a count n claims.
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
      r.string();
      r.string();
    }
  }
  return r.ok();
}

// Names of an account and a group; empty when unknown. Reentrant: sessions run on several threads.
std::string UserName(uid_t uid) {
  struct passwd pw {}, *found = nullptr;
  char buf[4096];
  // The lookup can return 0 and still leave found null, which means no such account, so both are
  // tested. An entry too large for buf also counts as unknown.
  return ::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found ? found->pw_name : "";
}
std::string GroupName(gid_t gid) {
  struct group gr {}, *found = nullptr;
  char buf[4096];
  return ::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found ? found->gr_name : "";
}

// What `ls -l` shows for an entry, as OpenSSH's server writes it.
std::string LongName(const std::string& name, const struct stat& st) {
  char mode[11] = "----------";
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: mode[0] = 'd'; break;
    case S_IFLNK: mode[0] = 'l'; break;
    case S_IFCHR: mode[0] = 'c'; break;
    case S_IFBLK: mode[0] = 'b'; break;
    case S_IFIFO: mode[0] = 'p'; break;
    case S_IFSOCK: mode[0] = 's'; break;
    default: break;
  }
  const char* rwx = "rwxrwxrwx";
  // i = 0 tests bit 8, the owner's read bit, and i = 8 tests bit 0, so 0640 gives "rw-r-----".
  for (int i = 0; i < 9; ++i)
    if (st.st_mode & (1u << (8 - i))) mode[1 + i] = rwx[i];
  // The special bits share a column with an execute bit, so they come after the loop that fills
  // it: 04755 shows "rwsr-xr-x", while 04644, which has no execute bit, shows "rwSr--r--".
  if (st.st_mode & S_ISUID) mode[3] = mode[3] == 'x' ? 's' : 'S';
  if (st.st_mode & S_ISGID) mode[6] = mode[6] == 'x' ? 's' : 'S';
  if (st.st_mode & S_ISVTX) mode[9] = mode[9] == 'x' ? 't' : 'T';
  std::string user = UserName(st.st_uid), group = GroupName(st.st_gid);
  if (user.empty()) user = std::to_string(st.st_uid);
  if (group.empty()) group = std::to_string(st.st_gid);
  char when[32] = {0};
  struct tm tm {};
  time_t t = st.st_mtime;
  ::localtime_r(&t, &tm);
  // The window reaches back 182 days, since 365 / 2 is an integer division. A time less than a
  // minute ahead still counts as recent, which absorbs small clock differences; one further ahead
  // shows its year.
  time_t now = ::time(nullptr);
  // Recent files show the time, older ones the year.
  bool recent = t < now + 60 && now - t < 365 / 2 * 86400;
  ::strftime(when, sizeof when, recent ? "%b %e %H:%M" : "%b %e  %Y", &tm);
  char buf[512];
  // User and group are padded and cut to eight characters, so a long name does not shift the
  // columns after it.
  std::snprintf(buf, sizeof buf, "%s %4lu %-8.8s %-8.8s %8llu %s ", mode, static_cast<unsigned long>(st.st_nlink),
                user.c_str(), group.c_str(), static_cast<unsigned long long>(st.st_size), when);
  // The name is joined outside the fixed buffer, so its length is not limited by it.
  return buf + name;
}

// Works on the text alone and does not look at the disk, so symbolic links are not followed. In
// "/x/../y/./z" the ".." removes x and the "." is skipped, which leaves "/y/z". A ".." at the root
// has nothing to remove and is dropped; an empty result becomes "/".
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string p = path.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

// Holds either a file descriptor or a directory stream, and the request handlers tell the kinds
// apart by fd >= 0 or a non-null dir. It owns what it holds: erasing it from handles_, or
// destroying the Server, closes it.
struct Server::Handle {
  int fd = -1;
  DIR* dir = nullptr;
  std::string path;
  ~Handle() {
    if (fd >= 0) ::close(fd);
    if (dir) ::closedir(dir);
  }
};

Server::Server(std::string home) : home_(home.empty() ? "/" : std::move(home)) {}
// Defined here because destroying handles_ needs the complete Handle type, which the header only
// declares.
Server::~Server() = default;

// Joins without cleaning up: with home "/home/u", "docs" becomes "/home/u/docs" and "../x" becomes
// "/home/u/../x", which the system calls then resolve. The test for "/" avoids a double slash.
std::string Server::Resolve(std::string_view path) const {
  if (!path.empty() && path[0] == '/') return std::string(path);
  if (path.empty()) return home_;
  return home_ == "/" ? "/" + std::string(path) : home_ + "/" + std::string(path);
}

bool Server::HasRequest() const {
  // The size test comes first because the subtraction would wrap around with fewer than four
  // bytes.
  return pending_.size() >= 4 && pending_.size() - 4 >= ssh::get_u32(pending_.data());
}

// pending_ holds either the start of one unfinished packet or requests left over when `out`
// reached its limit; HasRequest tells the cases apart. The limit is tested before a packet is
// answered, so the last reply may carry `out` past it.
Status Server::Feed(std::string_view in, Buffer& out, size_t out_limit) {
  auto length = [](const char* p) -> Result<uint32_t> {
    uint32_t len = ssh::get_u32(p);
    // Zero is refused because Answer reads the type from the first byte without checking that
    // there is one.
    if (len == 0 || len > kMaxPacket) return Fail("sftp: packet of " + std::to_string(len) + " bytes");
    return len;
  };
  // A packet split across calls is completed first; whole packets are then answered from the
  // caller's bytes in place (uploads would otherwise copy every byte once more).
  if (!pending_.empty() && out.size() < out_limit) {
    if (HasRequest()) {
      // Left over from a call that reached its limit: answer what is complete, keep the rest.
      std::string rest = std::move(pending_);
      // With pending_ empty the inner call goes straight to the loop over whole packets, so it
      // cannot recurse again. It stores what it leaves unanswered in pending_.
      pending_.clear();
      rest.append(in);
      return Feed(rest, out, out_limit);
    }
    // The length is completed first, then the body. With 2 bytes pending and 10 arriving, 2 finish
    // the length; if it says 5, the next 5 finish the packet and 3 are left for the loop below.
    size_t take = pending_.size() < 4 ? std::min(4 - pending_.size(), in.size()) : 0;
    pending_.append(in.substr(0, take));
    in.remove_prefix(take);
    if (pending_.size() < 4) return Ok();
    auto len = length(pending_.data());
    if (!len) return Fail(len.error());
    take = std::min<size_t>(4 + *len - pending_.size(), in.size());
    pending_.append(in.substr(0, take));
    in.remove_prefix(take);
    if (pending_.size() < 4 + *len) return Ok();
    Status st = Answer(std::string_view(pending_).substr(4), out);
    // Cleared after the call because the view given to Answer points into pending_.
    pending_.clear();
    if (!st) return st;
  }
  while (in.size() >= 4 && out.size() < out_limit) {
    auto len = length(in.data());
    if (!len) return Fail(len.error());
    if (in.size() - 4 < *len) break;
    if (Status st = Answer(in.substr(4, *len), out); !st) return st;
    in.remove_prefix(4 + *len);
  }
  // pending_ still has content here only if `out` was already at its limit on entry. The new bytes
  // then go behind the older ones, which keeps the requests in order.
  if (pending_.empty()) pending_.assign(in);
  else pending_.append(in);
  return Ok();
}

Status Server::Answer(std::string_view packet, Buffer& out) {
  uint8_t type = static_cast<uint8_t>(packet[0]);
  if (!initialized_) {
    if (type != INIT) return Fail("sftp: request before INIT");
    initialized_ = true;
    ssh::Writer w;
    // The reply is version 3 whatever version the client named.
    w.u8(VERSION).u32(3);
    // A name announced here needs its branch under EXTENDED in Handle1, or a client that relies on
    // it gets FX_OP_UNSUPPORTED.
    for (auto [name, version] : {std::pair{"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"},
                                 {"fstatvfs@openssh.com", "2"}, {"hardlink@openssh.com", "1"},
                                 {"fsync@openssh.com", "1"}, {"limits@openssh.com", "1"},
                                 {"expand-path@openssh.com", "1"}, {"users-groups-by-id@openssh.com", "1"}})
      w.string(name).string(version);
    Put(out, Packet(std::move(w)));
  } else if (type == READ) {
    Read(packet, out);
  } else {
    Put(out, Handle1(packet));
  }
  return Ok();
}

// Downloads are the bulk of the traffic: the data is read straight into the caller's buffer, which
// the session keeps from batch to batch, so each byte is copied once on its way to the channel.
void Server::Read(std::string_view packet, Buffer& out) {
  ssh::Reader r(packet);
  r.u8();
  uint32_t id = r.u32();
  std::string_view handle = r.string();
  uint64_t off = r.u64();
  uint32_t len = r.u32();
  if (!r.ok()) {
    Put(out, StatusPacket(id, FX_BAD_MESSAGE));
    return;
  }
  auto it = handles_.find(handle);
  // A directory handle has fd -1 and is refused like an unknown one.
  if (it == handles_.end() || it->second->fd < 0) {
    Put(out, StatusPacket(id, FX_FAILURE));
    return;
  }
  // Capped before the resize, so even a request for 4 GB grows `out` by at most 261120 + 13 bytes.
  // The client gets a short read and can ask for the rest.
  len = std::min(len, kMaxData);
  // Packet length, type, request id and data length stand before the data. They are filled in
  // after pread, because both lengths depend on how much it returned.
  constexpr size_t kHead = 4 + 1 + 4 + 4;
  size_t start = out.size();
  out.resize(start + kHead + len);
  ssize_t n;
  do n = ::pread(it->second->fd, out.data() + start + kHead, len, static_cast<off_t>(off));
  while (n < 0 && errno == EINTR);
  // Saved at once, since later calls may change errno.
  int e = errno;
  if (n <= 0) {
    // Gives back the reserved space, so the status packet starts where the data reply would have.
    out.resize(start);
    Put(out, n == 0 ? StatusPacket(id, FX_EOF) : Errno(id, e));
    return;
  }
  out.resize(start + kHead + static_cast<size_t>(n));
  char* p = out.data() + start;
  // For n = 5 the packet length is 9 + 5 = 14 and the data length 5.
  ssh::put_u32(p, static_cast<uint32_t>(kHead - 4 + static_cast<size_t>(n)));
  p[4] = static_cast<char>(DATA);
  ssh::put_u32(p + 5, id);
  ssh::put_u32(p + 9, static_cast<uint32_t>(n));
}

// Builds the whole reply for one request other than READ. In the branches that change files the
// reader is checked before the system call, so a truncated request gets FX_BAD_MESSAGE and leaves
// the disk as it was.
std::string Server::Handle1(std::string_view packet) {
  ssh::Reader r(packet);
  uint8_t type = r.u8();
  uint32_t id = r.u32();
  // Without an id no status can be addressed to the request, so it gets no reply.
  if (!r.ok()) return "";
  auto bad = [&] { return StatusPacket(id, FX_BAD_MESSAGE); };
  auto find = [&](std::string_view h) -> Handle* {
    auto it = handles_.find(std::string(h));
    return it == handles_.end() ? nullptr : it->second.get();
  };
  auto add = [&](std::unique_ptr<Handle> h) {
    // The counter does not go back when a handle is closed, so a stale name does not reach a file
    // opened later.
    std::string name = std::to_string(next_handle_++);
    handles_[name] = std::move(h);
    return Packet(std::move(ssh::Writer().u8(HANDLE).u32(id).string(name)));
  };
  auto attrs_reply = [&](const struct stat& st) {
    ssh::Writer w;
    w.u8(ATTRS).u32(id);
    PutAttrs(w, st);
    return Packet(std::move(w));
  };
  // A NAME reply with one entry. The path also serves as the long name, and the zero flags word
  // says that no attributes follow.
  auto name_reply = [&](const std::string& name) {
    ssh::Writer w;
    w.u8(NAME).u32(id).u32(1).string(name).string(name);
    w.u32(0);
    return Packet(std::move(w));
  };
  // Returns 0 or the errno of the first step that fails; steps done before it stay in effect. With
  // fd -1, as for SETSTAT and directory handles, it works through the path. Times come after the
  // size because truncating changes the modification time.
  auto apply = [&](const std::string* path, int fd, const Attrs& a) -> int {
    if (a.flags & A_SIZE) {
      if ((fd >= 0 ? ::ftruncate(fd, static_cast<off_t>(a.size)) : ::truncate(path->c_str(), static_cast<off_t>(a.size))) != 0)
        return errno;
    }
    if (a.flags & A_PERMISSIONS) {
      if ((fd >= 0 ? ::fchmod(fd, a.perms & 07777) : ::chmod(path->c_str(), a.perms & 07777)) != 0) return errno;
    }
    if (a.flags & A_ACMODTIME) {
      struct timeval tv[2] = {{static_cast<time_t>(a.atime), 0}, {static_cast<time_t>(a.mtime), 0}};
      if ((fd >= 0 ? ::futimes(fd, tv) : ::utimes(path->c_str(), tv)) != 0) return errno;
    }
    if (a.flags & A_UIDGID) {
      if ((fd >= 0 ? ::fchown(fd, a.uid, a.gid) : ::chown(path->c_str(), a.uid, a.gid)) != 0) return errno;
    }
    return 0;
  };

  switch (type) {
    case OPEN: {
      std::string path = Resolve(r.string());
      uint32_t pflags = r.u32();
      Attrs a;
      if (!ReadAttrs(r, a)) return bad();
      if (handles_.size() >= kMaxHandles) return StatusPacket(id, FX_FAILURE);
      // O_CLOEXEC keeps the descriptor out of programs this process starts, and O_NOCTTY stops a
      // terminal device from becoming its controlling terminal.
      int flags = O_CLOEXEC | O_NOCTTY;
      if ((pflags & P_READ) && (pflags & P_WRITE)) flags |= O_RDWR;
      else if (pflags & P_WRITE) flags |= O_WRONLY;
      else flags |= O_RDONLY;
      if (pflags & P_APPEND) flags |= O_APPEND;
      if (pflags & P_CREAT) flags |= O_CREAT;
      if (pflags & P_TRUNC) flags |= O_TRUNC;
      if (pflags & P_EXCL) flags |= O_EXCL;
      // The mode matters only when the file is created, and the process's umask still applies to
      // it.
      mode_t mode = (a.flags & A_PERMISSIONS) ? (a.perms & 07777) : 0666;
      int fd = ::open(path.c_str(), flags, mode);
      if (fd < 0) return Errno(id);
      auto h = std::make_unique<Handle>();
      h->fd = fd;
      h->path = path;
      return add(std::move(h));
    }
    case OPENDIR: {
      std::string path = Resolve(r.string());
      if (!r.done()) return bad();
      if (handles_.size() >= kMaxHandles) return StatusPacket(id, FX_FAILURE);
      DIR* d = ::opendir(path.c_str());
      if (!d) return Errno(id);
      auto h = std::make_unique<Handle>();
      h->dir = d;
      h->path = path;
      return add(std::move(h));
    }
    case CLOSE: {
      std::string h(r.string());
      auto it = handles_.find(h);
      if (it == handles_.end()) return StatusPacket(id, FX_FAILURE);
      int rc = 0;
      if (it->second->fd >= 0) {
        // Closed here and not left to the destructor, so that a write error reported by close
        // reaches the client. Setting fd to -1 keeps the destructor from closing the number a
        // second time.
        rc = ::close(it->second->fd);
        it->second->fd = -1;
      }
      // Taken before the erase, which may close a directory and change errno.
      int e = errno;
      handles_.erase(it);
      return rc == 0 ? StatusPacket(id, FX_OK) : Errno(id, e);
    }
    case WRITE: {
      Handle* h = find(r.string());
      uint64_t off = r.u64();
      std::string_view data = r.string();
      if (!r.ok()) return bad();
      if (!h || h->fd < 0) return StatusPacket(id, FX_FAILURE);
      // pwrite may take part of the data, so the rest is retried further on: if 3 of 10 bytes are
      // written at offset 100, the next round writes 7 at 103.
      while (!data.empty()) {
        ssize_t n = ::pwrite(h->fd, data.data(), data.size(), static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errno(id);
        data.remove_prefix(static_cast<size_t>(n));
        off += static_cast<uint64_t>(n);
      }
      return StatusPacket(id, FX_OK);
    }
    case STAT:
    case LSTAT: {
      std::string path = Resolve(r.string());
      if (!r.ok()) return bad();
      struct stat st {};
      if ((type == STAT ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Errno(id);
      return attrs_reply(st);
    }
    case FSTAT: {
      Handle* h = find(r.string());
      if (!r.ok()) return bad();
      if (!h) return StatusPacket(id, FX_FAILURE);
      struct stat st {};
      // A directory handle has no descriptor, so its stored path is used.
      int rc = h->fd >= 0 ? ::fstat(h->fd, &st) : ::stat(h->path.c_str(), &st);
      if (rc != 0) return Errno(id);
      return attrs_reply(st);
    }
    case SETSTAT: {
      std::string path = Resolve(r.string());
      Attrs a;
      if (!ReadAttrs(r, a)) return bad();
      return Errno(id, apply(&path, -1, a));
    }
    case FSETSTAT: {
      Handle* h = find(r.string());
      Attrs a;
      if (!ReadAttrs(r, a)) return bad();
      if (!h) return StatusPacket(id, FX_FAILURE);
      return Errno(id, apply(&h->path, h->fd, a));
    }
    case READDIR: {
      Handle* h = find(r.string());
      if (!r.ok()) return bad();
      if (!h || !h->dir) return StatusPacket(id, FX_FAILURE);
      ssh::Writer entries;
      uint32_t count = 0;
      // The directory stream keeps its position between requests, so each READDIR continues where
      // the last stopped. The reply that finds no more entries is FX_EOF, which tells the client
      // to stop.
      while (count < kDirBatch) {
        errno = 0;
        struct dirent* e = ::readdir(h->dir);
        if (!e) break;
        std::string name = e->d_name;
        struct stat st {};
        // An entry removed since it was listed is left out and does not count towards the batch.
        if (::lstat((h->path + "/" + name).c_str(), &st) != 0) continue;
        entries.string(name).string(LongName(name, st));
        PutAttrs(entries, st);
        ++count;
      }
      if (count == 0) return StatusPacket(id, FX_EOF);
      ssh::Writer w;
      w.u8(NAME).u32(id).u32(count).raw(entries.data());
      return Packet(std::move(w));
    }
    case REMOVE: {
      std::string path = Resolve(r.string());
      if (!r.ok()) return bad();
      // A successful call does not reset errno, so 0 is passed explicitly.
      return Errno(id, ::unlink(path.c_str()) == 0 ? 0 : errno);
    }
    case MKDIR: {
      std::string path = Resolve(r.string());
      Attrs a;
      if (!ReadAttrs(r, a)) return bad();
      mode_t mode = (a.flags & A_PERMISSIONS) ? (a.perms & 07777) : 0777;
      return Errno(id, ::mkdir(path.c_str(), mode) == 0 ? 0 : errno);
    }
    case RMDIR: {
      std::string path = Resolve(r.string());
      if (!r.ok()) return bad();
      return Errno(id, ::rmdir(path.c_str()) == 0 ? 0 : errno);
    }
    case REALPATH: {
      std::string path = Resolve(r.string());
      if (!r.ok()) return bad();
      char buf[PATH_MAX];
      if (::realpath(path.c_str(), buf)) return name_reply(buf);
      // Like OpenSSH's server: a path that does not exist yet is still cleaned up.
      return name_reply(Normalize(path));
    }
    case RENAME: {
      std::string from = Resolve(r.string());
      std::string to = Resolve(r.string());
      if (!r.ok()) return bad();
      // Version 3 renames never replace an existing file.
      struct stat st {};
      // lstat and not stat, so that a dangling symbolic link also counts as existing.
      if (::lstat(to.c_str(), &st) == 0) return StatusPacket(id, FX_FAILURE);
      // link fails if the target exists, so a file that appears after the test above is not
      // overwritten on this path.
      if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
          // The old name could not be removed, so the new one is taken back. errno is saved first
          // because that unlink may change it.
          int e = errno;
          ::unlink(to.c_str());
          return Errno(id, e);
        }
        return StatusPacket(id, FX_OK);
      }
      // Directories and file systems without hard links.
      if (::lstat(to.c_str(), &st) == 0) return StatusPacket(id, FX_FAILURE);
      return Errno(id, ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
    }
    case READLINK: {
      std::string path = Resolve(r.string());
      if (!r.ok()) return bad();
      char buf[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
      if (n < 0) return Errno(id);
      // readlink does not terminate the text, so the length comes from its result.
      return name_reply(std::string(buf, static_cast<size_t>(n)));
    }
    case SYMLINK: {
      // OpenSSH's order: the target first, then the link to create.
      std::string target(r.string());
      // Only the link's own path is resolved. The target is stored as sent, so a relative one
      // stays relative to the link's directory.
      std::string link = Resolve(r.string());
      if (!r.ok()) return bad();
      return Errno(id, ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno);
    }
    case EXTENDED: {
      std::string name(r.string());
      if (!r.ok()) return bad();
      auto statvfs_reply = [&](const struct statvfs& s) {
        ssh::Writer w;
        w.u8(EXTENDED_REPLY).u32(id);
        // The reply has its own bits for read-only (1) and no-setuid (2), so the host's ST_ values
        // are translated.
        uint64_t flag = ((s.f_flag & ST_RDONLY) ? 1 : 0) | ((s.f_flag & ST_NOSUID) ? 2 : 0);
        w.u64(s.f_bsize).u64(s.f_frsize).u64(s.f_blocks).u64(s.f_bfree).u64(s.f_bavail).u64(s.f_files)
            .u64(s.f_ffree).u64(s.f_favail).u64(s.f_fsid).u64(flag).u64(s.f_namemax);
        return Packet(std::move(w));
      };
      if (name == "posix-rename@openssh.com") {
        std::string from = Resolve(r.string()), to = Resolve(r.string());
        if (!r.ok()) return bad();
        return Errno(id, ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
      }
      if (name == "hardlink@openssh.com") {
        std::string from = Resolve(r.string()), to = Resolve(r.string());
        if (!r.ok()) return bad();
        return Errno(id, ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno);
      }
      if (name == "statvfs@openssh.com") {
        std::string path = Resolve(r.string());
        if (!r.ok()) return bad();
        struct statvfs s {};
        if (::statvfs(path.c_str(), &s) != 0) return Errno(id);
        return statvfs_reply(s);
      }
      if (name == "fstatvfs@openssh.com" || name == "fsync@openssh.com") {
        Handle* h = find(r.string());
        if (!r.ok()) return bad();
        if (!h || h->fd < 0) return StatusPacket(id, FX_FAILURE);
        if (name == "fsync@openssh.com") return Errno(id, ::fsync(h->fd) == 0 ? 0 : errno);
        struct statvfs s {};
        if (::fstatvfs(h->fd, &s) != 0) return Errno(id);
        return statvfs_reply(s);
      }
      if (name == "limits@openssh.com") {
        // In order: the longest packet, read and write, then the number of open handles. kMaxData
        // is 1024 bytes below kMaxPacket, which leaves room for the other fields of a WRITE.
        return Packet(std::move(ssh::Writer().u8(EXTENDED_REPLY).u32(id).u64(kMaxPacket).u64(kMaxData).u64(kMaxData)
                                    .u64(kMaxHandles)));
      }
      if (name == "expand-path@openssh.com") {
        std::string path(r.string());
        if (!r.ok()) return bad();
        // "~/a" keeps its slash through substr(1) and becomes home_ + "/a". If home_ is "/", the
        // double slash disappears in realpath or Normalize.
        if (path == "~") path = home_;
        else if (path.starts_with("~/")) path = home_ + path.substr(1);
        else if (path.starts_with("~")) return StatusPacket(id, FX_NO_SUCH_FILE);  // other users' homes are not ours to show
        path = Resolve(path);
        char buf[PATH_MAX];
        return name_reply(::realpath(path.c_str(), buf) ? std::string(buf) : Normalize(path));
      }
      if (name == "users-groups-by-id@openssh.com") {
        // Names for `ls -l`: two packed lists of ids in, two lists of names out ("" when unknown).
        std::string_view uids = r.string(), gids = r.string();
        // The ids are packed as 4-byte values with no count, so a length such as 3 cannot be a
        // list and is refused before the loop reads from it.
        if (!r.ok() || uids.size() % 4 || gids.size() % 4) return bad();
        auto names = [](std::string_view ids, bool users) {
          ssh::Writer w;
          for (size_t i = 0; i < ids.size(); i += 4) {
            uint32_t n = ssh::get_u32(ids.data() + i);
            w.string(users ? UserName(n) : GroupName(n));
          }
          return w.take();
        };
        return Packet(std::move(ssh::Writer().u8(EXTENDED_REPLY).u32(id).string(names(uids, true))
                                    .string(names(gids, false))));
      }
      return StatusPacket(id, FX_OP_UNSUPPORTED);
    }
    default:
      return StatusPacket(id, FX_OP_UNSUPPORTED);
  }
}

}  // namespace kivo::sftp
