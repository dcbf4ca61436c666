#pragma once
// Names and texts read from a dump (process names, command lines, file and
// directory names, module, driver and symbol names, host names, log lines)
// made safe to show: the one escaping rule of every text report, so that
// bytes from the dump are shown and never obeyed by a terminal. A name is attacker-chosen bytes: it
// may hold control characters that rewrite a terminal line, bidirectional
// overrides that show "exe.txt" for "txt.exe", invisible characters, bytes
// that are no UTF-8 at all, or a "/" that would pass for a path separator.
//
// Readable text is kept as it is, UTF-8 letters included ("café" stays
// "café"); everything else is written as an escape that names the bytes:
//
//   a backslash                          \\        ("a\b" -> "a\\b")
//   bytes 0x00-0x1f and 0x7f            \xNN      ("a\nb" -> "a\x0ab")
//   bytes that are not well-formed UTF-8 \xNN      (0xff -> "\xff")
//   C1 controls, bidirectional and       \uXXXX    (U+202E -> "\u202e")
//   invisible formatting characters,     \UXXXXXXXX above U+FFFF
//   line and paragraph separators,
//   non-characters
//
// The result is always well-formed UTF-8 on one line, and it reads back
// one way only: every backslash in it starts an escape, so a name that
// holds the text "\x0a" (shown "\\x0a") never passes for one that holds a
// line feed (shown "\x0a").

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

// True for the code points above U+007F that shown_name writes as an
// escape: C1 controls, bidirectional and invisible formatting characters,
// line and paragraph separators, non-characters.
bool is_hidden_code_point(std::uint32_t cp);

// `raw` made safe to show as described above.
std::string shown_name(std::string_view raw);

// shown_name for one component of a path, which must stay one entry:
// additionally "/" becomes \x2f, and the names "." and ".." (which no file
// can have) become \x2e and \x2e\x2e.
std::string shown_path_component(std::string_view raw);

// A text of several lines (a log, a configuration file) made safe to show:
// split at LF, a CR that ends a line dropped, each line shown with
// shown_name but for its TABs, which are kept, and ended by LF again (the
// last one only when the text's is).
std::string shown_lines(std::string_view text);

// The escapes of shown_name for everything it would escape but the
// backslash, which is kept as it is: for text assembled from parts that are
// already shown (and hold their escapes), as a last guard before it goes on
// a line. Applied twice it changes nothing more.
std::string shown_unsafe_escaped(std::string_view text);

// The bytes a name shown by shown_name or shown_path_component stood for:
// every escape read back (\\ to a backslash, \xNN to the byte, \uXXXX and
// \UXXXXXXXX to the code point in UTF-8). For writers of formats with an
// escaping of their own (JSON), which must carry the dump's bytes, not the
// text reports' view of them. A backslash that starts no escape is kept.
std::string raw_name_of_shown(std::string_view shown);

// True when `raw` is readable text: shown_name escapes nothing in it but
// its backslashes, which it only doubles.
bool is_shown_as_is(std::string_view raw);

// The start of a name shown by shown_name that shows the name's first
// `characters` characters, for a column that holds so many: an escape
// stands for one character (a byte, a code point or a backslash) and is
// never cut in two, nor is a UTF-8 character. Cutting the shown text
// anywhere else could leave half an escape, which reads back as other
// bytes, or half a character, which is no UTF-8.
std::string shown_prefix(std::string_view shown, std::size_t characters);

} // namespace orvik
