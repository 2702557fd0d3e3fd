#include "core/shared_memory_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/supervisor_segment.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::LogCapture;
using testing::SupervisorSegment;

// The process id keeps test processes running side by side apart, and the counter separates the
// tests within one process.
std::string UniqueSegmentName() {
  static std::atomic<int> counter{0};
  return "/vopa_shm_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// Linux shows shared memory objects as files in /dev/shm. The name already starts with a slash, so
// joining the two strings gives the path.
bool SegmentExists(const std::string& name) {
  struct stat st {};
  return stat(("/dev/shm" + name).c_str(), &st) == 0;
}

class SharedMemoryManagerTest : public ::testing::Test {
 protected:
  // When the test has already removed the segment, shm_unlink just fails, and that result is
  // ignored.
  void TearDown() override { shm_unlink(name_.c_str()); }

  // A segment left behind by someone else: `size` bytes of `fill`.
  void CreateLeftover(size_t size, uint8_t fill, mode_t mode = 0666) {
    int fd = shm_open(name_.c_str(), O_CREAT | O_RDWR, mode);
    ASSERT_GE(fd, 0);
    // The umask reduces the mode given to shm_open, for example 0666 to 0644 under umask 022, so
    // the exact mode is set again here.
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memset(p, fill, size);
    // Unmapping and closing do not delete the segment; it lives on under its name until it is
    // unlinked.
    munmap(p, size);
    close(fd);
  }

  mode_t SegmentMode() const {
    struct stat st {};
    EXPECT_EQ(stat(("/dev/shm" + name_).c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  off_t SegmentSize() const {
    struct stat st {};
    EXPECT_EQ(stat(("/dev/shm" + name_).c_str(), &st), 0);
    return st.st_size;
  }

  std::string name_ = UniqueSegmentName();
};

TEST_F(SharedMemoryManagerTest, CreatesZeroedSegmentOfFixedSizeWithPrivateMode) {
  LogCapture log;
  SharedMemoryManager shm;
  ASSERT_TRUE(shm.Init(name_, true));
  EXPECT_TRUE(shm.IsCreator());
  EXPECT_TRUE(log.Has("[SHM] Created and initialized shared memory '" + name_ + "'", spdlog::level::info));
  EXPECT_EQ(SegmentMode(), 0660u);

  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4120);
  SupervisorSegment sup(name_);
  ASSERT_TRUE(sup.ok());
  // ASSERT rather than EXPECT, so a segment that was not cleared reports its first bad offset and
  // not thousands of them.
  for (size_t i = 0; i < SupervisorSegment::kSize; ++i) ASSERT_EQ(sup.bytes()[i], 0) << "offset " << i;
}

TEST_F(SharedMemoryManagerTest, ReusedLeftoverIsResizedZeroedAndTightenedButPaddingKept) {
  CreateLeftover(100, 0xAB, 0666);  // old request pending, wrong size, world-writable
  SharedMemoryManager shm;
  ASSERT_TRUE(shm.Init(name_, true));
  EXPECT_FALSE(shm.IsCreator());
  EXPECT_FALSE(shm.IsReadyForWalk());
  EXPECT_EQ(SegmentMode(), 0660u);

  SupervisorSegment sup(name_);
  ASSERT_TRUE(sup.ok());
  for (size_t i = 0; i < SupervisorSegment::kSize; ++i) {
    // Only bytes 0 to 99 held the fill; those from 100 on are zero because the segment grew.
    // Offsets 2, 3 and 11 belong to no field, and clearing goes field by field, so 0xAB survives
    // there.
    const bool padding = i == 2 || i == 3 || i == 11;
    ASSERT_EQ(sup.bytes()[i], padding ? 0xAB : 0) << "offset " << i;
  }
  // A segment merely reused is not removed at shutdown.
  shm.Shutdown();
  EXPECT_TRUE(SegmentExists(name_));
}

// The supervisor may make the segment first, narrower and larger than this
// side would: started on it, or mapping it after a move, this side neither
// widens its mode nor cuts its size (the supervisor's mapping would fault).
TEST_F(SharedMemoryManagerTest, SegmentFoundAtTheNameIsNeverWidenedOrShrunk) {
  struct Case {
    size_t size;
    mode_t mode;
    off_t size_after;
    mode_t mode_after;
  };
  const std::vector<Case> cases = {
      {16384, 0600, 16384, 0600},
      {8192, 0640, 8192, 0640},
      {SupervisorSegment::kSize, 0620, SupervisorSegment::kSize, 0620},
      {100, 0666, SupervisorSegment::kSize, 0660},  // too small to hold the layout; others may not write it
  };
  for (const bool at_start : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((at_start ? "at start, " : "after a move, ") + std::to_string(c.size) + " bytes, mode " +
                   std::to_string(c.mode));
      SharedMemoryManager shm;
      if (!at_start) {
        ASSERT_TRUE(shm.Init(name_, true));
        ASSERT_EQ(rename(("/dev/shm" + name_).c_str(), ("/dev/shm" + name_ + "_moved").c_str()), 0);
      }
      CreateLeftover(c.size, 0, c.mode);
      ASSERT_TRUE(at_start ? shm.Init(name_, true) : shm.MapAgain());
      EXPECT_EQ(SegmentSize(), c.size_after);
      EXPECT_EQ(SegmentMode(), c.mode_after);
      SupervisorSegment sup(name_);
      ASSERT_TRUE(sup.ok());
      sup.RequestTakeover();
      EXPECT_TRUE(shm.IsTakeoverRequested());
      shm.Shutdown();
      shm_unlink(name_.c_str());
      shm_unlink((name_ + "_moved").c_str());
    }
  }
}

TEST_F(SharedMemoryManagerTest, ChosenModeIsAppliedExactly) {
  SharedMemoryManager shm;
  ASSERT_TRUE(shm.Init(name_, true, 0600));
  EXPECT_EQ(SegmentMode(), 0600u);
}

TEST_F(SharedMemoryManagerTest, RefusesSegmentOwnedByAnotherUserAndLeavesItInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a segment to another user";
  CreateLeftover(SupervisorSegment::kSize, 0x5A, 0666);
  ASSERT_EQ(chown(("/dev/shm" + name_).c_str(), 65534, 65534), 0);

  LogCapture log;
  SharedMemoryManager shm;
  EXPECT_FALSE(shm.Init(name_, true));
  EXPECT_TRUE(log.HasContaining("[SHM] Refusing shared memory '" + name_ + "'"));
  EXPECT_FALSE(shm.IsMapped());
  EXPECT_FALSE(shm.IsCreator());
  // A manager whose Init was refused must not unlink the segment on shutdown either.
  shm.Shutdown();
  ASSERT_TRUE(SegmentExists(name_));
  SupervisorSegment sup(name_);
  ASSERT_TRUE(sup.ok());
  EXPECT_EQ(sup.Byte(SupervisorSegment::kReadyForWalk), 0x5A);  // untouched
  // The mode is still 0666, not 0660, so the refusal comes before any change to the segment.
  EXPECT_EQ(SegmentMode(), 0666u);
}

TEST_F(SharedMemoryManagerTest, ReadsWhatTheSupervisorWritesAtTheFixedOffsets) {
  SharedMemoryManager shm;
  ASSERT_TRUE(shm.Init(name_, true));
  SupervisorSegment sup(name_);
  ASSERT_TRUE(sup.ok());

  std::vector<std::string> names;
  std::vector<float> positions;
  for (int i = 0; i < 22; ++i) {
    names.push_back("joint_" + std::to_string(i));
    positions.push_back(0.25f * static_cast<float>(i) - 1.0f);
  }
  names[5] = std::string(32, 'x');  // fills its slot without a NUL
  names[6] = "";                    // starts with NUL
  // A full pose fills its area exactly: 22 names of 32 bytes from offset 16 end at 720, and 22
  // floats from there end at 808, where the target action starts.
  sup.WritePose(names, positions);
  sup.WriteTargetAction(std::string(32, 't'));
  sup.SetByte(SupervisorSegment::kReadyForWalk, 2);  // any non-zero value is set
  sup.SetByte(SupervisorSegment::kTakeoverRequested, 1);

  EXPECT_TRUE(shm.IsReadyForWalk());
  EXPECT_TRUE(shm.IsTakeoverRequested());
  EXPECT_TRUE(shm.IsHandoffPoseReady());
  EXPECT_EQ(shm.GetHandoffJointCount(), 22);
  EXPECT_EQ(shm.GetTargetAction(), std::string(32, 't'));
  const float* pos = shm.GetHandoffPositions();
  ASSERT_NE(pos, nullptr);
  for (int i = 0; i < 22; ++i) EXPECT_FLOAT_EQ(pos[i], positions[i]) << i;

  struct NameCase {
    int32_t index;
    std::string expected;
  };
  // Valid indexes are 0 to 21. The last case also guards the offset arithmetic: 1 << 30 times 32
  // bytes does not fit in 32 bits.
  for (const NameCase& c : std::vector<NameCase>{{0, "joint_0"},
                                                 {5, std::string(32, 'x')},
                                                 {6, ""},
                                                 {21, "joint_21"},
                                                 {22, ""},
                                                 {-1, ""},
                                                 {1 << 30, ""}}) {
    EXPECT_EQ(shm.GetHandoffJointName(c.index), c.expected) << "index " << c.index;
  }

  // Writes land on the supervisor's bytes.
  shm.ResetReadyForWalk();
  shm.ResetTakeoverRequested();
  shm.ConsumeHandoffPose();
  shm.SetWalkActive(true);
  EXPECT_EQ(sup.Byte(SupervisorSegment::kReadyForWalk), 0);
  EXPECT_EQ(sup.Byte(SupervisorSegment::kTakeoverRequested), 0);
  EXPECT_EQ(sup.Byte(SupervisorSegment::kHandoffPoseReady), 0);
  EXPECT_EQ(sup.Byte(SupervisorSegment::kWalkActive), 1);
  shm.SetWalkActive(false);
  EXPECT_EQ(sup.Byte(SupervisorSegment::kWalkActive), 0);
  EXPECT_EQ(sup.JointCount(), 22);  // the count is never rewritten by the reader

  // A negative count passes through unchecked.
  int32_t negative = -3;
  // Written as raw bytes because WritePose takes the count from the size of the name list, which
  // cannot be negative.
  std::memcpy(sup.bytes() + SupervisorSegment::kJointCount, &negative, 4);
  EXPECT_EQ(shm.GetHandoffJointCount(), -3);
}

TEST_F(SharedMemoryManagerTest, WithoutMappingEveryAccessorAnswersUnset) {
  LogCapture log;
  SharedMemoryManager shm;
  // A name with an inner slash is not a valid shared-memory name.
  EXPECT_FALSE(shm.Init("/bad/name", true));
  EXPECT_TRUE(log.HasContaining("[SHM] Failed to open shared memory '/bad/name': "));
  EXPECT_FALSE(shm.IsMapped());
  EXPECT_FALSE(shm.IsCreator());
  EXPECT_FALSE(shm.IsReadyForWalk());
  EXPECT_FALSE(shm.IsTakeoverRequested());
  EXPECT_FALSE(shm.IsHandoffPoseReady());
  EXPECT_EQ(shm.GetHandoffJointCount(), 0);
  EXPECT_EQ(shm.GetHandoffPositions(), nullptr);
  EXPECT_EQ(shm.GetHandoffJointName(0), "");
  EXPECT_EQ(shm.GetTargetAction(), "");
  // With no mapping there is nothing to write to, so these calls must return without touching
  // memory.
  shm.SetWalkActive(true);
  shm.ResetReadyForWalk();
  shm.ResetTakeoverRequested();
  shm.ConsumeHandoffPose();
  shm.Shutdown();
  EXPECT_EQ(log.CountContaining("Unlinked"), 0u);
}

TEST_F(SharedMemoryManagerTest, CreatorShutdownUnlinksOnce) {
  LogCapture log;
  {
    SharedMemoryManager shm;
    ASSERT_TRUE(shm.Init(name_, true));
    shm.Shutdown();
    EXPECT_FALSE(SegmentExists(name_));
    EXPECT_FALSE(shm.IsMapped());
    shm.Shutdown();
  }  // destructor: nothing left to release
  // Counted after the block has ended, so the second Shutdown and the destructor are both covered
  // by the single line expected.
  EXPECT_EQ(log.Count("[SHM] Unlinked shared memory '" + name_ + "'", spdlog::level::info), 1u);
}

TEST_F(SharedMemoryManagerTest, AttachWritesNothingAndSeesTheCreatorsState) {
  SharedMemoryManager creator;
  ASSERT_TRUE(creator.Init(name_, true));
  creator.SetWalkActive(true);
  {
    SupervisorSegment sup(name_);
    // Set through a mapping that is gone before the attach, so the flag can reach the attached
    // manager only through the segment itself.
    sup.SetByte(SupervisorSegment::kReadyForWalk, 1);
  }
  LogCapture log;
  SharedMemoryManager attached;
  ASSERT_TRUE(attached.Init(name_, false));
  EXPECT_TRUE(log.Has("[SHM] Attached to existing shared memory '" + name_ + "'"));
  EXPECT_TRUE(attached.IsReadyForWalk());  // not zeroed by attaching
  attached.Shutdown();
  EXPECT_TRUE(SegmentExists(name_));  // an attached manager never unlinks
  EXPECT_TRUE(creator.IsReadyForWalk());
}

TEST_F(SharedMemoryManagerTest, AttachRefusesMissingOrShortSegment) {
  SharedMemoryManager shm;
  EXPECT_FALSE(shm.Init(name_, false));
  // Attaching to a missing name must fail without creating the segment as a side effect.
  EXPECT_FALSE(SegmentExists(name_));
  CreateLeftover(100, 0);
  EXPECT_FALSE(shm.Init(name_, false));  // mapping 4120 bytes of it would fault on access
  EXPECT_FALSE(shm.IsMapped());
  EXPECT_TRUE(SegmentExists(name_));
}

// A removed segment is noticed, and the segment then at the name is mapped with the checks of start-up:
// one the supervisor made anew keeps its requests (not zeroed) and gets the mode, none there is created,
// one of another user is refused with the old mapping kept. What this side reports carries over.
TEST_F(SharedMemoryManagerTest, RemovedSegmentIsMappedAgainWithTheStartUpChecks) {
  enum class After { kRecreated, kNothing, kForeign };
  struct Case {
    const char* label;
    After after;
    bool mapped_again;
    bool creator;
  };
  const std::vector<Case> cases = {
      {"recreated by the supervisor", After::kRecreated, true, false},
      {"nothing at the name", After::kNothing, true, true},
      {"recreated by another user", After::kForeign, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.after == After::kForeign && geteuid() != 0) continue;  // needs root to hand it to another user
    LogCapture log;
    SharedMemoryManager shm;
    ASSERT_TRUE(shm.Init(name_, true));
    shm.SetWalkActive(true);
    EXPECT_FALSE(shm.IsUnlinked());
    ASSERT_EQ(shm_unlink(name_.c_str()), 0);
    EXPECT_TRUE(shm.IsUnlinked());
    if (c.after != After::kNothing) {
      ASSERT_TRUE(SupervisorSegment::Create(name_, 0666));
      ASSERT_EQ(chmod(("/dev/shm" + name_).c_str(), 0666), 0);  // wider than ours, past the umask
      SupervisorSegment sup(name_);
      sup.RequestTakeover();
      if (c.after == After::kForeign) {
        ASSERT_EQ(chown(("/dev/shm" + name_).c_str(), 65534, 65534), 0);
      }
    }

    EXPECT_EQ(shm.MapAgain(), c.mapped_again);
    EXPECT_TRUE(shm.IsMapped());
    EXPECT_EQ(shm.IsUnlinked(), !c.mapped_again);
    EXPECT_EQ(shm.IsCreator(), c.creator);
    if (c.mapped_again) {
      EXPECT_EQ(SegmentMode(), 0660u);
      EXPECT_EQ(shm.IsTakeoverRequested(), c.after == After::kRecreated);
      SupervisorSegment sup(name_);
      EXPECT_EQ(sup.Byte(SupervisorSegment::kWalkActive), 1);
      EXPECT_TRUE(log.Has("[SHM] Mapped shared memory '" + name_ + "' again (" +
                          (c.creator ? "created anew" : "the segment now at that name") + ")"));
    } else {
      EXPECT_TRUE(log.HasContaining("[SHM] Refusing shared memory '" + name_ + "'", spdlog::level::err));
      EXPECT_FALSE(shm.IsTakeoverRequested());  // still the old mapping
      EXPECT_EQ(SegmentMode(), 0666u);          // the foreign segment untouched
    }
    shm.Shutdown();
    // A segment made by the supervisor (or another user) stays; one created here goes with this side.
    EXPECT_EQ(SegmentExists(name_), c.after != After::kNothing);
    shm_unlink(name_.c_str());
  }
  SharedMemoryManager attached_side;
  ASSERT_TRUE(SupervisorSegment::Create(name_));
  ASSERT_TRUE(attached_side.Init(name_, false));
  ASSERT_EQ(shm_unlink(name_.c_str()), 0);
  EXPECT_TRUE(attached_side.IsUnlinked());
  EXPECT_FALSE(attached_side.MapAgain()) << "only the creating side maps a segment anew";
}

// A segment moved to another name still has a link: the name is what counts.
// Nothing at the name, another segment there, or a FIFO (which must not block
// the check) all mean the supervisor no longer sees this side's segment.
TEST_F(SharedMemoryManagerTest, SegmentMovedAwayIsNoticed) {
  enum class AtName { kNothing, kNewSegment, kFifo };
  for (const AtName at_name : {AtName::kNothing, AtName::kNewSegment, AtName::kFifo}) {
    SCOPED_TRACE(static_cast<int>(at_name));
    SharedMemoryManager shm;
    ASSERT_TRUE(shm.Init(name_, true));
    shm.SetWalkActive(true);
    EXPECT_FALSE(shm.IsUnlinked());
    const std::string moved = name_ + "_moved";
    ASSERT_EQ(rename(("/dev/shm" + name_).c_str(), ("/dev/shm" + moved).c_str()), 0);
    if (at_name == AtName::kNewSegment) {
      ASSERT_TRUE(SupervisorSegment::Create(name_));
      SupervisorSegment(name_).RequestTakeover();
    }
    if (at_name == AtName::kFifo) {
      ASSERT_EQ(mkfifo(("/dev/shm" + name_).c_str(), 0600), 0);
    }
    EXPECT_TRUE(shm.IsUnlinked());
    if (at_name != AtName::kFifo) {
      ASSERT_TRUE(shm.MapAgain());
      EXPECT_FALSE(shm.IsUnlinked());
      EXPECT_EQ(shm.IsTakeoverRequested(), at_name == AtName::kNewSegment);
      SupervisorSegment sup(name_);
      EXPECT_EQ(sup.Byte(SupervisorSegment::kWalkActive), 1);
    }
    shm.Shutdown();
    shm_unlink(moved.c_str());
    unlink(("/dev/shm" + name_).c_str());
  }
}

// The exit path clears walk_active in the segment mapped at that moment; after
// it, the mappings stay valid and a later 1 from the main thread is taken back.
TEST_F(SharedMemoryManagerTest, ExitPathClearsWalkActiveOfTheCurrentMapping) {
  SharedMemoryManager shm;
  ASSERT_TRUE(shm.Init(name_, true));
  shm.SetWalkActive(true);
  ASSERT_EQ(shm_unlink(name_.c_str()), 0);
  ASSERT_TRUE(SupervisorSegment::Create(name_));
  ASSERT_TRUE(shm.MapAgain());
  SupervisorSegment sup(name_);
  ASSERT_TRUE(sup.ok());
  ASSERT_EQ(sup.Byte(SupervisorSegment::kWalkActive), 1);

  std::thread exit_path([&shm] { shm.YieldWalkActiveOnExit(); });
  exit_path.join();
  EXPECT_EQ(sup.Byte(SupervisorSegment::kWalkActive), 0);
  shm.SetWalkActive(true);  // a handoff completing while the process ends
  EXPECT_EQ(sup.Byte(SupervisorSegment::kWalkActive), 0);
  shm.Shutdown();
  shm.YieldWalkActiveOnExit();  // nothing mapped: nothing written
}

}  // namespace
}  // namespace vopa_core
