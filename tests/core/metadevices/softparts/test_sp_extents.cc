// Extent lists and allocation: placements on hand-built free-space layouts,
// the orders lists are kept in, and the size syntax.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "meta_base.h"
#include "meta_sp.h"

namespace {

// A node as the tests compare it: type, offset, length, seq, owner.
using Ext = std::tuple<int, uint64_t, uint64_t, uint32_t, std::string>;

struct Owner {
  explicit Owner(const char* n) : name(n) { np.cname = name.data(); }
  std::string name;
  mdname_t np{};
};

class Extents : public ::testing::Test {
 protected:
  void TearDown() override { meta_sp_list_free(&list_); }

  // The list of a component of size blocks starting at start, with the
  // given allocated extents (offset, length with the watermark, seq, owner).
  void component(uint64_t start, uint64_t size, const std::vector<Ext>& used) {
    meta_sp_list_insert(nullptr, nullptr, &list_, 0, start, EXTTYP_RESERVED, 0, 0, meta_sp_cmp_by_offset);
    meta_sp_list_insert(nullptr, nullptr, &list_, size - 1, 1, EXTTYP_END, 0, EXTFLG_UPDATE, meta_sp_cmp_by_offset);
    for (const auto& [type, off, len, seq, who] : used)
      meta_sp_list_insert(nullptr, who == "x" ? &x_.np : &y_.np, &list_, off, len, static_cast<uint32_t>(type),
                          seq, 0, meta_sp_cmp_by_offset);
    meta_sp_list_freefill(&list_, size);
  }
  std::vector<Ext> nodes() const {
    std::vector<Ext> out;
    for (sp_ext_node_t* n = list_; n != nullptr; n = n->ext_next)
      out.emplace_back(n->ext_type, n->ext_offset, n->ext_length, n->ext_seq,
                       n->ext_namep != nullptr ? n->ext_namep->cname : "");
    return out;
  }
  // Offsets of the nodes whose watermark is to be written.
  std::vector<uint64_t> flagged() const {
    std::vector<uint64_t> out;
    for (sp_ext_node_t* n = list_; n != nullptr; n = n->ext_next)
      if (n->ext_flags & EXTFLG_UPDATE) out.push_back(n->ext_offset);
    return out;
  }

