// The system file's block reader and the database block writer's reading of
// the location file. The first byte picks which (4), for the block reader
// which blocks are left out (1, 2), for the writer whether the location
// lines get their checksums first (8); the rest is the file.
//   - Copying the system file keeps the text outside the blocks left out
//     as it was, in order, adding only newlines (after a last line without
//     one, before a block glued onto a line); with no block left out the
//     copy is the file but for those newlines.
//   - The database block is the begin marker, at most MDDB_SYS_MAXLINES
//     boot-list lines, each one quoted list, and the end marker.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "meta_base.h"
#include "meta_replicas.h"

namespace {

const char kSystem[] = "/etc/system";
const char kLocations[] = "/etc/lvm/mddb.cf";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// True when the text of every line of part (its newline aside) is found in
// whole, each after the one before.
bool in_order_within(const std::vector<std::string>& part, const std::string& whole) {
  size_t at = 0;
  for (const auto& l : part) {
    std::string text = l.back() == '\n' ? l.substr(0, l.size() - 1) : l;
    size_t found = whole.find(text, at);
    if (found == std::string::npos) return false;
    at = found + text.size();
  }
  return true;
}

std::string without_newlines(std::string s) {
  std::erase(s, '\n');
  return s;
}

void check_copy(const std::string& input, bool skip_root, bool skip_db) {
  mdfuzz::put_file(kSystem, input);
  char* tmpname = nullptr;
  FILE* tmpfp = nullptr;
  md_error_t err = mdnullerror;
  if (meta_systemfile_copy(kSystem, skip_root, skip_db, 1, 0, &tmpname, &tmpfp, &err) != 0) {
    if (mdisok(&err)) mdfuzz::fail("the copy failed without saying why");
    mdclrerror(&err);
    return;
  }
  fclose(tmpfp);
  std::string copy = mdfuzz::get_file(tmpname);
  unlink(tmpname);
  Free(tmpname);
  // The copy may only add newlines: after a last line without one, and
  // between a line and a block an earlier update glued onto it.
  if (!skip_root && !skip_db && without_newlines(copy) != without_newlines(input))
    mdfuzz::fail("a copy leaving nothing out changed the file");
  if (!copy.empty() && copy.back() != '\n') mdfuzz::fail("the copy's last line has no newline");
  if (!in_order_within(lines_of(copy), input)) mdfuzz::fail("the copy holds text the file does not");
}

void check_db_block(const std::string& input) {
  mdfuzz::put_file(kLocations, input);
  mdfuzz::put_file("/etc/system.out", std::string());
  FILE* out = fopen("/etc/system.out", "w");
  if (out == nullptr) mdfuzz::fail("cannot open the block's file");
  md_error_t err = mdnullerror;
  int rc = meta_systemfile_append_mddb(kLocations, kSystem, "/etc/system.out", out, 1, 0, &err);
  fclose(out);
  if (rc != 0) {
    if (mdisok(&err)) mdfuzz::fail("the block writer failed without saying why");
    mdclrerror(&err);
    return;
  }
  std::vector<std::string> block = lines_of(mdfuzz::get_file("/etc/system.out"));
  if (block.size() < 2 || block.front() != MD_DB_BEGIN || block.back() != MD_DB_END ||
      block.size() - 2 > MDDB_SYS_MAXLINES)
    mdfuzz::fail("the database block is not begin marker, boot-list lines, end marker");
  for (size_t i = 1; i + 1 < block.size(); ++i) {
    const std::string want = "set md:mddb_bootlist" + std::to_string(i) + "=\"";
    const std::string& l = block[i];
    if (l.compare(0, want.size(), want) != 0 || l.size() < want.size() + 2 || l.substr(l.size() - 2) != "\"\n" ||
        l.find('"', want.size()) != l.size() - 2)
      mdfuzz::fail("a boot-list line is not one quoted list");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mdfuzz::enter_private_node();
  mkdir("/etc/lvm", 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 4) check_db_block((data[0] & 8) ? mdfuzz::seal_location_lines(rest) : rest);
  else check_copy(rest, (data[0] & 1) != 0, (data[0] & 2) != 0);
  return 0;
}
