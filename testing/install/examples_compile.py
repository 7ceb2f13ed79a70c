#!/usr/bin/python3
"""Compiles every example of the public headers and every C++ block of the README.

Usage: examples_compile.py CXX HEADER-DIR[:HEADER-DIR...] MARKDOWN[:MARKDOWN...] [-I DIR]...
       [-- FLAGS...]

What counts as an example, as the API reference shows them (docs/reference/opening_comment.awk):

- in a header's opening // comment, the code indented past the prose (two more spaces), other
  than list items and their continuation lines; the opening comment's blocks read as one piece,
  in order, so a later block may use what an earlier one declared;
- in a /// comment, such indented code, and \\code ... \\endcode blocks: each on its own;
- in the README (and any other Markdown file given), each ```cpp block, on its own.

An example that starts with #include and defines main or opens a namespace (in Markdown, any
that starts with #include) is a whole source file, compiled as it stands. Any other is a fragment: its #include lines go to the top of the
file, and the rest is compiled as the body of a function that returns int and has these in scope
(the names the examples take as given):

    client      norve::Client            url       std::string
    assertion   norve::Assertion         received  norve::Assertion
    batch       std::vector<norve::Assertion>     stop  std::stop_source
    options     norve::ClientOptions     token     std::string (a secret of the caller's)
    signer      the Result of norve::GenerateSigner() in an opening comment or the README,
                the std::shared_ptr<const norve::Signer> it holds in a /// comment
    fail(text), report(error or text), retryLater(), reject(), inspect(value, share)

An elided body, "{ ... }", or a line of its own that is "...", stands for code of the reader's
own. Errors name the header or README line the example came from.
"""

import os
import re
import subprocess
import sys
import tempfile

PRELUDE = r"""
#include <norve/norve.hpp>

#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace given {
int fail(const std::string&) { return 1; }
int report(const norve::Error&) { return 1; }
int report(const std::string&) { return 1; }
int retryLater() { return 2; }
void reject() {}
void inspect(const norve::ObjectValue&, double) {}
}  // namespace given
using namespace given;
"""

PARAMETERS = """norve::Client& client, std::string url, norve::Assertion& assertion,
    const norve::Assertion& received, std::vector<norve::Assertion>& batch,
    std::stop_source& stop, norve::ClientOptions& options, const std::string& token, {signer}"""
SIGNER_RESULT = "norve::Result<std::shared_ptr<const norve::Signer>>& signer"
SIGNER_POINTER = "std::shared_ptr<const norve::Signer> signer"


class Example:
    def __init__(self, path, kind):
        self.path = path
        self.kind = kind  # "opening", "member" or "readme"
        self.lines = []  # (line number, text)

    def text(self):
        return "\n".join(t for _, t in self.lines)

    def includes(self):
        """The #include lines it starts with (and blank lines among them)."""
        count = 0
        for i, (_, text) in enumerate(self.lines):
            if text.lstrip().startswith("#include"):
                count = i + 1
            elif text.strip():
                break
        return self.lines[:count]

    def whole_file(self):
        if self.kind == "readme":  # a program to copy: compiled as it stands
            return bool(self.includes())
        rest = "\n".join(t for _, t in self.lines[len(self.includes()):])
        return bool(self.includes()) and (
            rest.strip() == "" or re.search(r"\bmain\s*\(|^\s*namespace\b|NORVE_API_BEGIN",
                                            rest, re.M) is not None)


def elide(text):
    text = re.sub(r"\{\s*\.\.\.\s*\}", "{ /* ... */ }", text)
    return re.sub(r"^(\s*)\.\.\.(\s*(//.*)?)$", r"\1/* ... */\2", text)


