# Doxygen's input filter for the public headers: each header opens with a plain // comment that
# says what it is for and shows its use, indented code included. This turns that opening comment
# into the file's documentation block, its indented code into code blocks, and leaves the rest of
# the header as it is. No line is added or removed, so Doxygen's warnings name the header's own
# line numbers.

function strip(line) {
  sub(/^\/\/ ?/, "", line)
  return line
}
# Code is indented past the prose (two more spaces), unless it is an item of a list or the
# continuation of one (indented lines after an item, before the next blank line).
function is_code(line) {
  return line ~ /^\/\/   / && line !~ /^\/\/   +- /
}
function mark_items(i, in_item) {
  in_item = 0
  for (i = 1; i <= n; i++) {
    if (is_blank(lines[i]) || lines[i] !~ /^\/\/   /) in_item = 0
    if (lines[i] ~ /^\/\/   +- /) in_item = 1
    item[i] = in_item
  }
}
function is_blank(line) {
  return line ~ /^\/\/[ \t]*$/
}

# The opening comment is read whole, then written out.
!done && /^\/\// {
  lines[++n] = $0
  next
}
!done {
  done = 1
  emit()
}
{ print }
END {
  if (!done) emit()
}

function emit(i, j, out, in_code, next_code) {
  if (n == 0) return
  for (i = 1; i <= n; i++) {
    out[i] = strip(lines[i])
  }
  mark_items()
  in_code = 0
  for (i = 1; i <= n; i++) {
    if (!in_code && is_code(lines[i]) && !item[i]) {
      # The code block opens on the blank line before the code, or at the end of the prose line.
      if (i > 1 && is_blank(lines[i - 1])) out[i - 1] = "\\code{.cpp}"
      else if (i > 1) out[i - 1] = out[i - 1] " \\code{.cpp}"
      else out[i] = "\\code{.cpp} " out[i]
      in_code = 1
    }
    if (in_code) {
      # Blank lines stay inside the block when more code follows them.
      next_code = 0
      for (j = i + 1; j <= n && is_blank(lines[j]); j++) {}
      if (j <= n && is_code(lines[j]) && !item[j]) next_code = 1
      if (!next_code) {
        out[i] = out[i] " \\endcode"
        in_code = 0
      }
    }
  }
  out[1] = "/** " out[1]
  out[n] = out[n] " \\file */"
  for (i = 1; i <= n; i++) print out[i]
  n = 0
}
