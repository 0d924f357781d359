// What the ownership and mediator daemons answer, as the caller's error
// record, and the order in which drives are listed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "meta_base.h"
#include "meta_sets.h"

namespace {

// Checks how an error number in a daemon's answer becomes the caller's md_error_t, and how drive
// names sort. Both steal functions take over the strings in the answer, leave its pointers null
// and return 0 or -1, so the tables give them strdup copies and look at both sides afterwards.
struct MedCase {
  int errnum;
  const char* node;
  const char* misc;
  const char* line;  // the error's name, or none for success
};

TEST(MedErrors, MediatorAnswerBecomesOneLineInAVoidError) {
  // Node and misc each become a prefix when not empty: -16 with "m2" and "get data" gives "m2: get
  // data: " and the text. Negative numbers take the mediator's texts, positive ones the system's,
  // and a number known to neither is printed itself.
  const MedCase cases[] = {
      {0, "m1", "ignored", nullptr},
      {-6, "m1", "", "m1: mediator database record magic is not valid"},
      {-16, "m2", "get data", "m2: get data: mediator host has no mediator data for host"},
      {-99, "", "", "unknown mediator errno -99"},
      {-17, nullptr, nullptr, "unknown mediator errno -17"},
      {EIO, "m3", "", "m3: Input/output error"},
      {5000, "", "", "errno 5000 out of range"},
  };
  for (const MedCase& c : cases) {
    SCOPED_TRACE(c.errnum);
    med_err_t m = {c.errnum, c.node != nullptr ? strdup(c.node) : nullptr, c.misc != nullptr ? strdup(c.misc) : nullptr};
    md_error_t e = mdnullerror;
    int rc = meddstealerror(&e, &m);
    EXPECT_EQ(m.med_node, nullptr);
    EXPECT_EQ(m.med_misc, nullptr);
    // The answer is emptied on success too, so this stands before the split on c.line.
    EXPECT_EQ(m.med_errno, 0);
    if (c.line == nullptr) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(mdisok(&e));
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(mdiserror(&e, MDEC_VOID, MDE_MED_TEXT));
    ASSERT_NE(e.name, nullptr);
    EXPECT_STREQ(e.name, c.line);
    mdclrerror(&e);
  }
}

TEST(MedErrors, OnlyTheMediatorNumbersHaveTexts) {
  EXPECT_STREQ(med_errnum_to_str(0), "No Error");
  EXPECT_STREQ(med_errnum_to_str(-1), "set number in arguments != set number in data");
  EXPECT_STREQ(med_errnum_to_str(-16), "mediator host has no mediator data for host");
  // Null tells the caller there is no text, as for -17, which the test above sees as "unknown
  // mediator errno -17".
  for (int n : {1, EIO, -17, -1000}) EXPECT_EQ(med_errnum_to_str(n), nullptr) << n;
}

TEST(OwnErrors, DaemonNumbersBecomeReservationOrSystemErrorsNamingTheDrive) {
  struct {
    int errnum;
    md_errclass_t cls;
    int code;
  } cases[] = {
      {MHD_E_OTHER_RESERVED, MDEC_VOID, MDE_OTHER_HOST_RESERVED},
      {MHD_E_RESERVE_FAILED, MDEC_VOID, MDE_RESERVE_FAILED},
      {ENXIO, MDEC_SYS, ENXIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    mhd_error_t m = {c.errnum, strdup("/dev/rdsk/c1t0d0")};
    md_error_t e = mdnullerror;
    EXPECT_EQ(mhdstealerror(&e, &m), -1);
    EXPECT_TRUE(mdiserror(&e, c.cls, c.code));
    EXPECT_STREQ(e.name, "/dev/rdsk/c1t0d0");
    EXPECT_EQ(m.name, nullptr);
    mdclrerror(&e);
  }
  // No error, yet the empty name is still an allocated string that has to be taken.
  mhd_error_t none = {0, strdup("")};
  md_error_t e = mdnullerror;
  EXPECT_EQ(mhdstealerror(&e, &none), 0);
  EXPECT_TRUE(mdisok(&e));
  EXPECT_EQ(none.name, nullptr);
}

TEST(DriveOrder, ControllerTargetDiskAndSliceAreComparedAsNumbers) {
  // As strings c1t10d0 would sort before c1t2d0; as numbers 2 comes before 10. A name without a
  // slice sorts before the same name with s2.
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"c1t2d0", "c1t10d0", -1},
      {"/dev/rdsk/c1t10d0", "/dev/rdsk/c1t2d0", 1},
      {"/dev/rdsk/c2t0d0", "/dev/rdsk/c10t0d0", -1},
      {"c1d3s0", "c1d3s1", -1},
      {"c1t0d0s2", "c1t0d0", 1},
      {"c1d3", "c1t0d3", 0},  // a missing target is 0
      // A name that does not parse goes by the whole names as strings.
      {"/dev/did/rdsk/d10", "/dev/did/rdsk/d2", -1},
      {"c1t2d0", "c1t2dx", -1},
      {"/dev/rdsk/c1t2d0", "/dev/rdsk/c1t2d0", 0},
  };
  for (const auto& c : cases) {
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1.
    int got = meta_drive_name_cmp(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " " << c.b;
  }
}

}  // namespace