  sp_ext_node_t* list_ = nullptr;
  Owner x_{"x"}, y_{"y"}, n_{"new"};
};

constexpr int A = EXTTYP_ALLOC, F = EXTTYP_FREE, E = EXTTYP_END, R = EXTTYP_RESERVED;

TEST_F(Extents, TheFirstPartitionOnAnEmptySliceStartsRightAfterItsWatermark) {
  component(16, 1000, {});
  EXPECT_EQ(nodes(), (std::vector<Ext>{{R, 0, 16, 0, ""}, {F, 16, 983, 0, ""}, {E, 999, 1, 0, ""}}));
  ASSERT_EQ(meta_sp_alloc_by_len(nullptr, &n_.np, &list_, 100, 0), 1);
  // Data from block 17 (the watermark at 16), then free space up to the end.
  EXPECT_EQ(nodes(), (std::vector<Ext>{{R, 0, 16, 0, ""}, {A, 16, 101, 0, "new"}, {F, 117, 882, 0, ""},
                                       {E, 999, 1, 0, ""}}));
  EXPECT_EQ(flagged(), (std::vector<uint64_t>{16, 117, 999}));
}

TEST_F(Extents, AllocationPlacementsOnHandBuiltLayouts) {
  struct Case {
    const char* what;
    std::vector<Ext> used;  // on a component of 200 blocks from block 0
    uint64_t size;
    int result;
    std::vector<Ext> after;
  };
  // Free space: [10,20) 10 blocks, [50,80) 30 blocks, [100,199) 99 blocks.
  const std::vector<Ext> holes = {{A, 0, 10, 0, "x"}, {A, 20, 30, 1, "x"}, {A, 80, 20, 0, "y"}};
  const Case cases[] = {
      {"first fit takes the lowest free extent that holds data and watermark", holes, 9, 1,
       {{A, 0, 10, 0, "x"}, {A, 10, 10, 0, "new"}, {A, 20, 30, 1, "x"}, {F, 50, 30, 0, ""}, {A, 80, 20, 0, "y"},
        {F, 100, 99, 0, ""}, {E, 199, 1, 0, ""}}},
      {"one block more passes the 10-block hole for the next", holes, 10, 1,
       {{A, 0, 10, 0, "x"}, {F, 10, 10, 0, ""}, {A, 20, 30, 1, "x"}, {A, 50, 11, 0, "new"}, {F, 61, 19, 0, ""},
        {A, 80, 20, 0, "y"}, {F, 100, 99, 0, ""}, {E, 199, 1, 0, ""}}},
      {"larger than every hole: spread in offset order, a watermark each", holes, 130, 3,
       {{A, 0, 10, 0, "x"}, {A, 10, 10, 0, "new"}, {A, 20, 30, 1, "x"}, {A, 50, 30, 1, "new"}, {A, 80, 20, 0, "y"},
        {A, 100, 93, 2, "new"}, {F, 193, 6, 0, ""}, {E, 199, 1, 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    meta_sp_list_free(&list_);
    component(0, 200, c.used);
    EXPECT_EQ(meta_sp_alloc_by_len(nullptr, &n_.np, &list_, c.size, 0), c.result);
    EXPECT_EQ(nodes(), c.after);
  }
}

TEST_F(Extents, GrowingInPlaceExtendsTheLastExtentAndCountsNoNewOne) {
  component(0, 200, {{A, 0, 30, 0, "x"}, {A, 60, 100, 0, "y"}});
  // x's data starts at block 1; 30 free blocks follow its end.
  ASSERT_EQ(meta_sp_alloc_by_len(nullptr, &x_.np, &list_, 20, 1), 0);
  EXPECT_EQ(nodes(), (std::vector<Ext>{{A, 0, 50, 0, "x"}, {F, 50, 10, 0, ""}, {A, 60, 100, 0, "y"},
                                       {F, 160, 39, 0, ""}, {E, 199, 1, 0, ""}}));
  // 10 more fill the gap, the other 25 become x's second extent (seq 1).
  ASSERT_EQ(meta_sp_alloc_by_len(nullptr, &x_.np, &list_, 35, 1), 1);
  EXPECT_EQ(nodes(), (std::vector<Ext>{{A, 0, 60, 0, "x"}, {A, 60, 100, 0, "y"}, {A, 160, 26, 1, "x"},
                                       {F, 186, 13, 0, ""}, {E, 199, 1, 0, ""}}));
}

TEST_F(Extents, MoreThanTheFreeSpaceFailsAndAShortSpreadFreesTheList) {
  component(0, 100, {{A, 0, 40, 0, "x"}, {A, 50, 40, 0, "y"}});
  // Free: [40,50) and [90,99): 19 blocks with the watermarks.
  EXPECT_EQ(meta_sp_alloc_by_len(nullptr, &n_.np, &list_, 20, 0), -1);
  EXPECT_EQ(nodes().size(), 5u);  // untouched
  // 18 fits the sum but not after two watermarks: the list is given up.
  EXPECT_EQ(meta_sp_alloc_by_len(nullptr, &n_.np, &list_, 18, 0), -1);
  EXPECT_EQ(list_, nullptr);
}

TEST_F(Extents, ExplicitExtentsTakeTheBlockBeforeForTheirWatermark) {
  component(0, 1000, {{A, 300, 100, 0, "y"}});
  sp_ext_node_t* req = nullptr;
  meta_sp_list_insert(nullptr, nullptr, &req, 100, 50, EXTTYP_ALLOC, 0, EXTFLG_UPDATE, meta_sp_cmp_by_offset);
  meta_sp_list_insert(nullptr, nullptr, &req, 500, 10, EXTTYP_ALLOC, 1, EXTFLG_UPDATE, meta_sp_cmp_by_offset);
  EXPECT_EQ(meta_sp_alloc_by_list(nullptr, &n_.np, &list_, req), 2);
  EXPECT_EQ(nodes(), (std::vector<Ext>{{F, 0, 99, 0, ""}, {A, 99, 51, 0, "new"}, {F, 150, 150, 0, ""},
                                       {A, 300, 100, 0, "y"}, {F, 400, 99, 0, ""}, {A, 499, 11, 1, "new"},
                                       {F, 510, 489, 0, ""}, {E, 999, 1, 0, ""}}));
  meta_sp_list_free(&req);
  // Into y's extent, or with its watermark block on y's last block: refused.
  for (uint64_t off : {350ULL, 400ULL}) {
    meta_sp_list_insert(nullptr, nullptr, &req, off, 5, EXTTYP_ALLOC, 0, EXTFLG_UPDATE, meta_sp_cmp_by_offset);
    EXPECT_EQ(meta_sp_alloc_by_list(nullptr, &n_.np, &list_, req), -1) << off;
    meta_sp_list_free(&req);
  }
}

TEST_F(Extents, ByNameOwnersFirstThenSeqAndTheNewestOfEqualsFirst) {
  sp_ext_node_t* l = nullptr;
  meta_sp_list_insert(nullptr, nullptr, &l, 1, 5, EXTTYP_FREE, 0, 0, meta_sp_cmp_by_name);
  meta_sp_list_insert(nullptr, &y_.np, &l, 2, 5, EXTTYP_ALLOC, 1, 0, meta_sp_cmp_by_name);
  meta_sp_list_insert(nullptr, &y_.np, &l, 3, 5, EXTTYP_ALLOC, 0, 0, meta_sp_cmp_by_name);
  meta_sp_list_insert(nullptr, &x_.np, &l, 4, 5, EXTTYP_ALLOC, 7, 0, meta_sp_cmp_by_name);
  meta_sp_list_insert(nullptr, nullptr, &l, 5, 5, EXTTYP_END, 0, 0, meta_sp_cmp_by_name);
  meta_sp_list_insert(nullptr, nullptr, &l, 6, 0, EXTTYP_FREE, 0, 0, meta_sp_cmp_by_name);  // never inserted
  std::vector<uint64_t> order;
  for (sp_ext_node_t* n = l; n != nullptr; n = n->ext_next) order.push_back(n->ext_offset);
  EXPECT_EQ(order, (std::vector<uint64_t>{4, 3, 2, 5, 1}));
  EXPECT_EQ(meta_sp_list_size(l, EXTTYP_ALLOC), 15u);
  EXPECT_EQ(meta_sp_list_find(l, 9)->ext_offset, 5u);
  meta_sp_list_free(&l);
  EXPECT_EQ(l, nullptr);
}

TEST_F(Extents, OverlapsAreFoundBetweenNeighbours) {
  meta_sp_list_insert(nullptr, nullptr, &list_, 0, 10, EXTTYP_FREE, 0, 0, meta_sp_cmp_by_offset);
  meta_sp_list_insert(nullptr, nullptr, &list_, 10, 10, EXTTYP_FREE, 0, 0, meta_sp_cmp_by_offset);
  EXPECT_EQ(meta_sp_list_overlaps(list_), 0);
  meta_sp_list_insert(nullptr, nullptr, &list_, 15, 2, EXTTYP_FREE, 0, 0, meta_sp_cmp_by_offset);
  EXPECT_EQ(meta_sp_list_overlaps(list_), 1);
}

TEST(SpSize, TheSizeSyntax) {
  struct Case {
    const char* text;
    uint64_t blocks;
  } cases[] = {
      {"10m", 20480}, {"20480b", 20480}, {"20480B", 20480}, {"1k", 2}, {"3K", 6}, {"1g", 2097152},
      {"1t", 2147483648ULL}, {"1b", 1}, {"36028797018963968b", 1ULL << 55},
      // refused: no unit, another letter, zero, a sign, trailing text, too large
      {"10", 0}, {"10x", 0}, {"0b", 0}, {"0m", 0}, {"-1b", 0}, {"+1b", 0}, {" 1b", 0}, {"10mb", 0}, {"1.5m", 0},
      {"36028797018963969b", 0}, {"36028797018963968t", 0}, {"99999999999999999999999b", 0}, {"", 0}, {"m", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(meta_sp_parse_size(c.text), c.blocks) << c.text;
  EXPECT_EQ(meta_sp_parse_size(nullptr), 0u);
}

}  // namespace
