// Watermarks on a simulated slice: the bytes written for each extent, the
// chain read back, and damaged blocks found with the messages an operator
// sees.
#include <fcntl.h>

#include <disk_services.h>

#include "meta_replicas.h"
#include "meta_sp.h"
#include "units_fixture.h"

namespace {

// Writes a short extent list to the simulated slice c1t0d0s0 as on-disk headers and checks them
// from two sides: as raw big-endian bytes and through the library's reader. write_one builds the
// list, writes it and frees it, so that a following read_chain fills an empty list_. block and
// poke go round the library to look at or damage single blocks. A failed read is expected to leave
// list_ null, so that the next write_one can start over.
constexpr uint64_t kSlice0 = 121600;

class Watermarks : public unittest::Units {
 protected:
  void SetUp() override {
    Units::SetUp();
    comp_ = name("c1t0d0s0");
    ASSERT_NE(comp_, nullptr) << err();
    owner_ = name("d10");
    ASSERT_NE(owner_, nullptr) << err();
  }
  void TearDown() override {
    // The list goes before the base class flushes the names, because its nodes point to them
    // through ext_namep.
    meta_sp_list_free(&list_);
    Units::TearDown();
  }
  // One partition of 100 blocks on the empty slice, written out.
  void write_one() {
    // The end marker takes the last block, 121599; the fill then makes one free extent of blocks 0
    // to 121598.
    meta_sp_list_insert(nullptr, nullptr, &list_, kSlice0 - 1, 1, EXTTYP_END, 0, EXTFLG_UPDATE, meta_sp_cmp_by_offset);
    meta_sp_list_freefill(&list_, kSlice0);
    // The 100 blocks cost 101, since a header block comes first. That leaves 121599 - 101 = 121498
    // blocks free from block 101 on.
    ASSERT_EQ(meta_sp_alloc_by_len(sp_, owner_, &list_, 100, 0), 1);
    ASSERT_EQ(meta_sp_update_wm(sp_, comp_, list_, &e_), 0) << err();
    meta_sp_list_free(&list_);
  }
  std::vector<unsigned char> block(uint64_t blk) {
    std::vector<unsigned char> b(512);
    int fd = dsk_open(comp_->rname, O_RDONLY);
    // EXPECT and not ASSERT, which can only be used in functions returning void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(dsk_pread(fd, b.data(), b.size(), static_cast<off_t>(blk * 512)), 512);
    dsk_close(fd);
    return b;
  }
  void poke(uint64_t blk, size_t off, unsigned char v) {
    int fd = dsk_open(comp_->rname, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dsk_pwrite(fd, &v, 1, static_cast<off_t>(blk * 512 + off)), 1);
    dsk_close(fd);
  }
  // Reads the chain; the error stream's text in *msg.
  int read_chain(std::string* msg) {
    // Cleared first, so that whatever e_ holds afterwards comes from this read.
    mdclrerror(&e_);
    testing::internal::CaptureStderr();
    int rc = meta_sp_extlist_from_wm(sp_, comp_, &list_, meta_sp_cmp_by_offset, &e_);
    *msg = testing::internal::GetCapturedStderr();
    return rc;
  }

