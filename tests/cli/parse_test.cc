// The argument parse on its own: which command each command line gives,
// and which command lines the parse answers by itself.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/cli.h"

namespace korvel {
namespace {

// argv[0] is "korvel", as a real command line would have it; the pointers point into args, which
// lives until parse_command_line returns, and the result is either a command to run or an
// ExitRequest the parser answers by itself.
std::variant<CliCommand, ExitRequest> parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"korvel"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Each argument is wrapped in brackets so that empty arguments and embedded spaces show in the
// trace: {"page", "f", ""} becomes korvel [page] [f] [].
std::string describe(const std::vector<std::string>& args) {
  std::string s = "korvel";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

// One command line together with the exact command it must parse to.
struct CommandCase {
  std::vector<std::string> args;
  CliCommand expected;
};

TEST(ParseCommandLine, BuildsTheCommand) {
  const std::vector<CommandCase> cases = {
      {{"inspect", "doc.dclg"}, InspectCommand{"doc.dclg"}},
      {{"validate", "a.dclx"}, ValidateCommand{"a.dclx"}},
      {{"page", "doc.dclg"}, PageCommand{"doc.dclg", 1}},
      {{"page", "doc.dclg", "+2"}, PageCommand{"doc.dclg", 2}},
      {{"page", "doc.dclg", "007"}, PageCommand{"doc.dclg", 7}},
      {{"page", "doc.dclg", "0"}, PageCommand{"doc.dclg", 0}},
      {{"page", "doc.dclg", "18446744073709551615"}, PageCommand{"doc.dclg", UINT64_MAX}},
      {{"render", "doc.dclg"}, RenderCommand{"doc.dclg", 1}},
      {{"render", "doc.dclg", "3"}, RenderCommand{"doc.dclg", 3}},
      {{"table", "doc.dclg", "/doclang/table[1]"}, TableCommand{"doc.dclg", "/doclang/table[1]"}},
      {{"edit", "doc.dclg", "-e", "A", "-e", "B"}, EditCommand{"doc.dclg", {"A", "B"}, std::nullopt, false}},
      {{"edit", "-e", "B", "doc.dclg", "--edit", "A"}, EditCommand{"doc.dclg", {"B", "A"}, std::nullopt, false}},
      {{"edit", "doc.dclg", "--edit=text /doclang/text[1] hi", "-eremove /doclang/text[2]", "-o", "out.dclg", "--undo"},
       EditCommand{"doc.dclg", {"text /doclang/text[1] hi", "remove /doclang/text[2]"}, "out.dclg", true}},
      {{"edit", "doc.dclg", "-e", "", "--out=x"}, EditCommand{"doc.dclg", {""}, "x", false}},
      // A short option's "=" is not part of its value.
      {{"edit", "doc.dclg", "-e=remove /doclang/text[2]", "-e=", "-o=out.dclg"},
       EditCommand{"doc.dclg", {"remove /doclang/text[2]", ""}, "out.dclg", false}},
      {{"edit", "doc.dclg", "-e", "x", "-o=-x"}, EditCommand{"doc.dclg", {"x"}, "-x", false}},
      {{"edit", "-e", "x", "--", "-o=x"}, EditCommand{"-o=x", {"x"}, std::nullopt, false}},
      // A value that names a subcommand is still a value.
      {{"edit", "inspect", "-e", "page"}, EditCommand{"inspect", {"page"}, std::nullopt, false}},
      {{"corpus", "dir"}, CorpusCommand{"dir", false}},
      {{"corpus", "--toolkit", "dir"}, CorpusCommand{"dir", true}},
      // Paths keep their bytes, whatever they are.
      {{"inspect", "\xff\xfe.dclg"}, InspectCommand{"\xff\xfe.dclg"}},
      {{"edit", "\xc3(", "-e", "x", "-o", "\x80"}, EditCommand{"\xc3(", {"x"}, "\x80", false}},
      {{"inspect", "-"}, InspectCommand{"-"}},
      {{"validate", "--", "-odd.dclg"}, ValidateCommand{"-odd.dclg"}},
      {{"table", "f", "/doclang/t\xC3\xA9"}, TableCommand{"f", "/doclang/t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    auto got = parse(c.args);
    // ASSERT stops the case before std::get<CliCommand>, which would throw bad_variant_access on
    // an ExitRequest; the message shows the text the parser gave instead.
    ASSERT_TRUE(std::holds_alternative<CliCommand>(got)) << std::get<ExitRequest>(got).text;
    // EXPECT_TRUE with == needs only the command's operator==, not a printer for the variant.
    EXPECT_TRUE(std::get<CliCommand>(got) == c.expected);
  }
}

enum class Stream { Out, Err };

// contains is a substring of the request's text, not the whole text; stream says whether that text
// goes to standard error.
struct ExitCase {
  std::vector<std::string> args;
  int status;
  Stream stream;
  std::string contains;
};

// Help and version exit with 0 on standard output; every usage error exits with 2 on standard
// error, and an empty command line also prints the top usage with status 2.
TEST(ParseCommandLine, AnswersHelpVersionAndUsageErrors) {
  const std::vector<ExitCase> cases = {
      {{}, 2, Stream::Err, "Usage: korvel [OPTIONS] SUBCOMMAND"},
      {{"--help"}, 0, Stream::Out, "Usage: korvel [OPTIONS] SUBCOMMAND"},
      {{"-h"}, 0, Stream::Out, "Usage: korvel [OPTIONS] SUBCOMMAND"},
      {{"help"}, 0, Stream::Out, "Usage: korvel [OPTIONS] SUBCOMMAND"},
      {{"help", "page"}, 0, Stream::Out, "Usage: korvel page [OPTIONS] FILE [NUMBER]"},
      {{"page", "--help"}, 0, Stream::Out, "Usage: korvel page [OPTIONS] FILE [NUMBER]"},
      {{"edit", "-h"}, 0, Stream::Out, "Usage: korvel edit"},
      {{"--version"}, 0, Stream::Out, "korvel 0.1.6\n"},
      {{"-V"}, 0, Stream::Out, "korvel 0.1.6\n"},
      // Usage errors.
      {{"frob"}, 2, Stream::Err, "not expected: frob\nUsage: korvel [OPTIONS] SUBCOMMAND\n"},
      {{"--frob"}, 2, Stream::Err, "not expected: --frob"},
      {{"--frob", "inspect", "f"}, 2, Stream::Err, "--frob"},
      {{"page"}, 2, Stream::Err, "FILE is required"},
      {{"page", "f", "x"}, 2, Stream::Err, "invalid digit found in string"},
      {{"page", "f", "-1"}, 2, Stream::Err, "invalid digit found in string"},
      {{"page", "f", "+"}, 2, Stream::Err, "invalid digit found in string"},
      {{"page", "f", " 1"}, 2, Stream::Err, "invalid digit found in string"},
      {{"page", "f", ""}, 2, Stream::Err, "cannot parse integer from empty string"},
      {{"render", "f", "18446744073709551616"}, 2, Stream::Err, "number too large to fit in target type"},
      {{"page", "f", "1", "2"}, 2, Stream::Err, "not expected: 2"},
      {{"page", "f", "-V"}, 2, Stream::Err, "-V"},
      {{"table", "f"}, 2, Stream::Err, "PATH is required"},
      {{"table", "f", "/doclang/\xff"}, 2, Stream::Err, "invalid UTF-8"},
      {{"edit", "f"}, 2, Stream::Err, "--edit is required"},
      {{"edit", "f", "-e"}, 2, Stream::Err, "--edit"},
      {{"edit", "f", "-e", "A", "B"}, 2, Stream::Err, "not expected: B"},
      {{"edit", "f", "-e", "A", "-e", "\xc3"}, 2, Stream::Err, "invalid UTF-8"},
      {{"edit", "f", "-e", "A", "-o"}, 2, Stream::Err, "--out"},
      {{"inspect"}, 2, Stream::Err, "Usage: korvel inspect [OPTIONS] FILE"},
      {{"inspect", "a", "b"}, 2, Stream::Err, "not expected: b"},
      {{"corpus"}, 2, Stream::Err, "DIR is required"},
      {{"help", "nope"}, 2, Stream::Err, "nope"},
      // Bytes that are not UTF-8 never reach the terminal raw.
      {{"inspect", "a", "\xff"}, 2, Stream::Err, "not expected: \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    auto got = parse(c.args);
    // ASSERT for the same reason as above: std::get<ExitRequest> would throw on a command.
    ASSERT_TRUE(std::holds_alternative<ExitRequest>(got));
    const ExitRequest& request = std::get<ExitRequest>(got);
    EXPECT_EQ(request.status, c.status);
    // to_stderr must match the stream, so help reaching standard error, or an error reaching
    // standard output, fails.
    EXPECT_EQ(request.to_stderr, c.stream == Stream::Err);
    EXPECT_NE(request.text.find(c.contains), std::string::npos) << request.text;
  }
}

// The top help is the same text for --help, -h, help and an empty command line, though the empty
// line exits with 2.
TEST(ParseCommandLine, HelpIsTheSameWhicheverWayItIsAsked) {
  const std::string top = std::get<ExitRequest>(parse({"--help"})).text;
  EXPECT_EQ(std::get<ExitRequest>(parse({"-h"})).text, top);
  EXPECT_EQ(std::get<ExitRequest>(parse({"help"})).text, top);
  EXPECT_EQ(std::get<ExitRequest>(parse({})).text, top);
  // Each subcommand's help is reached three ways, all giving the same text, and that text differs
  // from the top help.
  for (std::string sub : {"inspect", "validate", "page", "render", "table", "edit", "corpus"}) {
    SCOPED_TRACE(sub);
    const std::string text = std::get<ExitRequest>(parse({sub, "--help"})).text;
    EXPECT_EQ(std::get<ExitRequest>(parse({"help", sub})).text, text);
    EXPECT_EQ(std::get<ExitRequest>(parse({sub, "-h"})).text, text);
    EXPECT_NE(text, top);
  }
}

// Every about and argument help text appears whole in the help of its
// subcommand; the top-level help lists the subcommands in order.
TEST(ParseCommandLine, HelpTexts) {
  // These two texts are shared by several subcommands' argument help.
  const std::string file = "A `.dclg` document or `.dclx` archive";
  const std::string number = "The page number, from one";
  const std::vector<std::pair<std::string, std::vector<std::string>>> texts = {
      {"inspect", {"Report what a DocLang document or archive contains", file}},
      {"validate", {"Check a document or archive against the specification", file}},
      {"page", {"Show one page as the window will draw it: its boxes and its tree", file, number, "=1"}},
      {"render", {"Print one page as the blocks the document pane draws", file, number, "=1"}},
      {"table", {"Print a table's grid: each cell with its kind, span and text", file,
                 "The table's path, e.g. /doclang/table[1]"}},
      {"edit",
       {"Apply edits through the session and write the result. Each edit is\n"
        "one of:\n"
        "  text PATH VALUE            attr PATH NAME VALUE|-\n"
        "  label PATH VALUE|-         layer PATH VALUE|-\n"
        "  bounds PATH X0 Y0 X1 Y1|-  rename PATH KIND\n"
        "  cell PATH ROW COL VALUE    cellkind PATH ROW COL KIND\n"
        "  item PATH N VALUE          move PATH PARENT INDEX\n"
        "  insert PARENT INDEX KIND   remove PATH\n"
        "where PATH is as `validate` prints it, e.g. /doclang/text[2].\n"
        "`item` takes a list's path and an item's position from zero, because\n"
        "an <ldiv> is a separator and no path addresses an item's text.\n",
        file, "-e,--edit EDITS", "An edit to apply, in order; repeatable", "-o,--out OUT",
        "Where to write; the markup goes to stdout without it", "--undo",
        "After applying, undo every edit and confirm the document is byte-identical to what was opened"}},
      {"corpus",
       {"Round-trip and validate every document under a directory. Point it at a checkout of doclang/doclang: "
        "files under a `valid` directory must produce no findings and files under `invalid` must produce at "
        "least one\n",
        "A directory to walk for `.dclg`, `.xml` and `.dclx` files", "--toolkit",
        "Also run the reference toolkit's `doclang validate` on each file and report any file where the two "
        "disagree on either layer"}},
  };
  const std::string top = std::get<ExitRequest>(parse({"--help"})).text;
  // rfind from position 0 matches only at the start, so the top help must begin with this line.
  EXPECT_EQ(top.rfind("Tools for DocLang documents and archives\n", 0), 0u) << top;
  EXPECT_NE(top.find("-V,--version"), std::string::npos);
  // Each subcommand must be listed after the one before it, so the top help's order follows the
  // order of texts.
  size_t last = 0;
  for (const auto& [sub, wanted] : texts) {
    SCOPED_TRACE(sub);
    // The leading "\n  " and the trailing space match a subcommand's own list entry, not its name
    // inside another line.
    size_t at = top.find("\n  " + sub + " ");
    EXPECT_GT(at, last) << "listed out of order";
    last = at;
    const std::string help = std::get<ExitRequest>(parse({sub, "--help"})).text;
    // Each subcommand's help begins with its about text, which is wanted.front().
    EXPECT_EQ(help.rfind(wanted.front(), 0), 0u) << help;
    for (const auto& text : wanted) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    // --version belongs to the top level only, so no subcommand's help mentions it.
    EXPECT_EQ(help.find("--version"), std::string::npos);
  }
  // help is listed after every other subcommand.
  EXPECT_GT(top.find("\n  help "), last);
}

}  // namespace
}  // namespace korvel
