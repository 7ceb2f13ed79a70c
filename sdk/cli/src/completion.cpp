// completion: shell completion scripts made from the parser's own subcommands and options, so
// that they name exactly what the command takes.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "output.hpp"

namespace norve::cli {
namespace {

// What a completion script needs to know of one option.
struct Word {
  std::vector<std::string> names;  // "-o", "--output"; empty for a positional
  std::string description;
  bool takesValue = false;
  int values = 0;                    // how many values it takes each time
  bool file = false;                 // its value is a path
  std::vector<std::string> choices;  // its value is one of these
  bool positional = false;
  bool required = false;
  std::string valueName;  // "SUBJECT", "FILE", ...
};

// A subcommand as the parser defines it; `words` keeps its options and its positionals in one
// list, told apart by `positional`.
struct Sub {
  std::string name;
  std::string description;
  std::vector<Word> words;
};

// Reads one parser option into a Word. CLI11 stores names without their dashes, so they are put
// back here: "-o,--output" gives {"-o", "--output"}.
Word describe(const CLI::Option& o) {
  Word w;
  for (const std::string& s : o.get_snames()) w.names.push_back("-" + s);
  for (const std::string& l : o.get_lnames()) w.names.push_back("--" + l);
  w.description = o.get_description();
  // Only the first line of a help text is kept, so that each entry in the zsh script stays on one
  // line.
  if (std::size_t nl = w.description.find('\n'); nl != std::string::npos) w.description.resize(nl);
  // A plain flag has an expected maximum of 0 and so takes no value.
  w.takesValue = o.get_expected_max() > 0;
  w.values = o.get_expected_max();
  std::string type = o.get_type_name();
  // The type text may carry a validator's description after a colon, so only its start is
  // compared. The name itself equals "FILE" only for a positional, since dashed names come back
  // with their dashes.
  w.file = type.rfind("FILE", 0) == 0 || o.get_name() == "FILE";
  // These choices repeat the list that `CompletionCommand::Setup` gives to `IsMember`; a shell
  // added there must be added here as well.
  if (type.rfind("SHELL", 0) == 0) w.choices = {"bash", "zsh"};
  w.positional = o.get_positional() && o.get_lnames().empty() && o.get_snames().empty();
  w.required = o.get_required();
  w.valueName = w.positional ? o.get_name() : type;
  return w;
}

std::vector<Word> wordsOf(const CLI::App& app) {
  std::vector<Word> words;
  for (const CLI::Option* o : app.get_options()) words.push_back(describe(*o));
  return words;
}

std::vector<Sub> subcommandsOf(const CLI::App& app) {
  std::vector<Sub> subs;
  // The filter that accepts everything matters: without one, CLI11 returns just the subcommands
  // parsed on this run, and the script would know only those.
  for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; })) {
    subs.push_back({s->get_name(), s->get_description(), wordsOf(*s)});
  }
  return subs;
}

