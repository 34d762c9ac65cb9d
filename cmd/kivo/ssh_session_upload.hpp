// Uploading a finished recording to the service: its metadata, the session record, the presigned
// PUT and the completion. Shared by `kivo ssh --upload` and the ssh-session commands.
#pragma once

#include <string>

#include "lib/base/error.hpp"
#include "pkg/asciicast/asciicast.hpp"

namespace kivo::api {
class Client;
}

namespace kivo::cmd {

struct CastMetadata {
  asciicast::Header header;
  double duration = 0;  // the greatest event time, seconds
};
Result<CastMetadata> readCastMetadata(const std::string& path);
Status uploadFileToPresignedURL(const std::string& path, const std::string& url);
Status uploadSession(api::Client& client, const std::string& records_dir, const std::string& id,
                     const std::string& tunnel_id);

}  // namespace kivo::cmd
