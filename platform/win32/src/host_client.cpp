#include "halvern/host_client.h"

#include <cstring>
#include <string>
#include <vector>

#include "halvern/codes.h"
#include "host_connection.h"

namespace halvern::client {

using halvern::win32::HostConnection;
namespace protocol = halvern::protocol;

uint32_t FormatVolume(char letter, const char* fileSystem, const char* labelUtf8, bool quick,
                      uint32_t clusterSize, const std::function<void(int percent)>& progress,
                      bool* succeeded) {
  if (succeeded) *succeeded = false;
  protocol::Writer request(protocol::kFormat);
  request.U8(static_cast<uint8_t>(letter))
      .Text(fileSystem ? fileSystem : "")
      .Text(labelUtf8 ? labelUtf8 : "")
      .U8(quick ? 1 : 0)
      .U32(clusterSize);
  HostConnection connection;  // a format takes long: it gets a connection of its own
  std::vector<uint8_t> reply;
  uint32_t error = connection.Call(request, &reply, [&](uint32_t percent) {
    if (progress) progress(static_cast<int>(percent));
  });
  if (error != 0) return error;
  protocol::Reader r(reply.data(), reply.size());
  error = r.U32();
  bool ok = r.U8() != 0;
  if (!r.Done()) return kErrorNotReady;
  if (succeeded) *succeeded = error == 0 && ok;
  return error;
}

uint32_t SetVolumeLabel(char letter, const char* labelUtf8) {
  protocol::Writer request(protocol::kSetLabel);
  request.U8(static_cast<uint8_t>(letter)).Text(labelUtf8 ? labelUtf8 : "");
  std::vector<uint8_t> reply;
  uint32_t error = HostConnection::Shared().Call(request, &reply);
  if (error != 0) return error;
  protocol::Reader r(reply.data(), reply.size());
  error = r.U32();
  return r.Done() ? error : 21;
}

uint32_t EnterDrive(char letter, char* mountPoint, uint32_t capacity) {
  protocol::Writer request(protocol::kEnterDrive);
  request.U8(static_cast<uint8_t>(letter));
  std::vector<uint8_t> reply;
  uint32_t error = HostConnection::Shared().Call(request, &reply);
  if (error != 0) return error;
  protocol::Reader r(reply.data(), reply.size());
  error = r.U32();
  std::string path = r.Text();
  if (!r.Done()) return kErrorNotReady;
  if (error != 0) return error;
  if (mountPoint == nullptr || path.size() + 1 > capacity) return kErrorInsufficientBuffer;
  memcpy(mountPoint, path.c_str(), path.size() + 1);
  return 0;
}

}  // namespace halvern::client
