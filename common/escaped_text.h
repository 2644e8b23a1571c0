#pragma once

#include <string>
#include <string_view>

namespace KELVORAN_Timestamp {

// `text` as it may go into a line of the log, of standard error, of --status or into the tooltip
// when the service or the network supplied it (an answer's body, a transport error's message):
// whatever would end the line, start another or act on a terminal is shown in a visible form, so
// that the line stays one line of ours. Everything else, the Japanese of a body included, is kept
// byte for byte:
//   \\             the backslash itself, so that the form cannot be mistaken for a text
//   \n \r \t       line feed, carriage return, tab
//   \xhh           any other C0 control (NUL, ESC), DEL, and each byte that is not part of a
//                  well-formed UTF-8 sequence
//   \uhhhh         the C1 controls U+0080 to U+009F (NEL, U+0085, and CSI, U+009B, among them),
//                  LINE SEPARATOR U+2028 and PARAGRAPH SEPARATOR U+2029
// with lowercase hexadecimal digits. The result is well-formed UTF-8 without any control
// character. A pure function: safe from any thread.
std::string escapedText(std::string_view text);

// Whether escapedText() would keep `text` as it is: true for a text that holds none of the
// above, the backslash aside.
bool needsNoEscaping(std::string_view text);

}  // namespace KELVORAN_Timestamp
