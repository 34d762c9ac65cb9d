/*
 * Sends one finished recording to the service. uploadSession reads size, user and duration from
 * the recording itself, creates a session record, PUTs the file to the URL that record returns,
 * and then reports completion under the record's ID. Each step needs the one before it, and the
 * first failure stops the sequence with an error naming the step.
 */
#include "cmd/kivo/ssh_session_upload.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/log/log.hpp"
#include "pkg/api/client.hpp"
#include "pkg/api/services.hpp"
#include "pkg/netutil/http.hpp"
#include "pkg/sshserver/command.hpp"

namespace kivo::cmd {

Result<CastMetadata> readCastMetadata(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::string first;
  // Reaching end of file here means the header line has no line feed, which counts as a cut-off
  // recording even if its JSON is whole.
  if (!std::getline(f, first) || f.eof()) return Fail(Error("unexpected EOF").wrap("failed to read header"));
  // getline removed the line feed; it goes back so the parser gets the complete line.
  first += '\n';
  size_t pos = 0;
  // The parser pulls bytes through this callback, which hands out the line in pieces of the size
  // asked for and returns 0 once it is used up.
  auto header = asciicast::ReadHeader([&](std::span<char> b) -> Result<size_t> {
    size_t n = std::min(b.size(), first.size() - pos);
    std::copy_n(first.data() + pos, n, b.data());
    pos += n;
    return n;
  });
  if (!header) return Fail(header.error().wrap("failed to parse header"));
  CastMetadata m{*header, 0};
  std::string line;
  while (std::getline(f, line)) {
    size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(" \t\r\n");
    auto ev = asciicast::ReadEvent(std::string_view(line).substr(b, e - b + 1));
    // Takes the maximum, not the last time, and counts events of every type; lines that fail to
    // parse are passed over.
    if (ev && ev->Time > m.duration) m.duration = ev->Time;
  }
  return m;
}

// The whole file is held in memory, which gives the exact Content-Length before sending. Only
// status 200 counts as success, so even 201 or 204 is an error.
Status uploadFileToPresignedURL(const std::string& path, const std::string& url) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  netutil::HttpRequest put;
  put.method = "PUT";
  put.url = url;
  std::string data = ss.str();
  put.header.Set("Content-Length", std::to_string(data.size()));
  put.body = std::move(data);
  auto transport = netutil::NewHTTPTransport();
  auto resp = netutil::Do(*transport, std::move(put));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("upload failed with status {}: {}", resp->status, resp->body);
  return Ok();
}

Status uploadSession(api::Client& client, const std::string& records_dir, const std::string& id,
                     const std::string& tunnel_id) {
  // Keeps what follows the last slash, so "x/y/s1" becomes "s1"; an id without a slash is used
  // whole.
  std::string base = id.substr(id.find_last_of('/') == std::string::npos ? 0 : id.find_last_of('/') + 1);
  std::string path = records_dir + "/" + base + ".cast";
  // A recording still being written would give too short a duration and an incomplete upload.
  if (sshserver::IsSessionActive(records_dir, base)) return Fail("session is still active");
  auto meta = readCastMetadata(path);
  if (!meta) return Fail(meta.error().wrap("failed to read session metadata"));
  api::SSHSessionCreateOptions o;
  o.TunnelUID = tunnel_id;
  o.Duration = meta->duration;
  o.Width = meta->header.Width;
  o.Height = meta->header.Height;
  o.Username = meta->header.KivoUser;
  o.SessionID = meta->header.KivoSessionID;
  auto created = client.SSHSession.Create(o);
  if (!created) return Fail(created.error().wrap("failed to create session"));
  if (auto st = uploadFileToPresignedURL(path, created->UploadURL); !st) return Fail(st.error().wrap("failed to upload"));
  api::SSHSessionUploadCompleteOptions done;
  done.SessionID = created->ID;
  auto complete = client.SSHSession.UploadComplete(done);
  if (!complete) return Fail(complete.error().wrap("failed to mark upload complete"));
  log::Info("Uploaded {} → {}", id, complete->URL);
  return Ok();
}

}  // namespace kivo::cmd
