/*
 * Builds the korvel command line on the CLI11 library and turns the process arguments into one
 * subcommand or an early exit. Cli::command defines every subcommand with its positionals, options
 * and checks. parse_command_line first rewrites "-e=" and "-o=" arguments, then parses them and
 * turns the one selected subcommand into a CliCommand. Help, version, the `help` subcommand and
 * usage errors become an ExitRequest instead, with status 0 or 2. run hands a CliCommand to its
 * driver, and command_file picks the path that messages about the whole run name.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

#include "cli/drivers.h"
#include "korvel/text/text.h"

namespace korvel {
namespace {

constexpr const char* file_help = "A `.dclg` document or `.dclx` archive";
constexpr const char* number_help = "The page number, from one";

constexpr const char* edit_about =
    "Apply edits through the session and write the result. Each edit is\n"
    "one of:\n"
    "  text PATH VALUE            attr PATH NAME VALUE|-\n"
    "  label PATH VALUE|-         layer PATH VALUE|-\n"
    "  bounds PATH X0 Y0 X1 Y1|-  rename PATH KIND\n"
    "  cell PATH ROW COL VALUE    cellkind PATH ROW COL KIND\n"
    "  item PATH N VALUE          move PATH PARENT INDEX\n"
    "  insert PARENT INDEX KIND   remove PATH\n"
    "where PATH is as `validate` prints it, e.g. /doclang/text[2].\n"
    "`item` takes a list's path and an item's position from zero, because\n"
    "an <ldiv> is a separator and no path addresses an item's text.";

constexpr const char* corpus_about =
    "Round-trip and validate every document under a directory. Point it at a checkout of "
    "doclang/doclang: files under a `valid` directory must produce no findings and files under "
    "`invalid` must produce at least one";

// The library converts nothing: paths keep their bytes, numbers are read by
// read_u64 after the parse, and these checks only refuse.
const CLI::Validator text_value(
    [](std::string& value) -> std::string {
      // A CLI11 validator accepts on an empty string; any other text rejects the argument and
      // becomes the parse error's message.
      return is_utf8(value) ? std::string() : "invalid UTF-8 was detected in one or more arguments";
    },
    "", "UTF-8");

const CLI::Validator page_number(
    [](std::string& value) -> std::string {
      // The value is not rewritten: read_u64's error text alone decides rejection, and
      // number_value reads the same text again after the parse.
      auto number = read_u64(value);
      return number ? std::string() : std::string(uint_error_text(number.error()));
    },
    "", "page number");

CLI::Option* add_positional(CLI::App* sub, const char* name, const char* help) {
  // No type name: the value name alone is what the help and usage show.
  const std::string description = help;
  return sub->add_option(name, description)->type_name("");
}

CLI::Option* add_file(CLI::App* sub, const char* name = "FILE") {
  return add_positional(sub, name, file_help)->required();
}

CLI::Option* add_number(CLI::App* sub) {
  // The default shows only in the help; when NUMBER is omitted its results stay empty, and
  // number_value supplies 1 itself.
  return add_positional(sub, "NUMBER", number_help)->check(page_number)->default_str("1");
}

// A flag takes no value: --undo=false must not switch undo on, so a value
// other than the flag's own is a usage error.
CLI::Option* add_flag(CLI::App* sub, const char* name, const char* help) {
  const std::string description = help;
  // With the Throw policy a repeated flag is a usage error, so count() in flag_value is at most
  // one.
  return sub->add_flag(name, description)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

// The value of a positional or single-valued option, or nothing.
std::optional<std::string> value_of(const CLI::App& sub, std::string_view name) {
  const CLI::Option* opt = sub.get_option(std::string(name));
  // Every name passed here is one that Cli::command defined on this subcommand, so the lookup
  // finds an option.
  if (opt->results().empty()) return std::nullopt;
  return opt->results().front();
}

std::string required_value(const CLI::App& sub, std::string_view name) {
  // For a required option the parse has already insisted on a value, so the empty fallback is
  // reached only for options that may be absent.
  return value_of(sub, name).value_or(std::string());
}

// Validation has already accepted the text, so only the default is left.
uint64_t number_value(const CLI::App& sub) {
  auto text = value_of(sub, "NUMBER");
  if (!text) return 1;
  return read_u64(*text).value_or(1);
}

bool flag_value(const CLI::App& sub, std::string_view name) {
  return sub.get_option(std::string(name))->count() > 0;
}

CliCommand command_from(const CLI::App& sub) {
  const std::string& name = sub.get_name();
  // The names match those given in Cli::command; `help` never gets here, because
  // parse_command_line answers it first, so whatever is left is `corpus`.
  if (name == "inspect") return InspectCommand{required_value(sub, "FILE")};
  if (name == "validate") return ValidateCommand{required_value(sub, "FILE")};
  if (name == "page") return PageCommand{required_value(sub, "FILE"), number_value(sub)};
  if (name == "render") return RenderCommand{required_value(sub, "FILE"), number_value(sub)};
  if (name == "table") return TableCommand{required_value(sub, "FILE"), required_value(sub, "PATH")};
  if (name == "edit") {
    return EditCommand{required_value(sub, "FILE"), sub.get_option("--edit")->results(),
                       value_of(sub, "--out"), flag_value(sub, "--undo")};
  }
  return CorpusCommand{required_value(sub, "DIR"), flag_value(sub, "--toolkit")};
}

// The library joins the arguments it did not expect last first; handing it
// the list reversed names them in the order they were typed.
CLI::ExtrasError not_expected(std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  return CLI::ExtrasError(std::move(args));
}

// The library's error text, then the usage line of the subcommand it arose
// in, then where to look next. Argument bytes that are not UTF-8 show as
// U+FFFD rather than reaching the terminal raw.
std::string usage_error(const CLI::App& app, const CLI::Error& e) {
  const CLI::App* where = &app;
  std::string name = app.get_name();
  // Follows the chain of selected subcommands down to the deepest one, so that the usage shown is
  // where the error arose: for "korvel page x y" it is the usage of "korvel page", not that of the
  // whole program.
  while (true) {
    auto selected = where->get_subcommands();
    if (selected.empty()) break;
    where = selected.front();
    name += " " + where->get_name();
  }
  std::string text = std::string(e.what()) + "\n";
  text += CLI::Formatter().make_usage(where, name);
  text += "Run with --help for more information.\n";
  // The error text can quote the raw arguments, so the whole message is passed through lossy, not
  // just the usage line.
  return lossy(text);
}

}  // namespace

std::unique_ptr<CLI::App> Cli::command() {
  // Exactly one subcommand must be given; a missing one surfaces as a RequiredError, which
  // parse_command_line reworks.
  auto app = std::make_unique<CLI::App>("Tools for DocLang documents and archives", "korvel");
  app->set_version_flag("-V,--version", "korvel " KORVEL_VERSION);
  app->require_subcommand(1);

  add_file(app->add_subcommand("inspect", "Report what a DocLang document or archive contains"));

  add_file(app->add_subcommand("validate", "Check a document or archive against the specification"));

  CLI::App* page = app->add_subcommand("page", "Show one page as the window will draw it: its boxes and its tree");
  add_file(page);
  add_number(page);

  CLI::App* render = app->add_subcommand("render", "Print one page as the blocks the document pane draws");
  add_file(render);
  add_number(render);

  CLI::App* table = app->add_subcommand("table", "Print a table's grid: each cell with its kind, span and text");
  add_file(table);
  // A table path is matched as text against the tree, so it must be UTF-8, unlike FILE, which
  // keeps its bytes.
  add_positional(table, "PATH", "The table's path, e.g. /doclang/table[1]")->required()->check(text_value);

  CLI::App* edit = app->add_subcommand("edit", edit_about);
  add_file(edit);
  const std::string edit_help = "An edit to apply, in order; repeatable";
  const std::string out_help = "Where to write; the markup goes to stdout without it";
  // Each -e takes exactly one argument, so an edit with several words must reach the program as
  // one quoted argument; TakeAll keeps every -e, in the order typed, for EditCommand.edits.
  edit->add_option("-e,--edit", edit_help)
      ->type_name("EDITS")
      ->required()
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(text_value);
  // No UTF-8 check here: OUT is a path and keeps whatever bytes it was given.
  edit->add_option("-o,--out", out_help)->type_name("OUT");
  add_flag(edit, "--undo",
           "After applying, undo every edit and confirm the document is byte-identical to what was opened");

  CLI::App* corpus = app->add_subcommand("corpus", corpus_about);
  add_file(corpus, "DIR")->description("A directory to walk for `.dclg`, `.xml` and `.dclx` files");
  add_flag(corpus, "--toolkit",
           "Also run the reference toolkit's `doclang validate` on each file and report any file where "
           "the two disagree on either layer");

  // Defined so that the parse accepts it; parse_command_line itself prints the help it asks for.
  CLI::App* help = app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  add_positional(help, "SUBCOMMAND", "The subcommand whose help to print");

  return app;
}

// "-o=out.dclg" names out.dclg, as "--out=out.dclg" does; the library
// would keep the "=" in the value. The attached form "-oout.dclg" means
// the same to it, and an empty value becomes an argument of its own.
std::vector<std::string> attached_short_values(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // One spare slot covers a single empty "-e=" or "-o=" being split in two; more of them only make
  // the vector grow.
  args.reserve(static_cast<size_t>(argc) + 1);
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // argv[0] is never rewritten, and nothing after "--" is. For example, "-o=out.dclg" becomes
    // "-oout.dclg", while "-e=" becomes "-e" followed by an empty argument.
    if (i > 0 && !options_end && arg.size() >= 3 && (arg.starts_with("-e=") || arg.starts_with("-o="))) {
      std::string_view value = arg.substr(3);
      if (value.empty()) {
        args.emplace_back(arg.substr(0, 2));
        args.emplace_back();
      } else {
        args.push_back(std::string(arg.substr(0, 2)) + std::string(value));
      }
      continue;
    }
    // The "--" itself is still passed on, so the library also stops reading options there.
    if (i > 0 && arg == "--") options_end = true;
    args.emplace_back(arg);
  }
  return args;
}

std::variant<CliCommand, ExitRequest> parse_command_line(int argc, const char* const* argv) {
  std::unique_ptr<CLI::App> app = Cli::command();
  // Bare "korvel" prints the full help as a usage error: to standard error, with status 2.
  if (argc <= 1) return ExitRequest{2, app->help(), true};

  const std::vector<std::string> args = attached_short_values(argc, argv);
  std::vector<const char*> arg_pointers;
  arg_pointers.reserve(args.size());
  // The pointers borrow from args, which outlives the parse below.
  for (const std::string& a : args) arg_pointers.push_back(a.c_str());

  try {
    app->parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
  } catch (const CLI::CallForHelp&) {
    return ExitRequest{0, app->help(), false};
  } catch (const CLI::CallForVersion& e) {
    return ExitRequest{0, std::string(e.what()) + "\n", false};
  } catch (const CLI::RequiredError& e) {
    // The library checks for a missing subcommand before it checks for
    // unknown arguments; "korvel frob" is better told about "frob".
    std::vector<std::string> unknown = app->remaining();
    if (app->get_subcommands().empty() && !unknown.empty()) {
      return ExitRequest{2, usage_error(*app, not_expected(unknown)), true};
    }
    return ExitRequest{2, usage_error(*app, e), true};
  } catch (const CLI::ExtrasError&) {
    // remaining(true) also collects what the selected subcommands left unparsed, so every stray
    // argument is named.
    return ExitRequest{2, usage_error(*app, not_expected(app->remaining(true))), true};
  } catch (const CLI::Error& e) {
    return ExitRequest{2, usage_error(*app, e), true};
  }

  // A parse that did not throw has met require_subcommand(1), so exactly one subcommand is
  // selected.
  const CLI::App* sub = app->get_subcommands().front();
  if (sub->get_name() != "help") return command_from(*sub);

  auto topic = value_of(*sub, "SUBCOMMAND");
  // A bare `help` prints the whole program's help to standard output, with status 0.
  if (!topic) return ExitRequest{0, app->get_formatter()->make_help(app.get(), app->get_name(), CLI::AppFormatMode::Normal), false};
  const CLI::App* target = nullptr;
  // An empty filter lists every defined subcommand, not only the selected ones; names are unique,
  // so at most one matches.
  for (const CLI::App* candidate : app->get_subcommands({})) {
    if (candidate->get_name() == *topic) target = candidate;
  }
  if (target == nullptr) {
    // An unknown topic is reported like any stray argument, for example "korvel help frob" names
    // "frob", with status 2.
    return ExitRequest{2, usage_error(*app, not_expected({*topic})), true};
  }
  return ExitRequest{0, target->get_formatter()->make_help(target, app->get_name() + " " + target->get_name(),
                                                          CLI::AppFormatMode::Normal),
                     false};
}

Outcome run(CliCommand command) {
  return std::visit(
      [](auto&& c) -> Outcome {
        using T = std::decay_t<decltype(c)>;
        // The variant has seven alternatives and the first six are tested, so the final else is
        // reached only by CorpusCommand.
        if constexpr (std::is_same_v<T, InspectCommand>) return run_inspect(std::move(c));
        else if constexpr (std::is_same_v<T, ValidateCommand>) return run_validate(std::move(c));
        else if constexpr (std::is_same_v<T, PageCommand>) return run_page(std::move(c));
        else if constexpr (std::is_same_v<T, RenderCommand>) return run_render(std::move(c));
        else if constexpr (std::is_same_v<T, TableCommand>) return run_table(std::move(c));
        else if constexpr (std::is_same_v<T, EditCommand>) return run_edit(std::move(c));
        else return run_corpus(std::move(c));
      },
      std::move(command));
}

const std::string& command_file(const CliCommand& command) {
  return std::visit(
      [](const auto& c) -> const std::string& {
        // The reference points into `command`, so it stays valid only while the caller's
        // CliCommand lives.
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, CorpusCommand>) return c.dir;
        else return c.file;
      },
      command);
}

}  // namespace korvel