def comment_examples(path):
    """The examples of one header: its opening comment's (one Example) and each /// one's."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    examples = []

    # The opening comment: the // lines before anything else.
    opening = Example(path, "opening")
    in_item = False
    pending_blank = []
    for number, line in enumerate(lines, 1):
        if not line.startswith("//") or line.startswith("///"):
            break
        body = line[2:]
        if body.strip() == "":
            in_item = False
            if opening.lines:
                pending_blank.append((number, ""))
            continue
        indent = len(body) - len(body.lstrip(" "))
        if re.match(r"^ {3,}- ", body):
            in_item = True
            continue
        if in_item and indent >= 3:
            continue  # a list item's continuation line
        in_item = False
        if indent >= 3:
            opening.lines.extend(pending_blank)
            pending_blank = []
            opening.lines.append((number, body[3:]))
        else:
            pending_blank = []
            if opening.lines and opening.lines[-1][1] != "":
                opening.lines.append((number, ""))  # prose between blocks
    if opening.lines:
        examples.append(opening)

    # /// comments: indented runs and \code blocks.
    current = None
    in_code = False
    in_item = False
    for number, line in enumerate(lines, 1):
        m = re.match(r"^\s*///(.*)$", line)
        if not m:
            if current:
                examples.append(current)
            current, in_code, in_item = None, False, False
            continue
        body = m.group(1)
        if "\\code" in body:
            in_code = True
            current = current or Example(path, "member")
            continue
        if "\\endcode" in body:
            in_code = False
            continue
        if in_code:
            current.lines.append((number, body[1:] if body.startswith(" ") else body))
            continue
        if body.strip() == "":
            in_item = False
            if current:
                current.lines.append((number, ""))
            continue
        indent = len(body) - len(body.lstrip(" "))
        if re.match(r"^ *- ", body):
            in_item = True
            continue
        if in_item and indent >= 2:
            continue
        in_item = False
        if indent >= 3:
            current = current or Example(path, "member")
            current.lines.append((number, body[3:]))
        elif current:
            examples.append(current)
            current = None
    if current:
        examples.append(current)
    return [e for e in examples if e.text().strip()]


def readme_examples(path):
    examples = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            stripped = line.strip()
            if current is None and stripped == "```cpp":
                current = Example(path, "readme")
                indent = len(line) - len(line.lstrip())
            elif current is not None and stripped == "```":
                examples.append(current)
                current = None
            elif current is not None:
                current.lines.append((number, line[indent:]))
    return examples


def lines_of(example, lines=None):
    """The example's lines, each marked with where it came from (#line)."""
    shown = os.path.relpath(example.path)
    out = []
    for number, text in example.lines if lines is None else lines:
        out.append(f'#line {number} "{shown}"')
        out.append(elide(text))
    return out


def fragments_source(fragments):
    """One source file holding every fragment, each the body of a function of its own."""
    out = [PRELUDE]
    for example in fragments:
        out.extend(lines_of(example, example.includes()))
    for i, example in enumerate(fragments):
        signer = SIGNER_POINTER if example.kind == "member" else SIGNER_RESULT
        out.append('#line 1 "(the names the examples take as given)"')
        out.append(f"[[maybe_unused]] static int example{i}(")
        out.append("    " + PARAMETERS.format(signer=signer) + ") {")
        out.append("  {")
        out.extend(lines_of(example, example.lines[len(example.includes()):]))
        out.append("  }")
        out.append("  return 0;")
        out.append("}")
    return "\n".join(out) + "\n"


def main(argv):
    if "--" in argv:
        at = argv.index("--")
        argv, extra = argv[:at], argv[at + 1:]
    else:
        extra = []
    if len(argv) < 4:
        sys.exit(__doc__)
    cxx, header_dirs, readme = argv[1:4]
    includes = argv[4:]

    examples = []
    for header_dir in header_dirs.split(":"):
        for name in sorted(os.listdir(header_dir)):
            if name.endswith(".hpp"):
                examples.extend(comment_examples(os.path.join(header_dir, name)))
    for markdown in readme.split(":"):
        examples.extend(readme_examples(markdown))
    headers = sum(1 for e in examples if e.kind != "readme")
    if headers == 0 or len(examples) == headers:
        print("examples: FAIL: found no examples in the headers or no C++ block in the README",
              file=sys.stderr)
        return 1
    for example in examples:
        where = f"{os.path.relpath(example.path)}:{example.lines[0][0]}"
        shape = "whole file" if example.whole_file() else "fragment"
        print(f"examples: {where}: {example.kind} example, {shape}, {len(example.lines)} lines")

    flags = ["-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wno-unused",
             "-Wno-unused-parameter", "-Werror"]
    fragments = [e for e in examples if not e.whole_file()]
    sources = [("the fragments", fragments_source(fragments))]
    for example in examples:
        if example.whole_file():
            where = f"{os.path.relpath(example.path)}:{example.lines[0][0]}"
            sources.append((where, "\n".join(lines_of(example)) + "\n"))
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for i, (what, text) in enumerate(sources):
            source = os.path.join(work, f"example{i}.cpp")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            run = subprocess.run([cxx, *flags, *includes, *extra, source],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                failed += 1
                print(f"examples: FAIL: {what} do not compile:", file=sys.stderr)
                print(run.stdout + run.stderr, file=sys.stderr)
    if failed:
        return 1
    print(f"examples: all {len(examples)} compile ({len(fragments)} fragments, "
          f"{len(sources) - 1} whole files)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
