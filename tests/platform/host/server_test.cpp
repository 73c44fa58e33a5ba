// The server's answers: a request's failure goes back to the client as its
// Win32 error and is logged once, where the server answers, with the request's
// name; a request that succeeds logs nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dos_devices.h"
#include "halvern/codes.h"
#include "halvern/host_protocol.h"
#include "server.h"
#include "volumes.h"

namespace halvern::host {
namespace {

// The reply to one request: its frame's bytes.
std::vector<uint8_t> Ask(int fd, protocol::Writer& request) {
  const std::vector<uint8_t>& frame = request.Frame();
  EXPECT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::vector<uint8_t> reply(protocol::kMaxFrame);
  ssize_t n = recv(fd, reply.data(), reply.size(), 0);
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return reply;
}

TEST(ServerAnswers, FailureIsAnsweredAndLoggedOnceWithItsRequest) {
  VolumeManager volumes;
  DosDeviceTable dosDevices;
  Server server(volumes, dosDevices);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ::testing::internal::CaptureStderr();
  std::thread serving([&] { server.ServeClient(fds[0], nt::Identity{}); });

  protocol::Writer format(protocol::kFormat);
  format.U8('Q').Text("FAT").Text("").U8(1).U32(0);
  std::vector<uint8_t> reply = Ask(fds[1], format);
  protocol::Reader formatted(reply.data(), reply.size());
  ASSERT_TRUE(formatted.ok());
  EXPECT_EQ(formatted.type(), protocol::kReply);
  EXPECT_EQ(formatted.U32(), kErrorNotSupported);
  EXPECT_EQ(formatted.U8(), 0);  // not formatted

  protocol::Writer drives(protocol::kLogicalDrives);
  reply = Ask(fds[1], drives);
  protocol::Reader listed(reply.data(), reply.size());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.U32(), 0u);

  close(fds[1]);
  serving.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "halvern: info: format of client -1 (uid 0) failed with error 50: cannot format with "
            "FAT: NTFS is the one file system made here\n");
}

}  // namespace
}  // namespace halvern::host
