// The disk control tool's command line: any arguments, run through the tool's
// own main over a layer that answers without a host (varnock_layer), with any
// of the layer's calls failing. The input is a count byte, that many "fate"
// bytes (one per layer call that may fail, 0: it succeeds) and the arguments
// separated by NUL bytes. An answer argument that begins with '=' is the right
// handshake answer for the challenge, followed by the rest of the argument.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ImageControl.h"
#include "fuzz_support.h"
#include "Md5.h"
#include "varnock_layer.h"

int VarnockMain(int argc, char* argv[]);

using halvern_fuzz::Fail;

namespace {

std::string AnswerFor(const std::string& challenge) {
  Md5Digest digest;
  Md5OfText(challenge.data(), static_cast<uint32_t>(challenge.size()), &digest);
  char hex[Md5HexLength];
  Md5ToHex(&digest, hex);
  return std::string(hex, Md5HexLength);
}

// The NT name the tool makes of an image path.
std::string NtName(const std::string& path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return "\\??\\UNC" + path.substr(1);
  if (!path.empty() && path[0] == '\\') return path;
  return "\\??\\" + path;
}

bool KnownReply(const std::string& out, const std::string& command) {
  if (out == "Error: Invalid arguments" || out == "CRC failed" || out == "Error: Invalid argument")
    return true;
  if (out == "Error: Invalid argument " + command) return true;
  auto endsWith = [&](const char* tail) {
    size_t n = strlen(tail);
    return out.size() >= n && out.compare(out.size() - n, n, tail) == 0;
  };
  return endsWith("OK 0") || endsWith("OK -1");
}

}  // namespace

// A path length argument sizes the request buffer, up to 2 GiB: allocations
// above 64 MiB fail here, so that the tool's answer to a failed allocation is
// tried rather than the fuzzer's memory limit, and no input spends seconds on
// a huge buffer.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t fateCount = data[0] % 17;
  if (1 + fateCount > size) return 0;
  std::vector<uint8_t> fates(data + 1, data + 1 + fateCount);
  std::vector<std::string> args = {"Varnock"};
  std::string rest(reinterpret_cast<const char*>(data + 1 + fateCount), size - 1 - fateCount);
  size_t start = 0;
  while (args.size() < 13) {
    size_t end = rest.find('\0', start);
    args.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.size() > 2 && !args[2].empty() && args[2][0] == '=')
    args[2] = AnswerFor(args[1]) + args[2].substr(1);
  const std::vector<std::string> original = args;

  // Writable copies, as a process's arguments are.
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (const std::string& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  varnock_layer::Reset(fates);
  int argc = static_cast<int>(args.size());
  VarnockMain(argc, argv.data());
  varnock_layer::Model& m = varnock_layer::State();

  std::string command = argc > 3 ? original[3] : "";
  if (!KnownReply(m.output, command)) Fail("unknown reply \"%s\"", m.output.c_str());
  if (m.messages != 0) Fail("%d message buffers not freed", m.messages);
  if (m.eventSources != 0) Fail("%d event sources left open", m.eventSources);

  bool mountRan =
      argc >= 10 && command == "Mount" && original[9].size() >= 16 && m.output != "CRC failed";
  if (mountRan) {
    for (size_t i = 0; i < original[9].size(); ++i)
      if (storage[9][i] != '\0') Fail("the key text is still in the arguments");
  }
  for (const varnock_layer::MountSent& sent : m.mounts) {
    if (!mountRan) Fail("a mount request from a run that is no Mount");
    const std::vector<uint8_t>& r = sent.request;
    if (!CheckMountRequest(r.data(), static_cast<unsigned>(r.size())))
      Fail("a malformed mount request of %zu bytes", r.size());
    const size_t lengthAt = offsetof(MountRequest, nameLength);
    const size_t nameAt = offsetof(MountRequest, imageName);
    size_t nameLength = r[lengthAt] | (r[lengthAt + 1] << 8);
    std::string name(r.begin() + nameAt, r.begin() + nameAt + nameLength);
    if (r.size() != nameLength + MountRecordOverhead)
      Fail("request of %zu bytes for a name of %zu", r.size(), nameLength);
    if (name != NtName(original[5]))
      Fail("mount of \"%s\" for the path \"%s\"", name.c_str(), original[5].c_str());
    if (memcmp(&r[9], original[9].data(), 16) != 0)
      Fail("the request's key is not the key text's first 16 bytes");
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(r[i]) << (8 * i);
    uint64_t expected = static_cast<uint64_t>(strtoll(original[7].c_str(), nullptr, 10)) * 1048576u;
    if (size != expected)
      Fail("image size %llu for \"%s\" MiB", static_cast<unsigned long long>(size),
           original[7].c_str());
    if (r[8] != 0) Fail("a mount request marked read-only");
  }
  return 0;
}
