// The small helpers of the unit types: interlace values, syntax errors of
// configuration lines, the geometry of a record being built, the stat cache,
// timestamps and bit sets in reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meta_units.h"

namespace {

// Checks small helpers that turn configuration text into block counts and errors, keep the
// geometry in a unit record, cache device lookups and format reports. Most tests walk a table of
// inputs, starting each case from a fresh error and then comparing its class, code and quoted
// name. The record tests work on a plain byte buffer whose fields are put and read by offset, and
// the report tests catch the output in memory. The stat cache outlives a single call, so its test
// flushes it between steps and again before it ends.
std::string name_of(const md_error_t& e) { return e.name != nullptr ? e.name : ""; }

TEST(ParseInterlace, SuffixesScaleToBlocks) {
  // Blocks are 512 bytes: 32k is 32 * 1024 / 512 = 64 and 1m is 2048. The suffix b counts blocks
  // directly, a bare number counts bytes, and text after the suffix is ignored, as in 16bxyz.
  struct Case {
    const char* text;
    int32_t blocks;
  } cases[] = {{"32k", 64}, {"1m", 2048}, {"1M", 2048}, {"16b", 16}, {"16B", 16}, {"2K", 4},
               {"512", 1},  {"1024", 2},  {"0", 0},     {"16bxyz", 16}};
  for (const Case& c : cases) {
    md_error_t e = mdnullerror;
    // A starting value that no case expects shows that the result is stored even when it is 0.
    int32_t v = -7;
    EXPECT_EQ(parse_interlace("d10", c.text, &v, &e), 0) << c.text;
    EXPECT_EQ(v, c.blocks) << c.text;
    EXPECT_TRUE(mdisok(&e)) << c.text;
  }
}

TEST(ParseInterlace, BadTextsAreInvalidInterlaceNamingTheUnitExceptForASuffix) {
  // 513 is not a whole number of blocks, and 2000000000m would be 4096000000000 blocks, far beyond
  // 32 bits. An empty text leaves nothing to quote, so the unit name stands alone, while an
  // unknown suffix such as q gives the quoted text without the unit.
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {{"513", "d10: \"513\""},
               {"x", "d10: \"x\""},
               {"", "d10"},
               {"99999999999", "d10: \"99999999999\""},
               {"2000000000m", "d10: \"2000000000m\""},
               {"8q", "\"8q\""}};
  for (const Case& c : cases) {
    md_error_t e = mdnullerror;
    int32_t v = 5;
    EXPECT_EQ(parse_interlace("d10", c.text, &v, &e), -1) << c.text;
    EXPECT_TRUE(mdiserror(&e, MDEC_VOID, MDE_BAD_INTERLACE)) << c.text;
    EXPECT_EQ(name_of(e), c.name) << c.text;
    // A refused text must leave the caller's value alone.
    EXPECT_EQ(v, 5) << c.text;
    mdclrerror(&e);
  }
}

TEST(StripeInterlace, LimitsAreSixteenTo204800Blocks) {
  // Both limits belong to the range, so each is tried together with its neighbour outside. In
  // bytes they are 8 KiB and 100 MiB.
  struct Case {
    int32_t v;
    int rc;
  } cases[] = {{15, -1}, {16, 0}, {32, 0}, {204800, 0}, {204801, -1}, {-16, -1}, {0, -1}};
  for (const Case& c : cases) {
    md_error_t e = mdnullerror;
    EXPECT_EQ(meta_stripe_check_interlace(c.v, "d1", &e), c.rc) << c.v;
    if (c.rc != 0) {
      EXPECT_TRUE(mdiserror(&e, MDEC_VOID, MDE_BAD_INTERLACE));
    }
    mdclrerror(&e);
  }
  EXPECT_EQ(meta_default_stripe_interlace(), 32);
}

TEST(CookSyntax, QuotesTheFirstArgumentAfterTheUnitName) {
  char a0[] = "-x", empty[] = "";
  char* args[] = {a0};
  char* none[] = {empty};
  // The error name joins the unit name and the first argument, and drops whichever is missing. A
  // null unit name counts the same as an empty one, and an empty argument the same as none.
  struct Case {
    const char* uname;
    int argc;
    char** argv;
    const char* name;
  } cases[] = {{"d10", 1, args, "d10: \"-x\""},
               {nullptr, 1, args, "\"-x\""},
               {"", 1, args, "\"-x\""},
               {"d10", 0, args, "d10"},
               {"d10", 1, none, "d10"}};
  for (const Case& c : cases) {
    md_error_t e = mdnullerror;
    EXPECT_EQ(meta_cook_syntax(&e, MDE_SYNTAX_ERR, c.uname, c.argc, c.argv), -1);
    EXPECT_TRUE(mdiserror(&e, MDEC_VOID, MDE_SYNTAX_ERR));
    EXPECT_EQ(name_of(e), c.name);
    mdclrerror(&e);
  }
}

TEST(InitName, AnUnknownNameIsASyntaxErrorQuotingIt) {
  char a0[] = "c0t0d0s0", a1[] = "1";
  char* argv[] = {a0, a1};
  mdsetname_t* sp = nullptr;
  md_error_t e = mdnullerror;
  EXPECT_EQ(meta_init_name(&sp, 2, argv, 0, &e), -1);
  EXPECT_TRUE(mdiserror(&e, MDEC_VOID, MDE_SYNTAX_ERR));
  EXPECT_EQ(name_of(e), "\"c0t0d0s0\"");
  mdclrerror(&e);
  char d[] = "d10";
  char* lone[] = {d};
  EXPECT_EQ(meta_init_name(&sp, 1, lone, 0, &e), -1);  // a unit name needs a line after it
  EXPECT_EQ(name_of(e), "\"d10\"");
  mdclrerror(&e);
}

TEST(Geometry, TotalIsRoundedToWholeCylindersAndReinstructOnlyRises) {
  // The record is a plain byte buffer, zeroed so that both reinstruct values start at 0 and can be
  // seen to rise.
  std::vector<uint8_t> un(MD_UN_HDR_SIZE, 0);
  md_be32_put(un.data(), MD_UN_ACTUAL_BLOCKS_OFF, 1000);
  mdgeom_t g{};
  g.nhead = 4;
  g.nsect = 16;
  g.rpm = 7200;
  meta_setup_geom(un.data(), &g, 3, 5, 1);
  // A cylinder is 4 heads * 16 sectors = 64 blocks. 1000 blocks hold 15 whole cylinders, which
  // makes 960.
  EXPECT_EQ(md_be32_get(un.data(), MD_UN_TOTAL_BLOCKS_OFF), 960u);
  EXPECT_EQ(md_be16_get(un.data(), MD_UN_NHEAD_OFF), 4);
  EXPECT_EQ(md_be16_get(un.data(), MD_UN_NSECT_OFF), 16);
  EXPECT_EQ(md_be16_get(un.data(), MD_UN_RPM_OFF), 7200);
  // With the last argument 0 the rounding is off, and the total is the actual size again.
  meta_setup_geom(un.data(), &g, 3, 5, 0);
  EXPECT_EQ(md_be32_get(un.data(), MD_UN_TOTAL_BLOCKS_OFF), 1000u);

  md_be32_put(un.data(), MD_UN_ACTUAL_BLOCKS_OFF, 2000);
  // Uses the heads and sectors already stored in the record and returns the cylinder size, 64. The
  // write value stays 3 because 2 is lower, the read value rises from 5 to 9, and 2000 blocks
  // round down to 31 * 64 = 1984.
  EXPECT_EQ(meta_adjust_geom(un.data(), 2, 9, 1), 64u);
  EXPECT_EQ(md_be16_get(un.data(), MD_UN_WR_REINSTRUCT_OFF), 3);
  EXPECT_EQ(md_be16_get(un.data(), MD_UN_RD_REINSTRUCT_OFF), 9);
  EXPECT_EQ(md_be32_get(un.data(), MD_UN_TOTAL_BLOCKS_OFF), 1984u);

  // A geometry without sectors gives nothing to round to.
  g.nsect = 0;
  // The cylinder size would be 0 here, so rounding has to be skipped rather than divide by it.
  meta_setup_geom(un.data(), &g, 0, 0, 1);
  EXPECT_EQ(md_be32_get(un.data(), MD_UN_TOTAL_BLOCKS_OFF), 2000u);
}

std::string prbits(const char* fmt, unsigned long value, const std::string& names) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  EXPECT_EQ(meta_prbits(fp, fmt, value, names.c_str()), 0);
  // The buffer and length of a memory stream are settled by closing it, so this comes before they
  // are used. The buffer then belongs to the caller, who frees it.
  std::fclose(fp);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(Prbits, NamesTheSetBitsInTheChosenBase) {
  // The first byte gives the number base, here octal 20 for 16. After it each name follows the
  // number of its bit, counted from 1, so 0xb has bits 1, 2 and 4 set and prints ONE, TWO and
  // FOUR.
  const std::string names = std::string("\020") + "\001ONE\002TWO\004FOUR";
  EXPECT_EQ(prbits("flags=", 0xb, names), "flags=0xb<ONE,TWO,FOUR>");
  EXPECT_EQ(prbits("", 0x2, names), "0x2<TWO>");
  EXPECT_EQ(prbits("", 0, names), "0x0");
  EXPECT_EQ(prbits("", 0x4, names), "0x4");  // bit 3 has no name
  // Base 8 prints 9 as 011. Bit 4 is set as well but has no name in this list, so A stands alone.
  EXPECT_EQ(prbits(nullptr, 9, std::string("\010") + "\001A"), "011<A>");
  EXPECT_EQ(prbits(nullptr, 9, std::string("\012") + "\004D"), "9<D>");
}

TEST(Prbits, AWriteFailureIsReported) {
  FILE* fp = std::fopen("/dev/full", "w");
  ASSERT_NE(fp, nullptr);
  // Without a buffer the full device refuses the write during the call itself. Otherwise the
  // failure might not show until fclose.
  std::setvbuf(fp, nullptr, _IONBF, 0);
  EXPECT_EQ(meta_prbits(fp, "x", 1, "\020\001A"), -1);
  std::fclose(fp);
}

TEST(PrintTime, NoStampIsEmptyAndAZeroStampIsInvalid) {
  EXPECT_STREQ(meta_print_time(nullptr), "");
  md_timestamp_t zero{0, 0};
  EXPECT_STREQ(meta_print_time(&zero), "(invalid time)");
  // A fixed zone makes the stamp of 86400 seconds read as 2 January 1970 wherever the test runs.
  setenv("TZ", "UTC", 1);
  tzset();
  md_timestamp_t t{86400, 5};
  std::string s = meta_print_time(&t);
  EXPECT_NE(s.find("1970"), std::string::npos) << s;
  EXPECT_NE(s.find("Jan"), std::string::npos) << s;
  // Only a stamp with both parts zero is invalid; a single microsecond is enough to make it a
  // time.
  md_timestamp_t usec_only{0, 1};
  EXPECT_STRNE(meta_print_time(&usec_only), "(invalid time)");
}

TEST(StatCache, DevicesAreCachedUntilFlushedAndOtherFilesAreRefused) {
  char dir[] = "/tmp/statcacheXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // A link lets one path lead to two devices in turn, which is how a cached answer is told from a
  // fresh one.
  std::string link = std::string(dir) + "/dev";
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  struct stat st, null_st, zero_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  ASSERT_EQ(stat("/dev/zero", &zero_st), 0);
  EXPECT_EQ(meta_stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, null_st.st_rdev);
  // The path now leads elsewhere, but the cache still answers for it.
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  EXPECT_EQ(meta_stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, null_st.st_rdev);
  // After the flush the same path must be looked up again, and now gives the device behind the new
  // link.
  metaflushstatcache();
  EXPECT_EQ(meta_stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, zero_st.st_rdev);
  // Neither a directory nor a missing path is a device, and neither is kept.
  EXPECT_EQ(meta_stat(dir, &st), -1);
  // The call fails, yet the caller's structure still describes what was found.
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(meta_stat("/no/such/device", &st), -1);
  // The link is about to be removed, so its entry must not stay behind for later tests in this
  // process.
  metaflushstatcache();
  unlink(link.c_str());
  rmdir(dir);
}

}  // namespace