// Items are separated by single spaces and not quoted, so an item must not hold a space itself. An
// empty list gives "".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// The script first looks for the subcommand among the words before the cursor, then takes that
// subcommand's lists from a `case`, and last picks the replies by the previous word and the
// current one.
std::string bashScript(const CLI::App& app) {
  std::vector<Sub> subs = subcommandsOf(app);
  std::vector<std::string> names, top;
  for (const Sub& s : subs) names.push_back(s.name);
  for (const Word& w : wordsOf(app)) top.insert(top.end(), w.names.begin(), w.names.end());

  std::string out =
      "# bash completion for norve (made by: norve completion bash)\n"
      "_norve() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in\n"
      "      " +
      [&] {
        // The names become one `case` pattern, as in "keygen|id"; the loop in the script stops at
        // the first word that matches.
        std::string alternatives;
        for (const std::string& n : names) alternatives += (alternatives.empty() ? "" : "|") + n;
        return alternatives;
      }() +
      ") sub=${COMP_WORDS[i]}; break ;;\n"
      "    esac\n"
      "  done\n"
      "  local options= files= values= positional=\n"
      "  case $sub in\n"
      "    '')\n"
      "      if [[ $cur == -* ]]; then\n"
      "        mapfile -t COMPREPLY < <(compgen -W '" +
      join(top) +
      "' -- \"$cur\")\n"
      "      else\n"
      "        mapfile -t COMPREPLY < <(compgen -W '" +
      join(names) +
      "' -- \"$cur\")\n"
      "      fi\n"
      "      return ;;\n";
  for (const Sub& s : subs) {
    std::vector<std::string> options, files, values;
    std::string positional;
    for (const Word& w : s.words) {
      if (w.positional) {
        // Only the first positional decides what is offered. "none" is not empty, so a later
        // positional cannot replace it, and in the script it falls through to the branch without
        // replies.
        if (positional.empty()) {
          positional = w.file ? "file" : !w.choices.empty() ? "choice:" + join(w.choices) : "none";
        }
        continue;
      }
      // `options` is what is offered after a dash; `files` and `values` are compared with the
      // previous word. For keygen, -o and --output land in `options` and `files`, --force in
      // `options` alone.
      options.insert(options.end(), w.names.begin(), w.names.end());
      if (w.takesValue) {
        auto& into = w.file ? files : values;
        into.insert(into.end(), w.names.begin(), w.names.end());
      }
    }
    out += "    " + s.name + ") options='" + join(options) + "' files='" + join(files) +
           "' values='" + join(values) + "' positional='" + positional + "' ;;\n";
  }
  // The order of these steps matters. The "=" forms are resolved first, so that `prev` is the
  // option's name in each of them; in the unsplit form `cur` is assigned last because `prev` and
  // `lead` are cut from its old value. The spaces around $files and $prev make whole words match,
  // so -o is not found inside --output. An option in `values` returns no replies, which keeps
  // option names and files from being offered as its value.
  out +=
      "  esac\n"
      "  # --key=FILE: bash splits at \"=\" when COMP_WORDBREAKS holds it (the default), giving\n"
      "  # the words --key, = and FILE; else the word is --key=FILE, and each reply keeps its\n"
      "  # --key= prefix.\n"
      "  local lead=\n"
      "  if [[ $cur == = ]]; then\n"
      "    cur=\n"
      "  elif [[ $prev == = && COMP_CWORD -ge 2 ]]; then\n"
      "    prev=${COMP_WORDS[COMP_CWORD-2]}\n"
      "  elif [[ $cur == --*=* ]]; then\n"
      "    prev=${cur%%=*} lead=${cur%%=*}= cur=${cur#*=}\n"
      "  fi\n"
      "  case \" $files \" in *\" $prev \"*)\n"
      "    compopt -o filenames 2>/dev/null\n"
      "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "    [[ -n $lead ]] && COMPREPLY=(\"${COMPREPLY[@]/#/$lead}\")\n"
      "    return ;;\n"
      "  esac\n"
      "  case \" $values \" in *\" $prev \"*) COMPREPLY=(); return ;; esac\n"
      "  [[ -n $lead ]] && { COMPREPLY=(); return; }\n"
      "  if [[ $cur == -* ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
      "  elif [[ $positional == file ]]; then\n"
      "    compopt -o filenames 2>/dev/null\n"
      "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "  elif [[ $positional == choice:* ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"${positional#choice:}\" -- \"$cur\")\n"
      "  else\n"
      "    COMPREPLY=()\n"
      "  fi\n"
      "}\n"
      "complete -F _norve norve\n";
  return out;
}

// A description inside zsh's single quotes and an _arguments "[...]" (or a _describe entry).
std::string zshText(std::string text, bool describeEntry) {
  std::string out;
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes: this closes the string, adds a quoted
    // quote and opens it again.
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[') {
      // A "]" would end the "[...]" text early, so both brackets become parentheses.
      out += '(';
    } else if (c == ']') {
      out += ')';
    } else if (c == ':' && describeEntry) {
      // _describe splits an entry into name and description at an unescaped colon.
      out += "\\:";
    } else {
      out += c;
    }
  }
  return out;
}

// A value's name as one lower-case word: "FLOAT:SECONDS" is "seconds", "INT:INT in [1 - 256]"
// is "int", "FILE" is "file".
std::string valueWord(const std::string& type) {
  // Without a colon, `rfind` gives npos and npos + 1 wraps to 0, so the whole text is taken.
  std::string last = type.substr(type.rfind(':') + 1);
  bool word = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
  });
  // "INT in [1 - 256]" has characters that are not letters, so the name falls back to the text
  // before the first colon or space: "INT".
  std::string out = word ? last : type.substr(0, type.find_first_of(": "));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One _arguments entry; `exclusive` is the list of what the option rules out ("" for its names).
std::string zshArgument(const Word& w, std::string exclusive = "") {
  std::string action = w.file ? "_files" : !w.choices.empty() ? "(" + join(w.choices) + ")" : "";
  std::string value = valueWord(w.valueName);
  // A positional has no names or description here; one colon marks it as required, two as
  // optional. The required SHELL becomes ':shell:(bash zsh)'.
  if (w.positional) {
    return "'" + std::string(w.required ? ":" : "::") + value + ":" + action + "'";
  }
  // The braces stay outside the quotes so that zsh expands them into one entry per name: '(-o
  // --output)'{-o,--output}'[...]:file:_files'.
  std::string names = w.names.size() == 1 ? w.names[0] : "{" + [&] {
    std::string list;
    for (const std::string& n : w.names) list += (list.empty() ? "" : ",") + n;
    return list;
  }() + "}";
  // By default an option with several names rules out all of them, so that --output is not offered
  // once -o is given.
  if (exclusive.empty() && w.names.size() > 1) exclusive = "(" + join(w.names) + ")";
  if (!exclusive.empty()) exclusive = "'" + exclusive + "'";
  // One ":name:action" per value the option takes ("--object TYPE JSON" takes two).
  std::string values;
  if (w.takesValue) {
    if (w.values == 1) {
      values = ":" + value + ":" + action;
    } else {
      // The type text is split at white space, one entry per part: "TYPE JSON" gives
      // ":type::json:". Each part shares the same action.
      std::istringstream parts(w.valueName);
      for (std::string part; parts >> part;) {
        values += ":" + valueWord(part) + ":" + action;
      }
    }
  }
  return exclusive + names + "'[" + zshText(w.description, false) + "]" + values + "'";
}

std::string zshScript(const CLI::App& app) {
  std::vector<Sub> subs = subcommandsOf(app);
  std::string out =
      "#compdef norve\n"
      "# zsh completion for norve (made by: norve completion zsh)\n"
      "_norve() {\n"
      "  local curcontext=$curcontext state line\n"
      "  local -a subcommands\n"
      "  subcommands=(\n";
  for (const Sub& s : subs) {
    out += "    '" + s.name + ":" + zshText(s.description, true) + "'\n";
  }
  out += "  )\n  _arguments -C \\\n";
  // In "(- *)" the dash stands for all options and the star for the remaining arguments, so after
  // one of the root's own options these are no longer offered.
  for (const Word& w : wordsOf(app)) out += "    " + zshArgument(w, "(- *)") + " \\\n";
  // The double colon in '*::' narrows $words to the arguments themselves, which is why $words[1]
  // is the subcommand in the inner `case`.
  out +=
      "    '1: :->command' \\\n"
      "    '*:: :->argument'\n"
      "  case $state in\n"
      "    command) _describe -t commands 'norve subcommand' subcommands ;;\n"
      "    argument)\n"
      "      case $words[1] in\n";
  for (const Sub& s : subs) {
    out += "        " + s.name + ")\n          _arguments";
    // The line continuation is written before each entry, not after it, so the last one has no
    // stray backslash before ";;".
    for (const Word& w : s.words) out += " \\\n            " + zshArgument(w);
    out += " ;;\n";
  }
  out +=
      "      esac ;;\n"
      "  esac\n"
      "}\n"
      "# From fpath, this file is the body of _norve, run at each completion; sourced (source\n"
      "# <(norve completion zsh), after compinit), it only registers the function.\n"
      "if [ \"$funcstack[1]\" = \"_norve\" ]; then\n"
      "  _norve \"$@\"\n"
      "else\n"
      "  compdef _norve norve\n"
      "fi\n";
  return out;
}

}  // namespace

// Anything but "zsh" gets the bash script; the parser has already limited `shell_` to the two
// names.
std::string CompletionScript(const CLI::App& app, std::string_view shell) {
  return shell == "zsh" ? zshScript(app) : bashScript(app);
}

CLI::App* CompletionCommand::Setup(CLI::App& app) {
  // Only a pointer is kept, so the app must outlive this command. The script is built from it in
  // `Run`, so subcommands added after this one are included too.
  root_ = &app;
  CLI::App* sub = app.add_subcommand(
      "completion",
      "Print a completion script for bash or zsh (e.g. source <(norve completion bash))");
  // The type name "SHELL" is what `describe` looks for to offer the two shells as choices.
  sub->add_option("SHELL", shell_, "bash or zsh")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh"}))
      ->type_name("SHELL");
  sub->footer(
      "bash: source <(norve completion bash), or save it as norve in\n"
      "/usr/share/bash-completion/completions. zsh: source <(norve completion zsh) after\n"
      "compinit, or save it as _norve in a folder of $fpath.\n\n" +
      EnvironmentHelp(0));
  return sub;
}

int CompletionCommand::Run() {
  Stdout().Write(CompletionScript(*root_, shell_));
  return 0;
}

}  // namespace norve::cli
