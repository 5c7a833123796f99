// The job's helpers: command lines built from the archiver template, job
// names, and the choice of template.
#include "qmzbatch/qmzbatch.h"

#include <string>
#include <string_view>

#include "common/config.h"
#include "common/log.h"
#include "support/test_env.h"

namespace {

using namespace talvern;

class QmzbatchTest : public talvern_test::TalvernTest {};

// Inside single quotes the shell expands nothing, so only a quote in the path needs work: it
// closes the string, adds an escaped quote and reopens it, which turns it's into 'it'\''s'. An
// empty path becomes '' so that it still counts as one argument.
TEST_F(QmzbatchTest, ShellQuotePathQuotesAllButPlainPaths) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"/var/spool/bt/out/batch", "/var/spool/bt/out/batch"},
      {"a_b.c,d:e@f%g+h=i-j", "a_b.c,d:e@f%g+h=i-j"},
      {"/out/my batch", "'/out/my batch'"},
      {"/out/x;rm -rf y", "'/out/x;rm -rf y'"},
      {"/out/$(id)`id`", "'/out/$(id)`id`'"},
      {"/out/it's", "'/out/it'\\''s'"},
      {"/out/*?[a]~", "'/out/*?[a]~'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shell_quote_path(c.in), c.out);
  }
}

// The first %s takes the archive path, the second the batch directory, and later ones become
// empty, hence the two trailing blanks in the four-directive case. Other directives and a lone
// final % pass through unchanged.
TEST_F(QmzbatchTest, FillArcTemplateTakesOnlyPercentSAndPercentPercent) {
  struct Case {
    std::string_view tmpl, out;
  };
  const Case cases[] = {
      {"zip -q %s %s/*", "zip -q /o/q.zip /o/b/*"}, {"arc %s", "arc /o/q.zip"},
      {"arc %s %s %s %s", "arc /o/q.zip /o/b  "},   {"x 100%% %s", "x 100% /o/q.zip"},
      {"x %d %n %x %5s %", "x %d %n %x %5s %"},     {"%s%s", "/o/q.zip/o/b"},
      {"no directives", "no directives"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(fill_arc_template(c.tmpl, "/o/q.zip", "/o/b"), c.out);
  }
  EXPECT_EQ(fill_arc_template("zip %s %s/*", "/o/q.zip", "/o/a b"), "zip /o/q.zip '/o/a b'/*");
}

// The name is q, the grade letter (q for grade 0) and the last six digits of the stored number
// plus one: 999999 gives 1000000 and so 000000, 1234566 gives 234567.
TEST_F(QmzbatchTest, NewJobIdFormatsGradeAndSixDigits) {
  make_dir("spool/seq");
  cf_set_spooldir(path("spool"));
  struct Case {
    std::string_view stored;  // the number drawn last
    int grade;
    std::string_view name;
  };
  const Case cases[] = {
      {"41\n", 0, "qq000042"},     {"41\n", 'a', "qa000042"},      {"0\n", 'z', "qz000001"},
      {"999999\n", 0, "qq000000"}, {"1234566\n", 'g', "qg234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each draw depends on the stored number, so every case sets its own.
    write_file("spool/seq/seq.qm", c.stored);
    EXPECT_EQ(new_job_id(c.grade), c.name);
  }
}

TEST_F(QmzbatchTest, PackBatchPicksTemplateByVerbosity) {
  make_dir("batch");
  write_file("batch/f", "x");
  JobSettings settings;
  settings.arc_prog = "echo quiet > %s";
  settings.arc_prog_v = "echo loud > %s";
  struct Case {
    int verbose;
    std::string_view content;
  };
  // -1 is what a log file that could not be opened leaves behind.
  const Case cases[] = {{0, "quiet\n"}, {1, "loud\n"}, {-1, "loud\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose);
    // The template choice reads this global; pack_batch gets no verbosity argument.
    verbose = c.verbose;
    write_file("batch/f", "x");
    EXPECT_EQ(pack_batch(settings, path("batch"), path("data")), 0);
    EXPECT_EQ(read_file("data"), c.content);
    EXPECT_TRUE(exists("batch/f"));  // only the job removes batch files, once listed
  }
}

TEST_F(QmzbatchTest, PackBatchFailureRemovesDataAndKeepsBatch) {
  make_dir("batch");
  write_file("batch/f", "x");
  JobSettings settings;
  // The echo creates the data file before the exit, so there is a partial archive to remove, and 7
  // must come back unchanged.
  settings.arc_prog = "echo partial > %s; exit 7";
  EXPECT_EQ(pack_batch(settings, path("batch"), path("data")), 7);
  EXPECT_FALSE(exists("data"));
  EXPECT_EQ(read_file("batch/f"), "x");
}

}  // namespace
