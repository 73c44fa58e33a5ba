// FindWindowA and PostMessageA over the process's window table.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "halvern/window_table.h"

namespace {
using halvern::windows::RegisteredWindow;

// Records each message its queue functions receive, in call order; the mutex lets posts from
// several threads append without racing on the vector.
struct Recorder {
  std::mutex lock;
  std::vector<std::tuple<UINT, WPARAM, LPARAM>> posted;
  // Each call makes a queue function that captures this recorder by pointer, so the Recorder must
  // outlive every window given one; it accepts every message by returning true.
  halvern::windows::MessageQueue Queue() {
    return [this](UINT m, WPARAM w, LPARAM l) {
      std::lock_guard<std::mutex> guard(lock);
      posted.emplace_back(m, w, l);
      return true;
    };
  }
};

struct FindRow {
  const char* name;
  const char* className;
  const char* caption;
  int expected;  // index of the window found, -1 for none
};
// Makes test output show a row by its name field rather than by its raw bytes.
void PrintTo(const FindRow& row, std::ostream* os) { *os << row.name; }

class FindWindow : public testing::TestWithParam<FindRow> {};

TEST_P(FindWindow, MatchesClassAndCaption) {
  Recorder recorder;
  RegisteredWindow main("TMarrowgate", "Quendle", recorder.Queue());
  RegisteredWindow progress("TOstrel64", "Formatting new volume", recorder.Queue());
  // This caption differs from progress's only by a trailing blank, so an exact lookup of
  // "Formatting new volume" finds index 1, while a lookup with no caption returns this window, the
  // one registered last.
  RegisteredWindow later("TOstrel64", "Formatting new volume ", recorder.Queue());
  HWND handles[] = {main.handle(), progress.handle(), later.handle()};
  const FindRow& row = GetParam();
  HWND found = FindWindowA(row.className, row.caption);
  EXPECT_EQ(found, row.expected < 0 ? nullptr : handles[row.expected]);
}

// The rows show several rules. Class and caption compare without regard to case, and a null
// pointer means any value. A caption must match at full length, so "Quendl" and "Quendle!" both
// miss. An empty caption is not a wildcard, and an integer passed where the class pointer goes
// matches nothing. The last argument names each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, FindWindow,
    testing::Values(FindRow{"ClassAndCaption", "TOstrel64", "Formatting new volume", 1},
                    FindRow{"CaseIgnored", "tmarrowGATE", "QUENDLE", 0},
                    FindRow{"AnyCaptionTakesTheLatest", "TOstrel64", nullptr, 2},
                    FindRow{"AnyClass", nullptr, "Quendle", 0},
                    FindRow{"AnyWindowTakesTheLatest", nullptr, nullptr, 2},
                    FindRow{"WrongCaption", "TMarrowgate", "Quendl", -1},
                    FindRow{"LongerCaption", "TMarrowgate", "Quendle!", -1},
                    FindRow{"WrongClass", "TForm", "Quendle", -1},
                    FindRow{"EmptyCaption", "TMarrowgate", "", -1},
                    FindRow{"ClassAtom", reinterpret_cast<const char*>(0xC001), nullptr, -1}),
    [](const testing::TestParamInfo<FindRow>& info) { return std::string(info.param.name); });

TEST(PostMessage, QueuesForTheWindowInOrder) {
  Recorder a, b;
  RegisteredWindow first("TOstrel64", "A", a.Queue());
  RegisteredWindow second("TOstrel64", "B", b.Queue());
  // WM_APP + 0x44 is 0x8044 and WM_USER + 1 is 0x401, the numbers the recorders are checked
  // against below.
  ASSERT_TRUE(PostMessageA(first.handle(), WM_APP + 0x44, 42, 0));
  ASSERT_TRUE(PostMessageA(second.handle(), WM_USER + 1, 7, -3));
  ASSERT_TRUE(PostMessageA(first.handle(), WM_APP + 0x45, 0, 0));
  using Posted = std::tuple<UINT, WPARAM, LPARAM>;
  // The post to second, made between first's two, lands only in b, and a keeps its two messages in
  // the order they were posted.
  EXPECT_EQ(a.posted, (std::vector<Posted>{{0x8044, 42, 0}, {0x8045, 0, 0}}));
  EXPECT_EQ(b.posted, (std::vector<Posted>{{0x401, 7, -3}}));
}

