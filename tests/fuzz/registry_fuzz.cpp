// The registry store's .reg text: whatever the store reads, it writes back in a
// form that it reads as the same hive, and writing that again changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "halvern/registry_store.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "registry round trip: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(),
          b.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  std::string written, listing, error;
  if (!halvern::registry::RewriteStoreText(content, &written, &listing, &error)) {
    if (error.empty()) Fail("a refused text gives no reason", content, "");
    return 0;
  }
  std::string again, listingAgain;
  if (!halvern::registry::RewriteStoreText(written, &again, &listingAgain, &error))
    Fail(("the written text is refused: " + error).c_str(), content, written);
  if (listing != listingAgain)
    Fail("the hive changes when written and read", listing, listingAgain);
  if (again != written) Fail("writing the hive again gives another text", written, again);
  return 0;
}