  mdname_t* comp_ = nullptr;
  mdname_t* owner_ = nullptr;
  sp_ext_node_t* list_ = nullptr;
};

TEST_F(Watermarks, EachExtentGetsItsHeaderBlockInFrontOfItsData) {
  write_one();
  // The length in a header leaves out the header block itself: the free extent spans 121498 blocks
  // and records 121497, the end marker spans one and records 0.
  struct Expect {
    uint64_t blk;
    uint32_t type;
    uint64_t length;
    const char* name;
  } expect[] = {{0, EXTTYP_ALLOC, 100, "d10"}, {101, EXTTYP_FREE, kSlice0 - 103, "free"},
                {kSlice0 - 1, EXTTYP_END, 0, "free"}};
  for (const Expect& x : expect) {
    SCOPED_TRACE(x.blk);
    std::vector<unsigned char> b = block(x.blk);
    EXPECT_EQ(md_be32_get(b.data(), 0), 0x20000127U);
    EXPECT_EQ(md_be32_get(b.data(), 4), 1U);
    EXPECT_EQ(md_be32_get(b.data(), 12), 0U);
    EXPECT_EQ(md_be32_get(b.data(), 16), x.type);
    EXPECT_EQ(md_be32_get(b.data(), 20), 0U);
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    EXPECT_EQ((uint64_t{md_be32_get(b.data(), 24)} << 32) | md_be32_get(b.data(), 28), x.length);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 32), x.name);
    EXPECT_EQ(b[57], 0);  // the local set has no name
    // The checksum: the block checksum with its own field skipped.
    uint32_t stored = md_be32_get(b.data(), 8);
    EXPECT_EQ(crcfunc(0, b.data(), b.data() + 8, 512, nullptr, 0), stored);
  }
  // The data blocks between the headers are not touched.
  EXPECT_EQ(block(1), std::vector<unsigned char>(512, 0));
}

TEST_F(Watermarks, TheChainReadsBackAsTheListThatWroteIt) {
  write_one();
  std::string msg;
  ASSERT_EQ(read_chain(&msg), 0) << err() << msg;
  // In memory the lengths include the header block, so each extent starts where the one before
  // ends: 0 + 101 = 101, 101 + 121498 = 121599. The free and end extents carry no name here,
  // although their headers say "free".
  std::vector<std::tuple<int, uint64_t, uint64_t, std::string>> got;
  for (sp_ext_node_t* n = list_; n != nullptr; n = n->ext_next)
    got.emplace_back(n->ext_type, n->ext_offset, n->ext_length, n->ext_namep ? n->ext_namep->cname : "");
  EXPECT_EQ(got, (std::vector<std::tuple<int, uint64_t, uint64_t, std::string>>{
                     {EXTTYP_ALLOC, 0, 101, "d10"}, {EXTTYP_FREE, 101, kSlice0 - 102, ""},
                     {EXTTYP_END, kSlice0 - 1, 1, ""}}));
}

TEST_F(Watermarks, DamagedHeadersAreFoundWithTheirMessages) {
  // Offset 33 is the second character of the name, so "free" becomes "fXee". Offset 3 is the low
  // byte of the magic number. Changing it spoils the checksum too, yet the magic error is
  // expected, so the reader has to test the magic number first.
  struct Case {
    const char* what;
    uint64_t blk;
    size_t off;
    unsigned char value;
    md_md_errno_t code;
    const char* message;
  } cases[] = {
      {"a changed name byte", 101, 33, 'X', MDE_MD_XHDR_CKSUM, "found incorrect checksum "},
      {"a changed magic", 0, 3, 0x28, MDE_MD_XHDR_MAGIC, "found incorrect magic number 20000128, expected 20000127.\n"},
  };
  // Each pass writes all headers anew, which also repairs the byte damaged by the pass before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_one();
    std::vector<unsigned char> before = block(c.blk);
    poke(c.blk, c.off, c.value);
    std::string msg;
    EXPECT_EQ(read_chain(&msg), -1);
    EXPECT_TRUE(mdiserror(&e_, MDEC_MD, c.code)) << err();
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    EXPECT_EQ(list_, nullptr);
    if (c.code == MDE_MD_XHDR_CKSUM) {
      // The stored value is what the message shows.
      char expect[64];
      std::snprintf(expect, sizeof expect, "found incorrect checksum %x.\n", md_be32_get(before.data(), 8));
      EXPECT_EQ(msg, expect);
    }
  }
}

TEST_F(Watermarks, ASliceWithoutHeadersHasNoChain) {
  std::string msg;
  EXPECT_EQ(read_chain(&msg), -1);
  EXPECT_TRUE(mdiserror(&e_, MDEC_MD, MDE_MD_XHDR_MAGIC)) << err();
  EXPECT_EQ(msg, "found incorrect magic number 0, expected 20000127.\n");
}

}  // namespace
