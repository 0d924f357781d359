// The manual pages pass mandoc's checks and say what an administrator looks
// for; the catalogue template holds every text of the sources, and the
// translation follows the template.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "run_program.h"

namespace {

const char* const kPages[] = {"globalize.8", "svcclean.8", "devbind.8", "rpc.nodeproxyd.8",
                              "unitcfg.8",   "dgadm.8",    "swapcomp.8"};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// mandoc's findings, without its notes about the machine's own page index.
std::string lint(const std::string& page) {
  auto r = mdtest::run_program({"/usr/bin/mandoc", "-T", "lint", "-W", "warning", page}, true);
  std::istringstream in(r.out);
  std::string findings;
  for (std::string line; std::getline(in, line);)
    if (line.find("mandoc.db") == std::string::npos) findings += line + "\n";
  if (r.status != 0 && findings.empty()) findings = "mandoc exit status " + std::to_string(r.status) + "\n";
  return findings;
}

// The template the sources give now, made in /tmp.
std::string fresh_template() {
  auto r = mdtest::run_program({MD_SOURCE_DIR "/po/update-pot", "/tmp/fresh.pot"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
  return "/tmp/fresh.pot";
}

// msgcmp: every text of reference is in definitions (translated or not).
mdtest::ProgramResult covers(const std::string& definitions, const std::string& reference) {
  return mdtest::run_program({"/usr/bin/msgcmp", "--use-untranslated", "--use-fuzzy", definitions, reference}, true);
}

}  // namespace

TEST(ManualPages, MandocFindsNothingAndEveryPageHasItsSections) {
  for (const char* name : kPages) {
    std::string page = std::string(MD_SOURCE_DIR) + "/man/" + name;
    EXPECT_EQ(lint(page), "") << name;
    std::string text = read_file(page);
    for (const char* section : {".Sh SYNOPSIS", ".Sh DESCRIPTION", ".Sh FILES", ".Sh EXIT STATUS", ".Sh EXAMPLES"})
      EXPECT_NE(text.find(section), std::string::npos) << name << " lacks " << section;
  }
}

TEST(ManualPages, TheLintCatchesABrokenPage) {
  {
    std::ofstream broken("/tmp/broken.8");
    broken << ".Dd December 22, 2026\n.Dt BROKEN 8\n.Os\n.Sh NAME\n.Nm broken\n.Bl -tag\n.It Fl x\n";
  }
  EXPECT_NE(lint("/tmp/broken.8"), "");
}

TEST(MessageCatalogue, TheTemplateHoldsEveryTextOfTheSources) {
  auto r = covers(MD_SOURCE_DIR "/po/QRVX_MD.pot", fresh_template());
  EXPECT_EQ(r.status, 0) << "po/QRVX_MD.pot is behind the sources (make it again with po/update-pot):\n" << r.out;
}

// The check above has teeth: a template without one of the texts fails it.
TEST(MessageCatalogue, ATemplateLackingATextFailsTheCheck) {
  std::string fresh = fresh_template();
  std::string pot = read_file(fresh);
  const std::string entry = "msgid \"No running as part of a cluster\\n\"\nmsgstr \"\"\n";
  auto at = pot.find(entry);
  ASSERT_NE(at, std::string::npos);
  pot.erase(at, entry.size());
  {
    std::ofstream out("/tmp/short.pot");
    out << pot;
  }
  EXPECT_NE(covers("/tmp/short.pot", fresh).status, 0);
}

TEST(MessageCatalogue, TheFrenchTranslationFollowsTheTemplateAndCompiles) {
  auto r = covers(MD_SOURCE_DIR "/po/fr.po", MD_SOURCE_DIR "/po/QRVX_MD.pot");
  EXPECT_EQ(r.status, 0) << "po/fr.po lacks texts of the template (msgmerge it):\n" << r.out;
  auto fmt = mdtest::run_program({"/usr/bin/msgfmt", "--check", "--statistics", "-o", "/dev/null",
                                  MD_SOURCE_DIR "/po/fr.po"},
                                 true);
  EXPECT_EQ(fmt.status, 0) << fmt.out;
}