TEST(PostMessage, FailsForARemovedOrUnknownWindow) {
  Recorder recorder;
  HWND handle;
  {
    RegisteredWindow window("TOstrel64", "gone", recorder.Queue());
    // The handle outlives the window's scope; destroying the RegisteredWindow takes it out of the
    // table.
    handle = window.handle();
  }
  EXPECT_EQ(FindWindowA("TOstrel64", "gone"), nullptr);
  for (HWND target : {handle, static_cast<HWND>(nullptr)}) {
    // Cleared first so the error read below can only come from this call; the stale handle and a
    // null one must fail alike.
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(target, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  }
  EXPECT_TRUE(recorder.posted.empty());
  // A new window never gets the old handle.
  RegisteredWindow next("TOstrel64", "gone", recorder.Queue());
  EXPECT_NE(next.handle(), handle);
}

// The notification-area record keeps its window in 32 bits: that handle still
// reaches the window.
TEST(PostMessage, ReachesTheWindowThroughAHandleKeptIn32Bits) {
  Recorder recorder;
  RegisteredWindow window("TMarrowgate", "narrow", recorder.Queue());
  // Casting through uint32_t keeps only the low 32 bits of the handle; the post arriving intact
  // shows the table resolves the shortened value to this same window.
  const HWND narrowed = reinterpret_cast<HWND>(
      static_cast<uintptr_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window.handle()))));
  ASSERT_TRUE(PostMessageA(narrowed, WM_USER + 1, 1, 0x204));
  using Posted = std::tuple<UINT, WPARAM, LPARAM>;
  EXPECT_EQ(recorder.posted, (std::vector<Posted>{{0x401, 1, 0x204}}));
}

TEST(PostMessage, FailsWhenTheQueueRefuses) {
  // This queue function refuses every message, so PostMessageA has to report the refusal; only a
  // nonzero error is required, not a particular code.
  RegisteredWindow full("TOstrel64", "full", [](UINT, WPARAM, LPARAM) { return false; });
  SetLastError(0);
  EXPECT_FALSE(PostMessageA(full.handle(), WM_APP, 0, 0));
  EXPECT_NE(GetLastError(), 0u);
}

TEST(SetWindowCaption, IsWhatFindWindowComparesAfterwards) {
  Recorder recorder;
  RegisteredWindow window("TMarrowgate", "old", recorder.Queue());
  // The new caption replaces the old one for lookups at once.
  ASSERT_TRUE(halvern::windows::SetWindowCaption(window.handle(), "new"));
  EXPECT_EQ(FindWindowA("TMarrowgate", "old"), nullptr);
  EXPECT_EQ(FindWindowA("TMarrowgate", "new"), window.handle());
}

// Posters on other threads while the window goes away: once removal has
// returned, the queue function is never entered again.
TEST(UnregisterWindow, WaitsForPostsUnderWay) {
  // Read and written at once by the poster threads, the queue function and this thread, hence
  // atomics.
  std::atomic<bool> removed{false}, lateCall{false}, stop{false};
  std::atomic<int> calls{0};
  HWND handle = halvern::windows::RegisterWindow("TOstrel64", "busy", [&](UINT, WPARAM, LPARAM) {
    // Checked on entry and again after the yield: the first check catches a call that begins after
    // removal, the second one that began before removal and was still running when
    // UnregisterWindow returned.
    if (removed) lateCall = true;
    ++calls;
    std::this_thread::yield();
    if (removed) lateCall = true;
    return true;
  });
  std::vector<std::thread> posters;
  // Four threads post in a tight loop until stop is set, ignoring whether each post succeeds.
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] {
      while (!stop) PostMessageA(handle, WM_APP, 0, 0);
    });
  while (calls < 1000) std::this_thread::yield();
  // Called while posts are under way, since the loop above waits for at least 1000 calls.
  halvern::windows::UnregisterWindow(handle);
  removed = true;
  // Any call counted after this snapshot would mean the function was entered after removal.
  int afterRemoval = calls;
  // Posts to the removed handle from this thread too; none of them may reach the function.
  for (int i = 0; i < 1000; ++i) PostMessageA(handle, WM_APP, 0, 0);
  stop = true;
  for (auto& t : posters) t.join();
  EXPECT_FALSE(lateCall);
  EXPECT_EQ(calls, afterRemoval);
}

}  // namespace
