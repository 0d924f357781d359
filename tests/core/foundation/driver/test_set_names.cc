// The set name cache, and the names it gives to error records.
#include <gtest/gtest.h>

#include <string>

#include "meta_base.h"

namespace {

std::string str(const char* s) { return s ? s : "(none)"; }

TEST(SetNames, TheLocalSetIsAlwaysThere) {
  md_error_t e = mdnullerror;
  mdsetname_t* sp = metasetname("", &e);
  ASSERT_NE(sp, nullptr);
  EXPECT_TRUE(mdisok(&e));
  EXPECT_EQ(sp->setno, 0u);
  EXPECT_STREQ(sp->setname, "");
  EXPECT_EQ(sp->setdesc, nullptr);
  EXPECT_EQ(sp->lockfd, -2);
  EXPECT_EQ(metaislocalset(sp), 1);
  EXPECT_EQ(metasetname("", &e), sp);
  EXPECT_EQ(metasetnosetname(0, &e), sp);
  EXPECT_EQ(metaflushsetname(sp), sp);
  EXPECT_EQ(metaflushsetname(nullptr), nullptr);
}

TEST(SetNames, AsSetSeenInTheOtherOrderIsTheSameRecord) {
  md_error_t e = mdnullerror;
  mdsetname_t* sp = metasetnosetname(0, &e);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(metasetname("", &e), sp);
}

// With no set daemon to be reached (this node has no network service at
// all), a shared set's lookup fails with the RPC error, which is passed on,
// and nothing is cached. (The "program not registered" case, which becomes
// "no such set", is covered with a real rpcbind by the set daemon client tests.)
TEST(SetNames, SharedSetLookupPassesOnAnUnreachableDaemon) {
  md_error_t e = mdnullerror;
  EXPECT_EQ(metasetname("blue", &e), nullptr);
  EXPECT_EQ(e.errclass, MDEC_RPC);
  EXPECT_FALSE(mdisok(&e));
  mdclrerror(&e);

  EXPECT_EQ(metasetnosetname(2, &e), nullptr);
  EXPECT_EQ(e.errclass, MDEC_RPC);
  mdclrerror(&e);
  // Failed lookups leave nothing behind in the cache: the next one asks again.
  EXPECT_EQ(metasetname("blue", &e), nullptr);
  EXPECT_EQ(e.errclass, MDEC_RPC);
  mdclrerror(&e);
}

TEST(SetNames, AFakeRecordGetsItsFirstNameOnly) {
  mdsetname_t* sp = metafakesetname(3, nullptr);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->setname, nullptr);
  EXPECT_EQ(sp->setno, 3u);
  EXPECT_EQ(sp->lockfd, -2);
  EXPECT_EQ(metaislocalset(sp), 0);  // a record without a name is not the local set
  EXPECT_EQ(metafakesetname(3, "n"), sp);
  EXPECT_STREQ(sp->setname, "n");
  EXPECT_EQ(metafakesetname(3, "m"), sp);
  EXPECT_STREQ(sp->setname, "n");
  // Now the cache knows the set, by name and by number.
  md_error_t e = mdnullerror;
  EXPECT_EQ(metasetname("n", &e), sp);
  EXPECT_EQ(metasetnosetname(3, &e), sp);
  EXPECT_TRUE(mdisok(&e));
  EXPECT_EQ(metasetname("m", &e), nullptr);
  mdclrerror(&e);
}

TEST(SetNames, ErrorsAboutASetCarryItsCachedName) {
  metafakesetname(3, "blue");
  md_error_t e = mdnullerror;
  mddserror(&e, MDE_DS_NOT_OWNER, 3, nullptr, nullptr, nullptr);
  EXPECT_EQ(str(e.name), "blue");
  mddserror(&e, MDE_DS_NOT_OWNER, 2, nullptr, nullptr, nullptr);
  EXPECT_EQ(str(e.name), "setno 2");
  mdclrerror(&e);
}

TEST(SetNames, FlushingEmptiesTheCache) {
  md_error_t e = mdnullerror;
  metafakesetname(3, "n");
  ASSERT_NE(metasetname("n", &e), nullptr);
  metaflushnames(1);
  // The fake record is gone: the name has to be asked for again, and no
  // set daemon answers here.
  EXPECT_EQ(metasetname("n", &e), nullptr);
  EXPECT_FALSE(mdisok(&e));
  mdclrerror(&e);
  mdsetname_t* sp = metasetname("", &e);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->lockfd, -2);
  metaflushnames(0);
  metaflushnames(0);  // flushing an empty cache is fine
}

TEST(SetNames, SameSet) {
  md_error_t e = mdnullerror;
  mdsetname_t* local = metasetname("", &e);
  mdsetname_t* blue = metafakesetname(1, "blue");
  mdsetname_t* unnamed = metafakesetname(2, nullptr);
  mdsetname_t copy = *blue;  // another record with the same name
  EXPECT_EQ(metaissameset(local, local), 1);
  EXPECT_EQ(metaissameset(blue, &copy), 1);
  EXPECT_EQ(metaissameset(local, blue), 0);
  EXPECT_EQ(metaissameset(unnamed, blue), 0);
  EXPECT_EQ(metaissameset(unnamed, unnamed), 1);
}

TEST(SetNames, StringInList) {
  char a[] = "alpha", b[] = "beta", c[] = "gamma";
  char* list[] = {a, b, c};
  EXPECT_EQ(strinlst("beta", 3, list), 1);
  EXPECT_EQ(strinlst("gamma", 2, list), 0);  // beyond the count
  EXPECT_EQ(strinlst("alpha", 0, list), 0);
  EXPECT_EQ(strinlst("delta", 3, list), 0);
  EXPECT_EQ(strinlst("alph", 3, list), 0);
}

TEST(DisplayNames, NoNameRecordsYetSoNumbersAreUsed) {
  md_error_t e = mdnullerror;
  mdmderror(&e, MDE_MD_NOT_SETUP, MD_MKMIN(1, 10), nullptr);
  EXPECT_EQ(str(e.name), "1/d10");
  mdhsperror(&e, MDE_HSP_BAD, (2u << 26) | 7u, nullptr);
  EXPECT_EQ(str(e.name), "2/hsp007");
  mddeverror(&e, MDE_DEV_NOT_META, MD_MAKEDEV(32, 5), nullptr);
  EXPECT_EQ(str(e.name), "32.5");
  mdclrerror(&e);
}

}  // namespace
