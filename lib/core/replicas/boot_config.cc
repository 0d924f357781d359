// Edits of the system file: the library owns two marked blocks in it (the
// root block and the database block) and copies every other line through
// unchanged. All writes go to a temporary file beside it, which replaces the
// system file by rename only once it is complete and on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "location_lines.h"
#include "meta_base.h"
#include "meta_replicas.h"
#include "replica_files.h"

namespace {

// Pieces of a line longer than this are handled one by one.
constexpr size_t kPieceMax = 1023;

// Reads the next piece: up to and including a newline, at most kPieceMax
// bytes. False at the end of the input or on a read error (see ferror).
bool read_piece(FILE* fp, std::string& piece) {
  piece.clear();
  int c;
  while (piece.size() < kPieceMax && (c = getc(fp)) != EOF) {
    piece.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !piece.empty();
}

bool put(FILE* fp, const std::string& text) { return fwrite(text.data(), 1, text.size(), fp) == text.size(); }

void show(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

// Flushes a stream and syncs it to disk. 0 or -1 with errno set.
int flush_sync(FILE* fp) {
  if (fflush(fp) != 0) return -1;
  if (fsync(fileno(fp)) != 0) return -1;
  return 0;
}

// One valid line of the location file as the database block takes it.
struct LocEntry {
  std::string drvnm;
  unsigned long mnum;
  long blkno;
};

// The next valid entry of the location file; false at its end or on a read
// error. Lines that are not valid locations are passed over silently.
bool next_entry(FILE* fp, LocEntry& e) {
  std::string line;
  while (mdreplicas::read_loc_line(fp, line)) {
    mddb_locline_t l;
    if (meta_db_parse_locline(line.data(), line.size(), &l) != MDDB_LOCLINE_VALID) continue;
    e.drvnm = l.drvnm;
    e.mnum = l.mnum;
    e.blkno = l.blkno;
    return true;
  }
  return false;
}

std::string entry_text(const LocEntry& e) {
  return e.drvnm + ":" + std::to_string(e.mnum) + ":" + std::to_string(e.blkno);
}

// Where a copy stands with the two blocks.
struct BlockState {
  bool root_open = false;
  bool db_open = false;
};

// True when the piece belongs to a block being left out (the rules apply in
// this order, so a database marker inside an open root block is part of it).
bool left_out(const std::string& piece, bool skip_root, bool skip_db, BlockState& s) {
  if (skip_root && piece == MD_ROOT_BEGIN) {
    s.root_open = true;
    return true;
  }
  if (s.root_open) {
    if (piece == MD_ROOT_END) s.root_open = false;
    return true;
  }
  if (skip_db && piece == MD_DB_BEGIN) {
    s.db_open = true;
    return true;
  }
  if (s.db_open) {
    if (piece == MD_DB_END) s.db_open = false;
    return true;
  }
  return false;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

// The text before a begin marker of a block being left out that ends a
// longer line; empty when the piece is no such line.
std::string glued_head(const std::string& piece, bool skip_root, bool skip_db, const BlockState& s) {
  if (s.root_open || s.db_open) return {};
  for (const char* marker : {skip_root ? MD_ROOT_BEGIN : nullptr, skip_db ? MD_DB_BEGIN : nullptr})
    if (marker != nullptr && ends_with(piece, marker)) return piece.substr(0, piece.size() - std::strlen(marker));
  return {};
}

}  // namespace

extern "C" int meta_systemfile_copy(const char* sysfile, int skip_root, int skip_db, int doit, int verbose,
                                    char** tmpname, FILE** tmpfp, md_error_t* ep) {
  *tmpname = nullptr;
  *tmpfp = nullptr;
  // A dry run hands out the name without making the file.
  char* tname = nullptr;
  if (!doit) {
    size_t len = std::strlen(sysfile) + sizeof ".tmp";
    tname = static_cast<char*>(Malloc(len));
    std::snprintf(tname, len, "%s.tmp", sysfile);
  }

  FILE* in = nullptr;
  FILE* out = nullptr;
  auto fail = [&](int rc) {
    if (in != nullptr) fclose(in);
    if (out != nullptr) {
      fclose(out);
      unlink(tname);
    }
    if (tname != nullptr) Free(tname);
    return rc;
  };

  struct stat st;
  in = fopen(sysfile, "r");
  if (in == nullptr && errno != ENOENT) return fail(mdsyserror(ep, errno, sysfile));
  if (in != nullptr && fstat(fileno(in), &st) != 0) return fail(mdsyserror(ep, errno, sysfile));

  if (doit) {
    // A name of its own: two editors never write into one temporary.
    if ((out = mdreplicas::create_temp_beside(sysfile, ".tmp.", &tname, ep)) == nullptr) return fail(-1);
    if (in != nullptr) {
      if (fchmod(fileno(out), st.st_mode & 0777) != 0) return fail(mdsyserror(ep, errno, tname));
      if (fchown(fileno(out), st.st_uid, st.st_gid) != 0) return fail(mdsyserror(ep, errno, tname));
    }
  }
  if (verbose) std::printf(dgettext(TEXT_DOMAIN, "Delete the following lines from %s:\n\n"), sysfile);

  BlockState blocks;
  if (in != nullptr) {
    std::string piece;
    bool line_open = false;  // the last piece copied did not end its line
    while (read_piece(in, piece)) {
      std::string head = glued_head(piece, skip_root, skip_db, blocks);
      if (!head.empty()) {
        // An earlier update glued its block onto a line without a newline:
        // the line is kept, the block is replaced.
        if (out != nullptr && !put(out, head + "\n")) return fail(mdsyserror(ep, errno, tname));
        piece.erase(0, head.size());
      }
      if (left_out(piece, skip_root, skip_db, blocks)) {
        if (verbose) show(piece);
      } else if (out != nullptr && !put(out, piece)) {
        return fail(mdsyserror(ep, errno, tname));
      } else {
        line_open = piece.back() != '\n';
      }
    }
    // A block appended after a last line without its newline would be glued
    // onto that line, its begin marker lost.
    if (line_open && out != nullptr && !put(out, "\n")) return fail(mdsyserror(ep, errno, tname));
    if (ferror(in)) return fail(mdsyserror(ep, errno != 0 ? errno : EIO, sysfile));
    FILE* done = in;
    in = nullptr;
    if (fclose(done) != 0) return fail(mdsyserror(ep, errno, sysfile));
  }
  if (verbose) std::printf("\n");
  if (blocks.root_open || blocks.db_open) return fail(mderror(ep, MDE_SYSTEM_FILE, sysfile));
  if (out != nullptr && flush_sync(out) != 0) return fail(mdsyserror(ep, errno, tname));

  *tmpname = tname;
  *tmpfp = out;
  return 0;
}

extern "C" int meta_systemfile_append_mdroot(md_modlist_t* modules, mdname_t* rootnp, const char* sysfile,
                                             const char* tmpname, FILE* tmpfp, int ismeta, int doit, int verbose,
                                             md_error_t* ep) {
  // The physical path is looked up first, whether or not it is written.
  if (rootnp == nullptr) return mdsyserror(ep, EINVAL, sysfile);
  const char* devicesname = metagetdevicesname(rootnp, ep);
  if (devicesname == nullptr) return -1;
  auto emit = [&](const std::string& text) {
    if (verbose) show(text);
    return !doit || put(tmpfp, text);
  };
  if (verbose) std::printf(dgettext(TEXT_DOMAIN, "Add the following lines to %s:\n\n"), sysfile);
  bool ok = emit(MD_ROOT_BEGIN);
  for (md_modlist_t* m = modules; ok && m != nullptr; m = m->next) ok = emit(std::string("forceload: ") + m->modname + "\n");
  if (ok && ismeta) ok = emit(std::string("rootdev:") + devicesname + "\n");
  if (ok) ok = emit(MD_ROOT_END);
  if (ok && verbose) show("\n");
  if (!ok) return mdsyserror(ep, errno != 0 ? errno : EIO, tmpname);
  if (doit && flush_sync(tmpfp) != 0) return mdsyserror(ep, errno, tmpname);
  return 0;
}

extern "C" int meta_systemfile_append_mddb(const char* locfile, const char* sysfile, const char* tmpname,
                                           FILE* tmpfp, int doit, int verbose, md_error_t* ep) {
  FILE* loc = fopen(locfile, "r");
  if (loc == nullptr) return mdsyserror(ep, errno, locfile);
  auto write_fail = [&]() {
    int err = errno != 0 ? errno : EIO;
    fclose(loc);
    return mdsyserror(ep, err, tmpname);
  };
  auto emit = [&](const std::string& text) {
    if (verbose) show(text);
    return !doit || put(tmpfp, text);
  };

  if (verbose) std::printf(dgettext(TEXT_DOMAIN, "Add the following lines to %s:\n\n"), sysfile);
  if (!emit(MD_DB_BEGIN)) return write_fail();

  LocEntry e;
  bool pending = next_entry(loc, e);
  for (int lineno = 1; pending && lineno <= MDDB_SYS_MAXLINES; ++lineno) {
    std::string line = "set md:mddb_bootlist" + std::to_string(lineno) + "=\"" + entry_text(e);
    pending = false;
    while (next_entry(loc, e)) {
      std::string more = " ";
      more += entry_text(e);
      if (line.size() + more.size() + 4 > MDDB_SYS_MAXWIDTH) {
        pending = true;
        break;
      }
      line += more;
    }
    if (!emit(line + "\"\n")) return write_fail();
  }
  // Entries that did not fit in the last line are left out.
  if (ferror(loc)) {
    // A short read would drop replicas from the boot list unnoticed.
    int err = errno != 0 ? errno : EIO;
    fclose(loc);
    return mdsyserror(ep, err, locfile);
  }

  if (verbose) {
    show(MD_DB_END);
    show("\n");
  }
  if (doit && !put(tmpfp, MD_DB_END)) return write_fail();
  if (fclose(loc) != 0) return mdsyserror(ep, errno, locfile);
  if (doit && flush_sync(tmpfp) != 0) return mdsyserror(ep, errno, tmpname);
  return 0;
}

extern "C" int meta_db_patch(const char* sysfile, const char* locfile, int relative, md_error_t* ep) {
  if (sysfile == nullptr) sysfile = relative ? META_SYSFILE_RELATIVE : META_SYSFILE;
  if (locfile == nullptr) locfile = META_DBCONF;
  mdreplicas::ChangeLock lock(ep);
  if (lock.failed()) return -1;

  char* tmpname = nullptr;
  FILE* tmpfp = nullptr;
  if (meta_systemfile_copy(sysfile, 0, 1, 1, 0, &tmpname, &tmpfp, ep) != 0) return -1;
  auto fail = [&]() {
    if (tmpfp != nullptr) fclose(tmpfp);
    unlink(tmpname);
    Free(tmpname);
    return -1;
  };
  if (meta_systemfile_append_mddb(locfile, sysfile, tmpname, tmpfp, 1, 0, ep) != 0) return fail();

  int rc = flush_sync(tmpfp);
  int err = errno;
  FILE* closing = tmpfp;
  tmpfp = nullptr;
  if (fclose(closing) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    mdsyserror(ep, err, tmpname);
    return fail();
  }
  if (rename(tmpname, sysfile) != 0) {
    mdsyserror(ep, errno, sysfile);
    return fail();
  }
  mdreplicas::sync_parent_dir(sysfile);
  Free(tmpname);
  return 0;
}

namespace mdreplicas {

int check_boot_files(const char* sysfile, md_error_t* ep) {
  if (sysfile == nullptr) sysfile = META_SYSFILE;
  // A dry run of the copy reads the whole file and finds its blocks closed.
  char* tmpname = nullptr;
  FILE* tmpfp = nullptr;
  if (meta_systemfile_copy(sysfile, 0, 1, 0, 0, &tmpname, &tmpfp, ep) != 0) return -1;
  Free(tmpname);
  for (const char* path : {static_cast<const char*>(META_DBCONF), sysfile}) {
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return mdsyserror(ep, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
    // The directory must take the temporary that replaces the file.
    char* probe = nullptr;
    FILE* fp = create_temp_beside(path, ".probe.", &probe, ep);
    if (fp == nullptr) return -1;
    fclose(fp);
    unlink(probe);
    Free(probe);
  }
  return 0;
}

}  // namespace mdreplicas
